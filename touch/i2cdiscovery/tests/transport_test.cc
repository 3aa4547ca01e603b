// Opening the i2c-dev node and the transfers of both tools, on the simulated bus.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_streams.h"
#include "i2c_discovery.h"
#include "sim_clock.h"
#include "sim_i2c_bus.h"

namespace i2cdiscovery {
namespace {

using touch::testing::CapturedStreams;
using touch::testing::Event;
using touch::testing::SimClock;
using touch::testing::SimI2cBus;
using touch::testing::SimI2cDevice;
using touch::testing::Transcript;

using Bytes = std::vector<std::uint8_t>;

// Records what it is sent and answers reads with bytes counting up from 0xA0.
class CountingDevice final : public SimI2cDevice {
 public:
  bool on_write(std::span<const std::uint8_t>) override { return true; }
  bool on_read(std::span<std::uint8_t> bytes) override {
    // Each read starts again at 0xA0, so a 4-byte read gives A0 A1 A2 A3.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return true;
  }
};

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() : layer(bus, clock, "/nonexistent", streams.out(), streams.err()) {
    // One device answers at both addresses with the same bytes, so only the address in the
    // transcript tells which one was used. 0x3C stays empty for the failure test.
    bus.attach(0x2C, &device);
    bus.attach(kOrvAddress, &device);
  }

  // Declared ahead of bus and clock, which take its address; transfers and sleeps then land in one
  // list in the order they happen.
  Transcript transcript;
  SimI2cBus bus{&transcript};
  SimClock clock{&transcript};
  CountingDevice device;
  CapturedStreams streams;
  // Members are initialised in declaration order and the constructor hands bus, clock and streams
  // to layer, so layer has to stay below them.
  Layer layer;
};

struct OpenCase {
  const char* name;
  bool node;
  unsigned long funcs;
  bool funcs_fail;
  // 1 as soon as the node opens, even if the adapter is then turned down; ksl_keeps_fd tells
  // whether the transport is usable.
  int ksl_result;
  bool ksl_keeps_fd;
  const char* ksl_verbose;
  // Here 0 means success, the reverse of ksl_result.
  int orv_result;
  const char* orv_output;
};

// QueryFails offers I2C_FUNC_I2C in its mask, yet both tools must refuse it because the query
// itself fails. The ksl side then also prints the no-function line, while the orv side stops at
// its own message.
const OpenCase kOpenCases[] = {
    {"PlainI2c", true, I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE, false, 1, true, "", 0, ""},
    {"NoPlainI2c", true, I2C_FUNC_SMBUS_BYTE, false, 1, false, "Oops, no I2C function support !\n", 1,
     "Oops, no I2C function support !\n"},
    {"QueryFails", true, I2C_FUNC_I2C, true, 1, false,
     "Can't get the i2c funcs !\nstrerror(errno): Input/output error\nOops, no I2C function support !\n", 1,
     "Can't get the i2c funcs !\n"},
    {"NoNode", false, 0, false, 0, false, "Can't open device /dev/i2c-7\n", 1,
     "Can't open i2c device /dev/i2c-7\n"},
};

class OpenTest : public TransportTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenTest, ChecksTheAdapterForPlainTransfers) {
  const OpenCase& c = GetParam();
  if (c.node) bus.add_node("/dev/i2c-7", c.funcs);
  bus.fail_funcs = c.funcs_fail;
  layer.verbose = true;

  KslTransport t(layer);
  t.device_path = "/dev/i2c-7";
  EXPECT_EQ(ksl_i2c_open(t), c.ksl_result);
  EXPECT_EQ(t.fd >= 0, c.ksl_keeps_fd);
  // Counts descriptors open at this moment, so a refused adapter must have been closed again and
  // not merely forgotten in t.fd.
  EXPECT_EQ(bus.open_count(), c.ksl_keeps_fd ? 1 : 0);
  EXPECT_EQ(streams.out_text(), c.ksl_verbose);
  EXPECT_EQ(ksl_i2c_close(t), c.ksl_keeps_fd ? 1 : 0);
  // A second close finds nothing open and returns 0, so closing twice is harmless.
  EXPECT_EQ(ksl_i2c_close(t), 0);

  // Separate output keeps the ksl lines out of the orv comparison. Verbose is not set on this
  // layer, yet the messages are expected: orv prints them regardless.
  CapturedStreams orv_streams;
  Layer quiet(bus, clock, "/nonexistent", orv_streams.out(), streams.err());
  OrvTransport o(quiet);
  o.device_path = "/dev/i2c-7";
  EXPECT_EQ(orv_i2c_open(o), c.orv_result);
  EXPECT_EQ(o.fd >= 0, c.orv_result == 0);
  EXPECT_EQ(bus.open_count(), c.orv_result == 0 ? 1 : 0);
  EXPECT_EQ(orv_streams.out_text(), c.orv_output);
  EXPECT_EQ(orv_i2c_close(o), c.orv_result == 0 ? 0 : 1);
  // The error stream is shared by both layers, so this also checks that the ksl half wrote nothing
  // there.
  EXPECT_EQ(streams.err_text(), c.orv_result == 0 ? "" : "devfd is invalid !!\n");
}

INSTANTIATE_TEST_SUITE_P(Both, OpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransportTest, KslOpenLinesAreVerbose) {
  // A mask of 0 makes the open fail the function check, which would print a line if verbose were
  // set.
  bus.add_node("/dev/i2c-7", 0);
  KslTransport t(layer);
  t.device_path = "/dev/i2c-7";
  EXPECT_EQ(ksl_i2c_open(t), 1);
  EXPECT_EQ(t.fd, -1);
  EXPECT_EQ(streams.out_text(), "");
}

TEST_F(TransportTest, KslTransfersCarryTheirMessages) {
  bus.add_node("/dev/i2c-7");
  KslTransport t(layer);
  t.device_path = "/dev/i2c-7";
  ASSERT_EQ(ksl_i2c_open(t), 1);
  // Drops the event recorded by the open, so that index 0 is the first transfer.
  transcript.clear();

  const std::uint8_t cmd[2] = {0x20, 0x00};
  std::uint8_t reply[4] = {};
  // The combined transfer returns its number of messages, one write and one read, whereas tx and
  // rx return the byte length. The 2 from tx below is therefore cmd's size.
  EXPECT_EQ(ksl_i2c_xfer(t, 0x2C, cmd, 2, reply, 4), 2);
  EXPECT_EQ(Bytes(reply, reply + 4), (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));
  EXPECT_EQ(ksl_i2c_tx(t, 0x2C, cmd, 2), 2);
  std::uint8_t in[3] = {};
  EXPECT_EQ(ksl_i2c_rx(t, 0x2C, in, 3), 3);

  ASSERT_EQ(transcript.size(), 4u);
  const Event::Kind kinds[] = {Event::Kind::kI2cWrite, Event::Kind::kI2cRead, Event::Kind::kI2cWrite,
                               Event::Kind::kI2cRead};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(transcript[i].kind, kinds[i]) << i;
    EXPECT_EQ(transcript[i].addr, 0x2C) << i;
  }
  EXPECT_EQ(transcript[0].bytes, (Bytes{0x20, 0x00}));
  EXPECT_EQ(transcript[1].bytes.size(), 4u);
  EXPECT_EQ(transcript[3].bytes.size(), 3u);
}

TEST_F(TransportTest, KslTransferFailuresAndMissingBuffers) {
  bus.add_node("/dev/i2c-7");
  layer.verbose = true;
  KslTransport t(layer);
  t.device_path = "/dev/i2c-7";
  ASSERT_EQ(ksl_i2c_open(t), 1);
  const std::uint8_t cmd[2] = {0x20, 0x00};
  std::uint8_t reply[4] = {};

  EXPECT_EQ(ksl_i2c_xfer(t, 0x3C, cmd, 2, reply, 4), 0);  // nobody at 0x3C
  // Exactly the next two transfers fail, which uses up the setting before the null-pointer calls.
  bus.fail_transfers = 2;
  EXPECT_EQ(ksl_i2c_tx(t, 0x2C, cmd, 2), 0);
  EXPECT_EQ(ksl_i2c_rx(t, 0x2C, reply, 4), 0);
  EXPECT_EQ(ksl_i2c_xfer(t, 0x2C, nullptr, 2, reply, 4), 0);
  EXPECT_EQ(ksl_i2c_tx(t, 0x2C, nullptr, 2), 0);
  EXPECT_EQ(ksl_i2c_rx(t, 0x2C, nullptr, 2), 0);
  EXPECT_EQ(streams.out_text(),
            "ksl_i2c_xfer: ioctl operation failed: (-1)\nstrerror(errno): No such device or address\n"
            "ksl_i2c_tx: ioctl operation failed: (-1)\nstrerror(errno): Input/output error\n"
            "ksl_i2c_rx: ioctl operation failed: (-1)\nstrerror(errno): Input/output error\n"
            "ksl_i2c_xfer : pointer is null\nksl_i2c_tx : pointer is null\nksl_i2c_rx : pointer is null\n");
}

TEST_F(TransportTest, OrvTransfersGoTo0x48AndReportOnStandardError) {
  bus.add_node("/dev/i2c-13");
  // device_path is left alone, so the open succeeds only if its default is the node added above.
  OrvTransport t(layer);
  ASSERT_EQ(orv_i2c_open(t), 0);
  const std::uint8_t cmd[3] = {0x31, 0x32, 0x33};
  std::uint8_t reply[2] = {};
  // Both orv calls return message counts: 1 for the lone write, 2 for the write and read pair.
  EXPECT_EQ(orv_i2c_write(t, cmd, 3), 1);
  EXPECT_EQ(orv_i2c_read(t, cmd, 1, reply, 2), 2);
  ASSERT_EQ(transcript.size(), 4u);  // open, write, write, read
  EXPECT_EQ(transcript[1].addr, kOrvAddress);
  EXPECT_EQ(transcript[1].bytes, (Bytes{0x31, 0x32, 0x33}));
  EXPECT_EQ(transcript[3].kind, Event::Kind::kI2cRead);
  EXPECT_EQ(transcript[3].addr, kOrvAddress);

  bus.fail_transfers = 2;
  EXPECT_LT(orv_i2c_write(t, cmd, 3), 0);
  EXPECT_LT(orv_i2c_read(t, cmd, 1, reply, 2), 0);
  EXPECT_EQ(orv_i2c_write(t, nullptr, 3), -1);
  EXPECT_EQ(orv_i2c_read(t, cmd, 1, nullptr, 2), -1);
  EXPECT_EQ(streams.err_text(),
            "orv_i2c_write: ioctl operation failed: (-1)\norv_i2c_read: ioctl operation failed: (-1)\n"
            "orv_i2c_write: pointer is null\norv_i2c_read: pointer is null\n");
  EXPECT_EQ(streams.out_text(), "");
}

TEST_F(TransportTest, ClockAndSleeps) {
  EXPECT_EQ(ksl_get_time_ms(layer), 0u);
  ksl_sleep_ms(layer, 300);
  ksl_sleep_us(layer, 2500);
  // 300 ms and 2500 us make 302.5 ms, and the millisecond clock drops the fraction.
  EXPECT_EQ(ksl_get_time_ms(layer), 302u);
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(transcript[0].ms, 300u);
  EXPECT_EQ(transcript[1].kind, Event::Kind::kSleepUs);
  EXPECT_EQ(transcript[1].us, 2500u);
}

}  // namespace
}  // namespace i2cdiscovery
