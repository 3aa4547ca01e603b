// File utilities of the inspection programs.
#pragma once

#include <string>

#include "utils/error.h"

namespace inspection {

// The whole content of a file; operating-system errors as "<message> (os error N)".
Result<std::string> read_file(const std::string& path);

// The whole content of a file that must be UTF-8 text ("stream did not contain valid UTF-8" otherwise).
Result<std::string> read_text_file(const std::string& path);

}  // namespace inspection
