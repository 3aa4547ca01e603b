// The I2C-HID transport, byte for byte on the simulated bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "captured_streams.h"
#include "container_builder.h"
#include "i2c_hid.h"
#include "sim_clock.h"
#include "sim_i2c_bus.h"

namespace panelsmith {
namespace {

using testing::Bytes;
using touch::testing::Event;

// Answers reads with queued replies (zero-filled or cut to the length read).
class ScriptedDevice final : public touch::testing::SimI2cDevice {
 public:
  // Accepts whatever is sent and keeps none of it. The tests check the messages from the bus
  // transcript instead.
  bool on_write(std::span<const std::uint8_t>) override { return true; }
  // A read succeeds even with no reply queued and then returns zeros, so a forgotten reply shows
  // up as wrong data and not as a failed transfer.
  bool on_read(std::span<std::uint8_t> bytes) override {
    Bytes reply;
    if (!replies.empty()) {
      reply = replies.front();
      replies.pop_front();
    }
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = i < reply.size() ? reply[i] : 0;
    return true;
  }
  // One reply is used up per read, oldest first. Replies left over stay queued for the next read.
  std::deque<Bytes> replies;
};

// A HID descriptor naming command register 0x0022, data register 0x0023, vendor 0x2B4A, product
// 0x5A01.
Bytes hid_descriptor() {
  // The code reads 32 bytes although the first byte gives the descriptor's length as 30, so two
  // zero bytes follow it. The 16-bit fields are stored low byte first: 0x4A, 0x2B is 0x2B4A.
  Bytes d(32, 0);
  d[0] = 0x1E;
  d[16] = 0x22;
  d[18] = 0x23;
  d[20] = 0x4A;
  d[21] = 0x2B;
  d[22] = 0x01;
  d[23] = 0x5A;
  return d;
}

// A GET_REPORT reply: the length field, then the report.
Bytes reply(std::uint16_t length, Bytes report) {
  // The length is independent of the report's real size, so a test can announce fewer or more
  // bytes than it supplies.
  report.insert(report.begin(), {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)});
  return report;
}

// Opens a simulated bus node with one scripted device at address 0x2C and reads its HID
// descriptor, so that each test starts with the register addresses and ids known.
class I2cHidTest : public ::testing::Test {
 protected:
  I2cHidTest() : layer(bus, clock, "/nonexistent", captured.out(), captured.out()), ctx(layer, options) {
    bus.add_node("/dev/i2c-7");
    bus.attach(0x2C, &device);
    ctx.bus.device_path = "/dev/i2c-7";
    EXPECT_EQ(i2cdiscovery::ksl_i2c_open(ctx.bus), 1);
    // The reply must be queued before the descriptor is read; otherwise the read would return
    // zeros and the register addresses would be lost.
    device.replies.push_back(hid_descriptor());
    EXPECT_EQ(i2c_get_param_hid(ctx, &ctx.sysinfo), 1);
    // Removes the setup traffic, so that messages() starts with the test's own first transfer.
    transcript.clear();
  }

  // The messages sent and the lengths read: "w 22 00 3F 02 F2 23 00", "r 66".
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    for (const Event& e : transcript) {
      // Other kinds of event are left out, so the expected lists hold bus traffic alone.
      if (e.kind == Event::Kind::kI2cRead) {
        lines.push_back("r " + std::to_string(e.bytes.size()));
      } else if (e.kind == Event::Kind::kI2cWrite) {
        std::string line = "w";
        // Room for a space, two hex digits and the terminating zero.
        char hex[4];
        for (std::uint8_t b : e.bytes) {
          std::snprintf(hex, sizeof hex, " %02X", b);
          line += hex;
        }
        lines.push_back(line);
      }
    }
    return lines;
  }

  // Declaration order matters here: the bus keeps a pointer to the transcript, the layer is built
  // from the bus, clock and captured streams, and ctx is built from the layer and options. Members
  // are constructed in this order and destroyed in reverse.
  touch::testing::Transcript transcript;
  touch::testing::SimI2cBus bus{&transcript};
  touch::testing::SimClock clock;
  ScriptedDevice device;
  touch::testing::CapturedStreams captured;
  i2cdiscovery::Layer layer;
  PanelOptions options;
  PanelContext ctx;
};

TEST_F(I2cHidTest, DescriptorReadStoresTheIds) {
  device.replies.push_back(hid_descriptor());
  SystemInfo info;
  ASSERT_EQ(i2c_get_param_hid(ctx, &info), 1);
  // The descriptor is read from register 0x0020, sent low byte first, and the ids go both to the
  // caller's structure and to ctx.bus.
  EXPECT_EQ(messages(), (std::vector<std::string>{"w 20 00", "r 32"}));
  EXPECT_EQ(info.vendor_id, 0x2B4Au);
  EXPECT_EQ(info.product_id, 0x5A01u);
  EXPECT_EQ(ctx.bus.vendor_id, 0x2B4Au);
  EXPECT_EQ(ctx.bus.product_id, 0x5A01u);
  EXPECT_EQ(Bytes(ctx.bus.hid_desc.begin(), ctx.bus.hid_desc.end()), hid_descriptor());

  layer.verbose = true;
  ctx.bus.i2c_addr = 0x3C;  // nobody answers there
  EXPECT_EQ(i2c_get_param_hid(ctx, &info), 0);
  EXPECT_NE(captured.out_text().find("failed to get hid desc\n"), std::string::npos);
}

TEST_F(I2cHidTest, GetReportAsksOnceMoreForTheReportThatCameBack) {
  device.replies.push_back(reply(64, {0xF4, 0x11}));
  device.replies.push_back(reply(64, {0xF4, 0x22}));
  Bytes buf(64, 0);
  buf[0] = 0xF2;
  ASSERT_EQ(ksl_i2c_get_feature(ctx, buf.data(), buf.size()), 1);
  // A report id that does not fit in four bits follows in a byte of its own after the opcode. 66
  // bytes are read because two length bytes precede the 64-byte report. The second request names
  // 0xF4, the id that came back, and its reply is the one delivered.
  EXPECT_EQ(messages(), (std::vector<std::string>{"w 22 00 3F 02 F2 23 00", "r 66", "w 22 00 30 02 F4 23 00",
                                                  "r 66"}));
  EXPECT_EQ(buf[0], 0xF4);
  EXPECT_EQ(buf[1], 0x22);
}

TEST_F(I2cHidTest, GetReportTakesALowReportIdAtOnce) {
  struct Case {
    std::uint8_t reply_id;
    std::vector<std::string> messages;
  };
  // The limit is the id of the reply, not the id asked for: 0x0F is accepted at once, while 0x10
  // causes a second request.
  const Case cases[] = {
      {0x05, {"w 22 00 3F 02 F2 23 00", "r 66"}},
      {0x0F, {"w 22 00 3F 02 F2 23 00", "r 66"}},
      {0x10, {"w 22 00 3F 02 F2 23 00", "r 66", "w 22 00 30 02 10 23 00", "r 66"}},
  };
  for (const Case& c : cases) {
    transcript.clear();
    // Using assign also discards the second reply that an earlier case left unused.
    device.replies.assign({reply(64, {c.reply_id, 0x33}), reply(64, {c.reply_id, 0x44})});
    Bytes buf(64, 0);
    buf[0] = 0xF2;
    ASSERT_EQ(ksl_i2c_get_feature(ctx, buf.data(), buf.size()), 1);
    EXPECT_EQ(messages(), c.messages) << int{c.reply_id};
    EXPECT_EQ(buf[0], c.reply_id);
  }
}

TEST_F(I2cHidTest, GetReportOfALowIdAndAShortReply) {
  device.replies.push_back(reply(3, {0x07, 0x01, 0x02, 0x03, 0x04}));
  Bytes buf(10, 0xAA);
  buf[0] = 0x07;
  ASSERT_EQ(ksl_i2c_get_feature(ctx, buf.data(), buf.size()), 1);
  // An id this low fits into the low half of 0x37, so no extra id byte is sent. The read is the
  // 10-byte buffer plus two length bytes.
  EXPECT_EQ(messages(), (std::vector<std::string>{"w 22 00 37 02 23 00", "r 12"}));
  // Only the three bytes the length field names are copied.
  EXPECT_EQ(buf, (Bytes{0x07, 0x01, 0x02, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA}));
}

TEST_F(I2cHidTest, GetReportNeverCopiesPastTheBuffer) {
  // The length field claims 65535 bytes. The copy is limited by the 64 bytes of one report and by
  // the caller's buffer, whichever is smaller: the 100-byte buffer stays untouched from index 64,
  // and the 4-byte one is just filled.
  device.replies.push_back(reply(0xFFFF, Bytes(64, 0x0B)));
  Bytes buf(100, 0xAA);
  buf[0] = 0x0B;
  ASSERT_EQ(ksl_i2c_get_feature(ctx, buf.data(), buf.size()), 1);
  EXPECT_EQ(messages(), (std::vector<std::string>{"w 22 00 3B 02 23 00", "r 66"}));
  EXPECT_EQ(buf[63], 0x0B);
  EXPECT_EQ(buf[64], 0xAA);

  device.replies.push_back(reply(0xFFFF, Bytes(64, 0x0B)));
  Bytes small(4, 0xAA);
  small[0] = 0x0B;
  ASSERT_EQ(ksl_i2c_get_feature(ctx, small.data(), small.size()), 1);
  EXPECT_EQ(small, (Bytes{0x0B, 0x0B, 0x0B, 0x0B}));
}

TEST_F(I2cHidTest, GetReportFailures) {
  layer.verbose = true;
  // One transfer fails, which the first call uses up. The null pointer is then rejected for its
  // own reason and has its own message.
  bus.fail_transfers = 1;
  Bytes buf(64, 0);
  buf[0] = 0xF2;
  EXPECT_EQ(ksl_i2c_get_feature(ctx, buf.data(), buf.size()), 0);
  EXPECT_EQ(ksl_i2c_get_feature(ctx, nullptr, 64), 0);
  EXPECT_NE(captured.out_text().find("ksl_i2c_get_feature : pointer is null\n"), std::string::npos);
}

TEST_F(I2cHidTest, SetReportLengthFollowsPhaseAndProtocolVersion) {
  const Bytes report = {0x06, 0x85, 0x02, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    int phase;
    std::uint32_t dev_flags;
    std::uint32_t protocol_version;
    std::uint8_t length;
  };
  // The ten report bytes are sent unchanged in each case and only the length field differs: 12
  // counts the field's own two bytes, 10 does not. Phases 1 and 2 give 12. In phase 3 it is 10,
  // except for generation A from protocol version 0x1000007 on.
  const Case cases[] = {
      {1, 0, 0, 12},
      {2, DEV_GEN_B_5330, 0, 12},
      {3, DEV_GEN_B_5330, 0x2000000, 10},
      {3, DEV_GEN_A, 0x1000006, 10},
      {3, DEV_GEN_A, 0x1000007, 12},
      {3, DEV_GEN_C, 0x1000007, 10},  // the protocol version counts for generation A only
  };
  for (const Case& c : cases) {
    transcript.clear();
    ctx.bus.phase = c.phase;
    ctx.sysinfo.dev_flags = c.dev_flags;
    ctx.sysinfo.gen_a.protocol_version = c.protocol_version;
    EXPECT_NE(ksl_i2c_set_feature(ctx, report.data(), report.size()), 0);
    char expected[80];
    std::snprintf(expected, sizeof expected, "w 22 00 36 03 23 00 %02X 00 06 85 02 00 00 00 00 00 00 00",
                  c.length);
    EXPECT_EQ(messages(), std::vector<std::string>{expected}) << c.phase << " " << std::hex << c.protocol_version;
  }
  bus.fail_transfers = 1;
  EXPECT_EQ(ksl_i2c_set_feature(ctx, report.data(), report.size()), 0);
}

TEST_F(I2cHidTest, SetReportSendsAtMost64Bytes) {
  Bytes report(80, 0x5A);
  report[0] = 0x07;
  ctx.bus.phase = 1;
  EXPECT_NE(ksl_i2c_set_feature(ctx, report.data(), report.size()), 0);
  ASSERT_EQ(transcript.size(), 1u);
  // Eight bytes come before the report: command register, opcode, data register and length, two
  // bytes each. The report is cut from 80 bytes to 64, and in phase 1 the length is 64 + 2 = 66.
  EXPECT_EQ(transcript[0].bytes.size(), 8u + 64);
  EXPECT_EQ(transcript[0].bytes[6], 66);
}

TEST_F(I2cHidTest, DeviceDescriptor) {
  Bytes desc(18, 0x44);
  desc[0] = 18;
  device.replies.push_back(desc);
  Bytes buf(18, 0);
  EXPECT_EQ(ksl_i2c_get_desc(ctx, 1, 0, buf.data(), buf.size()), 18);
  // The descriptor type is in the low half of 0x11. Type 1 with index 0 needs no index byte.
  EXPECT_EQ(messages(), (std::vector<std::string>{"w 22 00 11 0E 23 00", "r 18"}));
  EXPECT_EQ(buf, desc);

  // The first byte has to be 18, the descriptor's size. With 17 the call returns 0 and prints the
  // first four bytes in hex, so 17 appears as 11.
  device.replies.push_back({17, 1, 2, 3});
  EXPECT_EQ(ksl_i2c_get_desc(ctx, 1, 0, buf.data(), buf.size()), 0);
  EXPECT_EQ(captured.out_text(), "packet error on desc: 11 1 2 3\n");
}

TEST_F(I2cHidTest, StringDescriptor) {
  struct Case {
    std::uint8_t length_byte;
    std::uint8_t type_byte;
    int delivered;
  };
  // The length byte counts its two header bytes, so 10 delivers 8. Larger values are limited to
  // the 38-byte buffer, and 0 and 1 also deliver the full 38. A length of 2 is an empty string,
  // and a type other than 3 delivers nothing.
  const Case cases[] = {{10, 3, 8}, {40, 3, 38}, {255, 3, 38}, {1, 3, 38}, {0, 3, 38}, {2, 3, 0}, {10, 2, 0}};
  for (const Case& c : cases) {
    transcript.clear();
    Bytes r(40, 0x5E);
    r[0] = c.length_byte;
    r[1] = c.type_byte;
    device.replies.push_back(r);
    Bytes buf(38, 0xAA);
    EXPECT_EQ(ksl_i2c_get_desc(ctx, 3, 0x81, buf.data(), buf.size()), c.delivered) << int(c.length_byte);
    EXPECT_EQ(messages(), (std::vector<std::string>{"w 22 00 13 0E 81 23 00", "r 40"}));
    // The reply's text is all 0x5E and the buffer starts as 0xAA, so counting 0x5E gives the
    // number of bytes really copied.
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x5E), c.delivered);
  }
  // The text is compared whole after the loop, so the wrong type alone printed an error and the
  // empty string did not.
  EXPECT_EQ(captured.out_text(), "packet error on string id: 2\n");
}

}  // namespace
}  // namespace panelsmith
