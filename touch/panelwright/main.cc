/*
 * Builds the I2C, hidraw and clock objects, joins them through the layer and its port into one
 * environment, and returns the result of run as the exit code.
 */
#include <csignal>

#include "clock.h"
#include "hidraw_io.h"
#include "i2c_dev_io.h"
#include "i2c_discovery.h"
#include "layer_port.h"
#include "panelwright.h"
#include "standard_streams/standard_streams.h"

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  // A closed standard output must not end an update midway.
  std::signal(SIGPIPE, SIG_IGN);
  touch::LinuxI2cDevIo i2c;
  touch::LinuxHidrawIo hidraw;
  touch::LinuxClock clock;
  i2cdiscovery::Layer layer(i2c, clock);
  panelwright::LayerPort port(layer);
  panelwright::Env env(port, hidraw, clock);
  return panelwright::run(argc, argv, env);
}
