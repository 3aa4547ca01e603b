#pragma once
// A context on the simulated bus with one controller at 0x2C, the node /dev/i2c-7 open.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "captured_streams.h"
#include "identify.h"
#include "panel_context.h"
#include "sim_clock.h"
#include "sim_hid_device.h"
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
    attach(device);
    return ksl_open_device(ctx, options);
  }

  // Puts the controller on the bus at 0x2C, its delays on the test's clock.
  void attach(touch::testing::SimI2cDevice& device, std::uint16_t addr = 0x2C) {
    if (auto* hid = dynamic_cast<SimHidDevice*>(&device)) hid->clock = &clock;
    bus.attach(addr, &device);
  }

  std::string output() { return captured.out_text(); }
  // The simulated sleeps of the transcript, in ms.
  std::vector<unsigned> sleeps() const {
    std::vector<unsigned> ms;
    for (const touch::testing::Event& e : transcript) {
      if (e.kind == touch::testing::Event::Kind::kSleep) ms.push_back(e.ms);
    }
    return ms;
  }

  touch::testing::Transcript transcript;
  touch::testing::SimI2cBus bus{&transcript};
  touch::testing::SimClock clock{&transcript};
  touch::testing::CapturedStreams captured;
  i2cdiscovery::Layer layer;
  PanelOptions options;
  PanelContext ctx;
};

// A ChipTest whose simulated controller, of type Sim, is identified before each test.
template <typename Sim>
class IdentifiedChipTest : public ChipTest {
 protected:
  void SetUp() override { ASSERT_EQ(identify(sim), 1) << output(); }

  // A chunk to program: the payload at the address.
  static KzfChunk chunk(std::uint32_t address, const std::vector<std::uint8_t>& payload) {
    KzfChunk c;
    c.address = address;
    c.length = static_cast<std::uint32_t>(payload.size());
    c.payload = payload.data();
    return c;
  }
  bool flash_holds(std::uint32_t address, const std::vector<std::uint8_t>& payload) const {
    return std::equal(payload.begin(), payload.end(), sim.flash.begin() + address);
  }

  Sim sim;
};

}  // namespace panelsmith::testing
