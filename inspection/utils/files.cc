#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <utility>

#include "utils/strings.h"
#include "utils/unique_fd.h"

namespace inspection {

Result<std::string> read_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Error::from_errno(EINVAL);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::last_os_error();
  std::string content;
  char buffer[65536];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      content.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      Error error = Error::last_os_error();
      close(fd);
      return error;
    }
  }
  close(fd);
  return content;
}

Result<std::string> read_text_file(const std::string& path) {
  auto content = read_file(path);
  if (!content) return content;
  if (!is_valid_utf8(*content)) return Error("stream did not contain valid UTF-8");
  return content;
}

Result<void> write_file(const std::string& path, std::string_view content, WriteTarget target) {
  if (path.find('\0') != std::string::npos) return Error::from_errno(EINVAL);
  const bool regular_only = target == WriteTarget::RegularFileOnly;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (regular_only ? O_NOFOLLOW | O_NONBLOCK : O_TRUNC);
  UniqueFd fd(open(path.c_str(), flags, 0666));
  if (!fd.valid()) return Error::last_os_error();
  if (regular_only) {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return Error::last_os_error();
    if (!S_ISREG(st.st_mode)) return Error("Not a regular file: " + path);
    if (ftruncate(fd.get(), 0) != 0) return Error::last_os_error();
  }
  while (!content.empty()) {
    const ssize_t n = write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  // A delayed write error (a full stick, a network file system) shows up only here.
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
