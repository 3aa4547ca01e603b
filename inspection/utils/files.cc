#include "utils/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/strings.h"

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

}  // namespace inspection
