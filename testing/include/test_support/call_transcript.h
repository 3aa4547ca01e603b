// The transcript behind a test's stand-ins for C library calls: the stand-ins write each call they
// watch as one line, and the call with a chosen index fails with a chosen error instead of running,
// so one test compares the whole record and a table fails every call in turn. Safe to use from
// several threads.
#pragma once

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class CallTranscript {
 public:
  // A new transcript; the recorded call with index `fail_at` (from 0) fails with `error`.
  void Start(int fail_at = -1, int error = 0) {
    std::lock_guard lock(mu_);
    calls_.clear();
    fail_at_ = fail_at;
    error_ = error;
  }

  // Writes the call down; true when it is the one to fail, with errno set to the chosen error.
  bool Record(const std::string& call) {
    std::lock_guard lock(mu_);
    const int index = static_cast<int>(calls_.size());
    calls_.push_back(call);
    if (index != fail_at_) return false;
    errno = error_;
    return true;
  }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Waits (up to 5 s) until the transcript holds `call`; false otherwise.
  bool WaitFor(const std::string& call) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      for (const std::string& c : Calls()) {
        if (c == call) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  int fail_at_ = -1;
  int error_ = 0;
};

// Open or status flags as a transcript writes them: "O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK",
// with any flag not named here in hexadecimal at the end.
inline std::string OpenFlagsText(long flags) {
  std::string text = (flags & O_ACCMODE) == O_RDONLY   ? "O_RDONLY"
                     : (flags & O_ACCMODE) == O_WRONLY ? "O_WRONLY"
                                                       : "O_RDWR";
  flags &= ~static_cast<long>(O_ACCMODE);
  const struct {
    long flag;
    const char* name;
  } names[] = {{O_CREAT, "O_CREAT"},       {O_EXCL, "O_EXCL"},           {O_TRUNC, "O_TRUNC"},
               {O_APPEND, "O_APPEND"},     {O_NOFOLLOW, "O_NOFOLLOW"},   {O_CLOEXEC, "O_CLOEXEC"},
               {O_NONBLOCK, "O_NONBLOCK"}, {O_DIRECTORY, "O_DIRECTORY"}, {O_PATH, "O_PATH"}};
  for (const auto& n : names) {
    if ((flags & n.flag) == n.flag) {
      text += std::string("|") + n.name;
      flags &= ~n.flag;
    }
  }
  if (flags != 0) {
    char rest[32];
    snprintf(rest, sizeof(rest), "|0x%lx", static_cast<unsigned long>(flags));
    text += rest;
  }
  return text;
}

}  // namespace test_support
