#pragma once
// A context on the simulated bus with one controller at 0x2C, the node /dev/i2c-7 open.

#include <gtest/gtest.h>

#include <string>

#include "captured_streams.h"
#include "identify.h"
#include "panel_context.h"
#include "sim_clock.h"
#include "sim_i2c_bus.h"

namespace panelsmith::testing {

class ChipTest : public ::testing::Test {
 protected:
  ChipTest() : layer(bus, clock, "/nonexistent", captured.out(), captured.out()), ctx(layer, options) {
    bus.add_node("/dev/i2c-7");
    ksl_load_ops(&ctx);
    options.device_path = "/dev/i2c-7";
  }

  // Puts the controller on the bus and identifies it; the probe's result.
  int identify(touch::testing::SimI2cDevice& device) {
    bus.attach(0x2C, &device);
    return ksl_open_device(ctx, options);
  }

  std::string output() { return captured.out_text(); }

  touch::testing::Transcript transcript;
  touch::testing::SimI2cBus bus{&transcript};
  touch::testing::SimClock clock{&transcript};
  touch::testing::CapturedStreams captured;
  i2cdiscovery::Layer layer;
  PanelOptions options;
  PanelContext ctx;
};

}  // namespace panelsmith::testing
