// File utilities of the inspection programs.
#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace inspection {

// What read_file accepts.
struct ReadLimits {
  // Content longer than this many bytes is refused ("File too large: <path> (more than N bytes)"); the
  // read stops one byte after it, so a file that never ends (/dev/zero) is refused as soon.
  size_t max_size = std::numeric_limits<size_t>::max();
  // Only a regular file (symbolic links followed), for files whose content is not ours: its type is
  // looked at through an O_PATH descriptor before anything opens it, so that no device's driver ever
  // sees an open and no FIFO is waited on; anything else is refused ("Not a regular file: <path>").
  bool regular_file_only = false;
};

// The whole content of a file; operating-system errors as "<message> (os error N)".
Result<std::string> read_file(const std::string& path, ReadLimits limits = {});

// The whole content of a file that must be UTF-8 text ("stream did not contain valid UTF-8" otherwise).
Result<std::string> read_text_file(const std::string& path, ReadLimits limits = {});

// Where write_file may write.
enum class WriteTarget {
  // Whatever the path names, symbolic links followed: the caller chose the path.
  AnyFile,
  // Only a regular file, never through a symbolic link in the path's last component ("Too many levels
  // of symbolic links"): for places whose content is not ours. A new file is created exclusively; what
  // already stands there is looked at through an O_PATH descriptor before anything opens it, so that a
  // device node's driver never sees an open and a FIFO is never waited on: a directory is refused as
  // "Is a directory", anything else that is not a regular file as "Not a regular file: <path>". Only a
  // regular file is opened (without blocking) and then truncated.
  RegularFileOnly,
};

// Writes `content` to the file at `path`, creating it (mode 0666 less the umask) or replacing its content.
// A regular file is synced before the write counts as done, so that a write the device could not keep
// (a full stick, a failing medium) is an error here, not a file silently lost or left empty.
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
