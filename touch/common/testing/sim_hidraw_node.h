#pragma once
// The node side of a simulated hidraw device: the paths that open, the one descriptor they open as,
// and the transcript entries of opening and closing. A simulator derives from it, answers the reports
// and logs them through log().

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../hidraw_io.h"
#include "transcript.h"

namespace touch::testing {

class SimHidrawNode : public HidrawIo {
 public:
  // Paths that open; every other path fails with ENOENT.
  std::set<std::string> nodes;
  // Every path asked for, in order, whether it opened or not, and the flags it was asked with.
  std::vector<std::string> opened_paths;
  std::vector<int> opened_flags;
  bool is_open() const { return open_; }

  int open(const char* path, int flags) override {
    if (transcript_) transcript_->push_back(Event{Event::Kind::kOpen, {}, 0, path});
    opened_paths.emplace_back(path);
    opened_flags.push_back(flags);
    if (!nodes.count(path)) {
      errno = ENOENT;
      return -1;
    }
    const int mode = flags & O_ACCMODE;
    if (mode != O_WRONLY && mode != O_RDWR && mode != O_RDONLY) {
      errno = EINVAL;
      return -1;
    }
    open_ = true;
    return fd_;
  }

  int close(int fd) override {
    if (!check_fd(fd)) return -1;
    log(Event::Kind::kClose, nullptr, 0);
    open_ = false;
    return 0;
  }

 protected:
  // `fd` is what a successful open returns.
  SimHidrawNode(int fd, std::set<std::string> node_paths, Transcript* transcript)
      : nodes(std::move(node_paths)), transcript_(transcript), fd_(fd) {}

  // Whether fd is the open node; EBADF when it is not.
  bool check_fd(int fd) const {
    if (open_ && fd == fd_) return true;
    errno = EBADF;
    return false;
  }

  void log(Event::Kind kind, const void* bytes, std::size_t len) {
    if (!transcript_) return;
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    transcript_->push_back(Event{kind, std::vector<std::uint8_t>(p, p + len), 0, {}});
  }

 private:
  Transcript* transcript_;
  int fd_;
  bool open_ = false;
};

}  // namespace touch::testing
