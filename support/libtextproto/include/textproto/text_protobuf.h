// Protocol-buffer messages in the text format, read from a file or a descriptor and written to a
// descriptor.
#ifndef TEXTPROTO_TEXT_PROTOBUF_H_
#define TEXTPROTO_TEXT_PROTOBUF_H_

#include <google/protobuf/message.h>

#include "base/files.h"

#define TEXTPROTO_EXPORT __attribute__((visibility("default")))

namespace vantle {

// Parses the whole file into out_proto. False when the file cannot be opened, cannot be read or
// does not parse. The file is closed before returning.
TEXTPROTO_EXPORT bool ReadTextProtobuf(const base::FilePath& proto_file,
                                       google::protobuf::Message* out_proto);

// Parses what fd holds from its current position to end of file into out_proto. False when the
// descriptor cannot be read or the text does not parse. fd stays open.
TEXTPROTO_EXPORT bool ReadTextProtobuf(int fd, google::protobuf::Message* out_proto);

// Prints proto to fd in the text format. False when printing or writing fails. fd stays open.
TEXTPROTO_EXPORT bool WriteTextProtobuf(int fd, const google::protobuf::Message& proto);

}  // namespace vantle

#endif  // TEXTPROTO_TEXT_PROTOBUF_H_
