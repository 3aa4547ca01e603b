// A strict JSON reader producing base::Value.
#ifndef BASE_JSON_READER_H_
#define BASE_JSON_READER_H_

#include <optional>
#include <string_view>

#include "base/values.h"

namespace base {

class JSONReader {
 public:
  // Containers may nest this deep; a deeper document is a parse error.
  static constexpr int kStackMaxDepth = 200;

  // The value of a whole JSON document (RFC 8259: no comments, no trailing commas, valid UTF-8),
  // or no value when the text is not one. Of duplicate keys the last wins. A number without
  // fraction or exponent that fits an int is an integer; every other number is a double.
  // `options` is accepted for callers that pass the default; no option changes the rules.
  static std::optional<Value> Read(std::string_view json, int options = 0);
};

}  // namespace base

#endif  // BASE_JSON_READER_H_
