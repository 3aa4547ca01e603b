// Where a task was posted from: FROM_HERE records the enclosing function's name, the file and the
// line.
#ifndef BASE_LOCATION_H_
#define BASE_LOCATION_H_

#include <string>

namespace base {

class Location {
 public:
  Location() = default;
  Location(const char* function_name, const char* file_name, int line_number)
      : function_name_(function_name), file_name_(file_name), line_number_(line_number) {}

  const char* function_name() const { return function_name_; }
  const char* file_name() const { return file_name_; }
  int line_number() const { return line_number_; }
  // "function@file:line"
  std::string ToString() const {
    return std::string(function_name_) + "@" + file_name_ + ":" + std::to_string(line_number_);
  }

 private:
  const char* function_name_ = "unknown";
  const char* file_name_ = "unknown";
  int line_number_ = -1;
};

}  // namespace base

#define FROM_HERE ::base::Location(__func__, __FILE__, __LINE__)

#endif  // BASE_LOCATION_H_
