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
  // a row, while the other direction still answers), after which a node that has answered before and
  // whose errors do not say it is gone (EIO, a NACK's ENXIO, a timeout) counts as one that no longer
  // answers. One failure now and then is the bus's, and the flows retry or judge it. A node that has
  // never answered is not taken for gone by its failures alone: its tool's flow reads what a failed
  // read gives, unless the tool asks otherwise (expect_answers).
  static constexpr int kFailuresInARow = 4;

  // Errors that say the device is no longer there: its hidraw node removed, no such path any more,
  // the server of a node gone. ENXIO is not one of them: an I2C adapter answers a NACK with it, and
  // i2c-hid hands it through hidraw, so it may pass as EIO does.
  static bool says_gone(int error) {
    switch (error) {
      case ENODEV:
      case ENOENT:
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
    const bool in_a_row = failures_ >= kFailuresInARow || of_direction >= kFailuresInARow;
    if (says_gone(error) || ((answered_once_ || expect_answers_) && in_a_row)) gone_ = true;
    return gone_;
  }
  void answered(Direction d) {
    answered_once_ = true;
    failures_ = 0;
    direction_failures_[static_cast<int>(d)] = 0;
  }
  // From here on failures in a row end the run whether or not the node ever answered: for a flow
  // that would otherwise go on at length against a node that answers nothing.
  void expect_answers() { expect_answers_ = true; }
  bool gone() const { return gone_; }

 private:
  int failures_ = 0;               // in a row
  int direction_failures_[2] = {};  // in a row, of each direction
  bool answered_once_ = false;
  bool expect_answers_ = false;
  bool gone_ = false;
};

}  // namespace touch
