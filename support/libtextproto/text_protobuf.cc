#include "textproto/text_protobuf.h"

#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/text_format.h>

namespace vantle {

bool ReadTextProtobuf(const base::FilePath& proto_file, google::protobuf::Message* out_proto) {
  base::File file(proto_file, base::File::FLAG_OPEN | base::File::FLAG_READ);
  if (!file.IsValid()) return false;
  return ReadTextProtobuf(file.GetPlatformFile(), out_proto);
}

bool ReadTextProtobuf(int fd, google::protobuf::Message* out_proto) {
  google::protobuf::io::FileInputStream stream(fd);
  const bool parsed = google::protobuf::TextFormat::Parse(&stream, out_proto);
  // The parser takes a read error for the end of the text; a message cut short by one is no
  // success.
  return parsed && stream.GetErrno() == 0;
}

bool WriteTextProtobuf(int fd, const google::protobuf::Message& proto) {
  google::protobuf::io::FileOutputStream stream(fd);
  // Short messages stay in the stream's buffer until the flush, so only the flush tells whether
  // anything was written.
  return google::protobuf::TextFormat::Print(proto, &stream) && stream.Flush();
}

}  // namespace vantle
