#include <csignal>

#include "clock.h"
#include "hidraw_io.h"
#include "padmender.h"
#include "standard_streams/standard_streams.h"

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  // A closed output must not end the program in the middle of a device operation.
  std::signal(SIGPIPE, SIG_IGN);
  touch::LinuxHidrawIo io;
  touch::LinuxClock clock;
  return padmender::run(argc, argv, io, clock);
}
