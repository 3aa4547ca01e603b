// File utilities of the inspection programs.
#pragma once

#include <string>
#include <vector>

#include "utils/error.h"

namespace inspection {

// The whole content of a file; operating-system errors as "<message> (os error N)".
Result<std::string> read_file(const std::string& path);

// The whole content of a file that must be UTF-8 text ("stream did not contain valid UTF-8" otherwise).
Result<std::string> read_text_file(const std::string& path);

// The entries that the glob `pattern` matches below `root`, as paths relative to the root, in the order of
// a depth-first walk (a directory before the entries below it, the entries of a directory in byte order of
// their names). The pattern is matched component by component: "?" matches one character, "*" any run of
// characters within a name (names beginning with "." included), "**" as a whole component zero or more
// directory levels, "[...]" and "[!...]" one character of (or not of) a set of characters and ranges.
// With `skip_directories`, matches that are directories are left out. A pattern joined to the root that
// contains "../" is refused; unreadable directories are skipped silently. The paths are the bytes of the
// file names; decode them with decode_utf8_lossy to show them as text.
Result<std::vector<std::string>> collect_files(const std::string& root, const std::string& pattern,
                                               bool skip_directories);

}  // namespace inspection
