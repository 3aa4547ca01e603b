// Captures what a piece of code writes to standard error (log lines included), for tests.
#ifndef PLATFORM_TESTS_CAPTURE_STDERR_H_
#define PLATFORM_TESTS_CAPTURE_STDERR_H_

#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "base/files.h"

namespace platform_test {

// Runs `body` with standard error going to a file; returns what was written there.
template <typename Body>
std::string CaptureStderr(Body body) {
  char path[] = "/tmp/platform_stderr.XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  body();
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(fd);
  std::string text;
  base::ReadFileToString(base::FilePath(path), &text);
  unlink(path);
  return text;
}

}  // namespace platform_test

#endif  // PLATFORM_TESTS_CAPTURE_STDERR_H_
