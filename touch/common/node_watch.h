#pragma once
// Tells a device node that is gone from one that failed a transfer now and then. A tool that finds its
// node gone reports the one failure that showed it and ends at once: every later transfer would fail
// too, and a loop of polls, pages or frames would only spin and flood its output with the same error.

#include <cerrno>
#include <exception>

namespace touch {

// Thrown by a tool's transport once its node is gone; the tool's entry catches it and ends.
class NodeGone : public std::exception {
 public:
  const char* what() const noexcept override { return "device node gone"; }
};

class NodeWatch {
 public:
  enum class Direction { kToDevice, kFromDevice };

  // Failed transfers in a row, none answered between them (or failed transfers of one direction in
  // a row, while the other direction still answers), after which a node whose errors do not say it
  // is gone (EIO, a timeout) counts as one that no longer answers. One failure now and then is the
  // bus's, and the flows retry or judge it.
  static constexpr int kFailuresInARow = 4;

  // Errors that say the device is no longer there: its hidraw node removed, no such path or address
  // any more, the server of a node gone.
  static bool says_gone(int error) {
    switch (error) {
      case ENODEV:
      case ENOENT:
      case ENXIO:
      case ENOTCONN:
      case ECONNABORTED:
      case ESHUTDOWN:
        return true;
      default:
        return false;
    }
  }

  // Records a failed transfer with its errno; returns whether the node is gone.
  bool failed(Direction d, int error) {
    int& of_direction = direction_failures_[static_cast<int>(d)];
    ++failures_;
    ++of_direction;
    if (says_gone(error) || failures_ >= kFailuresInARow || of_direction >= kFailuresInARow) gone_ = true;
    return gone_;
  }
  void answered(Direction d) {
    failures_ = 0;
    direction_failures_[static_cast<int>(d)] = 0;
  }
  bool gone() const { return gone_; }

 private:
  int failures_ = 0;               // in a row
  int direction_failures_[2] = {};  // in a row, of each direction
  bool gone_ = false;
};

}  // namespace touch
