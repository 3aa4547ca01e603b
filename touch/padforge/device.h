#pragma once
// The device record every padforge class shares: the hidraw node, the buffer of its report
// descriptor and the parsed descriptor, with the seams and streams of the run.

#include <linux/hidraw.h>

#include <cstdio>
#include <memory>

#include "clock.h"
#include "hidraw_io.h"
#include "node_watch.h"

namespace lumetra {

class ReportDescriptor;

struct HidDevice {
  HidDevice(touch::HidrawIo& io_, touch::Clock& clock_, std::FILE* out_, std::FILE* err_)
      : io(io_), clock(clock_), out(out_), err(err_) {}

  touch::HidrawIo& io;
  touch::Clock& clock;
  std::FILE* out;
  std::FILE* err;

  int fd = -1;
  hidraw_report_descriptor rdesc{};
  std::shared_ptr<ReportDescriptor> descriptor;
  // Whether the node is gone: the feature-report primitives throw touch::NodeGone once it is.
  touch::NodeWatch watch;

  // Prints prefix and the text of errno on the error stream, as perror does.
  void perror(const char* prefix) const;
};

}  // namespace lumetra
