#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "checked_open/checked_open.h"
#include "utils/strings.h"
#include "utils/unique_fd.h"

namespace inspection {

namespace {

// Opens `path` with `flags` only when it names a regular file. The type is looked at through an O_PATH
// descriptor, which reaches no driver and waits on nothing; the file is then opened again through that
// descriptor, so nothing can take its place in between. With `no_follow`, a symbolic link in the path's
// last component is refused as ELOOP, as O_NOFOLLOW would.
// The error of a checked open that failed, from errno.
Error checked_open_error(const std::string& path) {
  // EINVAL is the refusal of whatever else stands there (a FIFO, a device, a socket); EMLINK that of a
  // file that would have been emptied under its other names too.
  if (errno == EINVAL) return Error("Not a regular file: " + path);
  if (errno == EMLINK) return Error(checked_open::error_text(EMLINK) + (": " + path));
  return Error::last_os_error();
}

Result<UniqueFd> open_regular_file(const std::string& path, int flags, bool no_follow) {
  UniqueFd fd(checked_open::open_checked(path.c_str(), flags | (no_follow ? O_NOFOLLOW : 0),
                                         checked_open::PathKind::kRegularFile));
  if (fd.valid()) return fd;
  return checked_open_error(path);
}

Error too_large(const std::string& path, size_t max_size) {
  return Error("File too large: " + path + " (more than " + std::to_string(max_size) + " bytes)");
}

}  // namespace

Result<std::string> read_file(const std::string& path, ReadLimits limits) {
  if (path.find('\0') != std::string::npos) return Error::from_errno(EINVAL);
  UniqueFd fd;
  if (limits.regular_file_only) {
    auto opened = open_regular_file(path, O_RDONLY, false);
    if (!opened) return std::move(opened).error();
    fd = std::move(*opened);
  } else {
    fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return Error::last_os_error();
  }
  // One byte past the limit tells a file that is too large from one that just fits.
  const size_t wanted = limits.max_size == std::numeric_limits<size_t>::max() ? limits.max_size : limits.max_size + 1;
  std::string content;
  char buffer[65536];
  while (content.size() < wanted) {
    const ssize_t n = read(fd.get(), buffer, std::min(sizeof buffer, wanted - content.size()));
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Error::last_os_error();
    }
  }
  if (content.size() > limits.max_size) return too_large(path, limits.max_size);
  return content;
}

Result<std::string> read_text_file(const std::string& path, ReadLimits limits) {
  auto content = read_file(path, limits);
  if (!content) return content;
  if (!is_valid_utf8(*content)) return Error("stream did not contain valid UTF-8");
  return content;
}

Result<void> write_file(const std::string& path, std::string_view content, WriteTarget target) {
  if (path.find('\0') != std::string::npos) return Error::from_errno(EINVAL);
  UniqueFd fd;
  if (target == WriteTarget::RegularFileOnly) {
    // A new file cannot be anything but a regular one; what stands there already is looked at first,
    // and only a regular file of this one name is emptied.
    fd.reset(checked_open::create_regular_file(path.c_str(), 0666));
    if (!fd.valid()) return checked_open_error(path);
  } else {
    fd.reset(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return Error::last_os_error();
  }
  while (!content.empty()) {
    const ssize_t n = write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // A write the device could not keep shows up only when the data reaches it. Whatever is not a regular
  // file (the caller's /dev/null, a pipe) has nothing to sync.
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return Error::last_os_error();
  if (S_ISREG(st.st_mode) && fsync(fd.get()) != 0 && errno != EINVAL) return Error::last_os_error();
  // A delayed write error (a network file system) may still show up here.
  if (close(fd.release()) != 0 && errno != EINTR) return Error::last_os_error();
  return {};
}

Result<void> write_standard_output(std::string_view text) {
  errno = 0;
  std::cout << text << std::flush;
  if (std::cout) return {};
  return Error::from_errno(errno != 0 ? errno : EIO).context("Failed to write to standard output.");
}

std::string temp_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Result<std::string> make_temp_dir() {
  std::string pattern = temp_directory() + "/inspection-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return Error::last_os_error();
  return pattern;
}

Result<TempFile> TempFile::create(std::string_view prefix) {
  std::string pattern = temp_directory() + "/" + std::string(prefix) + "XXXXXX";
  const int fd = mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  close(fd);
  return TempFile(std::move(pattern));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}

TempFile::~TempFile() { remove(); }

void TempFile::remove() {
  if (!path_.empty()) unlink(path_.c_str());
  path_.clear();
}

}  // namespace inspection
