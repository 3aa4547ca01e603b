// File and process helpers of the launch library: re-rooting fixed paths, owner and mode of files,
// directories that must exist, and running a program with a fixed argument list.
#ifndef LIBLAUNCHLINE_UTIL_H_
#define LIBLAUNCHLINE_UTIL_H_

#include <cstdint>
#include <string>

#include "base/files.h"

namespace tavrin::ui::util {

// Places the absolute `path` under `base_path` ("/etc/lsb-release" under "/tmp/root" gives
// "/tmp/root/etc/lsb-release"). An empty base returns the path unchanged. With a non-empty base, a
// path that is not absolute, or that begins with "//", ends the process.
base::FilePath GetReparentedPath(const std::string& path, const base::FilePath& base_path);

// Sets the owner (only when the process runs as root) and the mode of the file at `path`. A
// symbolic link is not followed and fails. Failures are logged.
bool SetPermissions(const base::FilePath& path, uint32_t uid, uint32_t gid, uint32_t mode);

// Makes `path` a directory (replacing a file or a symbolic link found there, creating missing
// parents) and sets its owner and mode with SetPermissions. Failures are logged.
bool EnsureDirectoryExists(const base::FilePath& path, uint32_t uid, uint32_t gid, uint32_t mode);

// Runs `program` (a bare name is searched on PATH) with the following C strings as its arguments,
// up to a null pointer, and waits for it. True when it exited with status 0; otherwise a warning
// with the command line, the exit code and the program's standard output is logged.
bool Run(const char* program, ...);

}  // namespace tavrin::ui::util

#endif  // LIBLAUNCHLINE_UTIL_H_
