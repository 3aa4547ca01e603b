#include <unistd.h>

#include "clock.h"
#include "i2c_dev_io.h"
#include "panelsmith.h"

int main(int argc, char** argv) {
  touch::LinuxI2cDevIo io;
  touch::LinuxClock clock;
  panelsmith::RunEnv env{io, clock, "/", getuid() == 0 || geteuid() == 0, stdout, stderr};
  return panelsmith::run(argc, argv, env);
}
