#include <unistd.h>

#include <csignal>

#include "clock.h"
#include "i2c_dev_io.h"
#include "panelsmith.h"
#include "standard_streams/standard_streams.h"

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  // A closed standard output must not end an update midway.
  std::signal(SIGPIPE, SIG_IGN);
  touch::LinuxI2cDevIo io;
  touch::LinuxClock clock;
  panelsmith::RunEnv env{io, clock, "/", getuid() == 0 || geteuid() == 0, stdout, stderr};
  return panelsmith::run(argc, argv, env);
}
