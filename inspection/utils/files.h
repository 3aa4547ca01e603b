// File utilities of the inspection programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace inspection {

// The whole content of a file; operating-system errors as "<message> (os error N)".
Result<std::string> read_file(const std::string& path);

// The whole content of a file that must be UTF-8 text ("stream did not contain valid UTF-8" otherwise).
Result<std::string> read_text_file(const std::string& path);

// Where write_file may write.
enum class WriteTarget {
  // Whatever the path names, symbolic links followed: the caller chose the path.
  AnyFile,
  // Only a regular file, never through a symbolic link in the path's last component ("Too many levels
  // of symbolic links"): for places whose content is not ours. The file is opened without blocking and
  // without truncating, so that a device node or a FIFO of that name is neither waited on nor touched,
  // and refused ("Not a regular file: <path>"); only then is it truncated.
  RegularFileOnly,
};

// Writes `content` to the file at `path`, creating it (mode 0666 less the umask) or replacing its content.
// Operating-system errors as "<message> (os error N)".
Result<void> write_file(const std::string& path, std::string_view content,
                        WriteTarget target = WriteTarget::AnyFile);

// Writes `text` to standard output (through std::cout, after whatever was printed there before) and
// flushes it. A write error, also an earlier one on std::cout, is "Failed to write to standard output."
// above the operating-system error.
Result<void> write_standard_output(std::string_view text);

// The system's temporary directory: TMPDIR when it is set and not empty, else "/tmp".
std::string temp_directory();

// Makes a new, uniquely named directory in the temporary directory and returns its path. The caller
// keeps it: nothing removes it later.
Result<std::string> make_temp_dir();

// A new, empty file in the temporary directory, named `prefix` followed by six random characters and
// removed when its owner ends (unless it was removed before).
class TempFile {
 public:
  static Result<TempFile> create(std::string_view prefix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  const std::string& path() const { return path_; }
  // Removes the file now; the destructor then has nothing left to do.
  void remove();

 private:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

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
