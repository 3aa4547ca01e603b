// The I2C firmware update as a whole: every message on the bus and every wait, compared with the
// sequence the update is meant to follow; every transfer failing in turn; and what the controller
// holds at the end.

#include <gmock/gmock.h>

#include <map>
#include <set>
#include <sstream>

#include "fixture.h"
#include "orvan_protocol.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;
using touch::testing::Event;
using Bytes = std::vector<std::uint8_t>;

Bytes le(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The update as the controller's protocol spells it out: what goes on the bus, what the controller
// answers, each wait, and the lines printed along the way. The handshake values that the tool and
// the controller agree on come from their shared header; everything else is written out here.
class I2cFlow {
 public:
  touch::testing::Transcript events;
  std::string out;
  // The step that each message (a write, or a write then a read) belongs to, in order.
  std::vector<std::string> steps;
  std::string step;

  void open() { events.push_back({Event::Kind::kOpen, {}, 0, "/dev/i2c-13"}); }
  void close() { events.push_back({Event::Kind::kClose, {}, 0, {}}); }
  void w(Bytes b) {
    events.push_back({Event::Kind::kI2cWrite, std::move(b), 0, {}, 0, 0x48});
    steps.push_back(step);
  }
  void r(Bytes b) { events.push_back({Event::Kind::kI2cRead, std::move(b), 0, {}, 0, 0x48}); }
  void sleep(unsigned ms) { events.push_back({Event::Kind::kSleep, {}, ms, {}}); }
  void print(const std::string& line) { out += line; }

  // Burst set-up, then the address and the data; auto-increment for 5 bytes or more but at the
  // SPI data port.
  void burst(std::size_t len, std::uint32_t addr) {
    w({0x13, 0x31});
    w({0x0D, static_cast<std::uint8_t>(len >= 5 && addr != 0x8000002C ? 0x13 : 0x12)});
  }
  void write(std::uint32_t addr, const Bytes& data) {
    burst(data.size(), addr);
    w(cat(cat({0x00}, le(addr)), data));
  }
  void write32(std::uint32_t addr, std::uint32_t v) { write(addr, le(v)); }
  void read(std::uint32_t addr, const Bytes& reply) {
    burst(reply.size(), addr);
    w(cat({0x00}, le(addr)));
    w({0x0C, 0x00});
    w({0x08});
    r(reply);
  }

  void ids() {
    step = "ids";
    read(0x10007050, {0x48, 0x58, 0x12, 0x08});
    read(0x10007054, {0x00, 0x07, 0x01, 0x00});
    print("vid = 4858\npid = 1208\nfwid = 7\nfwver = 100\n");
  }

  void reset() {
    step = "reset";
    write32(0x9000005C, 0);
    w({0x31, orvan::kSafeModeKey1});
    w({0x32, orvan::kSafeModeKey2});
    w({0x31, 0x00});
    sleep(10);
    read(0x900000E4, {orvan::kResetDone0, orvan::kResetDone1, 0, 0});
    print("orvan_system_reset:Read status from IC = 0,48\n");
  }

  // The flash status: `busy` busy answers, each followed by the interval, then idle.
  void wait_wip(unsigned interval, int busy) {
    write32(0x80000010, 0x00020780);
    for (int k = 1; k <= busy; ++k) {
      write32(0x80000020, 0x42000003);
      write32(0x80000024, 0x05);
      read(0x8000002C, {0x03, 0, 0, 0});
      print("orvan_wait_wip: retry:" + std::to_string(k) + ", bf[0]=3, bf[1]=0,bf[2]=0, bf[3]=0\n");
      sleep(interval);
    }
    write32(0x80000020, 0x42000003);
    write32(0x80000024, 0x05);
    read(0x8000002C, {0x00, 0, 0, 0});
  }

  void write_enable() {
    write32(0x80000020, 0x47000000);
    write32(0x80000024, 0x06);
  }

  // Stop, safe mode, erase, program and CRC of the first `len` bytes of `image`.
  void program(const Bytes& image, std::uint32_t len, int erase_busy) {
    reset();
    step = "stop";
    write(0x9000005C, {orvan::kStopRequest, 0, 0, 0});
    sleep(10);
    read(0x900000A8, {0x05, 0, 0, 0});
    read(0x9000005C, {orvan::kStopAck, 0, 0, 0});
    print("orvan_sense_off: cnt = 0, data[0] = 0x87!\n");
    step = "safe mode";
    w({0x31, orvan::kSafeModeKey1});
    w({0x32, orvan::kSafeModeKey2});
    read(0x900000A8, {orvan::kStateSafeMode, 0, 0, 0});
    print("orvan_sense_off: Check enter_save_mode data[0]=C\n");
    write32(0x80020020, 0);
    sleep(1);
    step = "erase";
    write32(0x80000040, 1);
    write32(0x900000A0, 0);
    print("orvan_flash_sector_erase: power saving level reset OK!\n");
    write32(0x80000010, 0x00020780);
    for (std::uint32_t at = 0; at < len; at += 4096) {
      write_enable();
      write32(0x80000028, at);
      write32(0x80000020, 0x67000000);
      write32(0x80000024, 0x20);
      sleep(100);
      wait_wip(100, erase_busy);
    }
    print("orvan_flash_sector_erase: END\n");
    write32(0x80000010, 0x00020780);
    Bytes padded(image.begin(), image.end());
    padded.resize((len + 255) / 256 * 256, 0xFF);
    step = "program";
    for (std::uint32_t at = 0; at < len; at += 256) {
      write_enable();
      write32(0x80000020, 0x610FF000);
      write32(0x80000028, at);
      write(0x8000002C, Bytes(padded.begin() + at, padded.begin() + at + 16));
      write32(0x80000024, 0x02);
      write(0x8000002C, Bytes(padded.begin() + at + 16, padded.begin() + at + 256));
      wait_wip(1, 1);
    }
    step = "crc";
    write32(0x80050020, 0);
    write32(0x80050028, 0x00990000 | (len / 4));
    for (int k = 0; k < 3; ++k) {
      read(0x80050000, {0x01, 0, 0, 0});
      print("Waiting for HW ready!\n");
      sleep(1);
    }
    read(0x80050000, {0x00, 0, 0, 0});
    read(0x80050018, {0, 0, 0, 0});
    print("orvan_check_CRC: data[3]=0,data[2]=0,data[1]=0,data[0]=0\n");
  }

  void dump_status() {
    step = "status";
    read(0x10007F40, {0, 0, 0, 0});
    read(0x900000A8, {0x05, 0, 0, 0});
    read(0x900000E8, {0, 0, 0, 0});
    read(0x900000E4, {orvan::kResetDone0, orvan::kResetDone1, 0, 0});
    print("0x10007F40 = 0x00, 0x00, 0x00, 0x00\n0x900000A8 = 0x05, 0x00, 0x00, 0x00\n"
          "0x900000E8 = 0x00, 0x00, 0x00, 0x00\n0x900000E4 = 0x00, 0x48, 0x00, 0x00\n");
  }

  // The whole update of `image`, burning `len` bytes; the firmware reloads at the third look.
  void burn(const Bytes& image, std::uint32_t len, bool compare, int erase_busy) {
    print("fw len = " + std::to_string(image.size()) + "\n");
    open();
    step = "check";
    w({0x13});
    r({0x31});
    ids();
    if (compare) {
      step = "compare";
      read(0x900000A8, {0x05, 0, 0, 0});
      read(0x10007000, {0, 0, 0x01, 0x00});
      print("fw_ver_bin = 00000200; fw_ver_ic = 00000100\n");
    }
    print("burn length is " + std::to_string(len) + "\n");
    program(image, len, erase_busy);
    step = "after";
    write32(0x10007F00, 0);
    write32(0x100072EC, 0);
    write32(0x10007F04, 0);
    write32(0x10007294, 1);
    write32(0x100072C0, 0);
    print("Enter orvan_sense_on\n");
    step = "release";
    write32(0x9000005C, 0);
    sleep(10);
    reset();
    print("orvan_power_on_init: waiting for FW reload data\n");
    for (int k = 1; k <= 2; ++k) {
      step = "reload";
      read(0x100072C0, {0, 0, 0, 0});
      print("orvan_power_on_init: wait FW reload " + std::to_string(k) + " times\n");
      dump_status();
      sleep(10);
    }
    step = "reload";
    read(0x100072C0, le(orvan::kReloadDone));
    print("\norvan_power_on_init: FW reload done\n");
    step = "versions";
    read(0x10007004, {0x03, 0x01, 0x00, 0x00});
    read(0x10007084, {0x00, 0x00, 0x21, 0x22});
    read(0x10007000, {0x00, 0x00, 0x01, 0x00});
    read(0x10007008, {'C', 'U', 'S', 'T', 'O', 'M', 'E', 'R', '-', 'A', 0, 0});
    read(0x10007014, {'P', 'R', 'O', 'J', 'E', 'C', 'T', '-', 'L', 'O', 'N', 'G'});
    print("PANEL_VER : 3\nFW_VER : 100\nTOUCH_VER : 21\nDISPLAY_VER : 22\nCID_VER : 100\n"
          "Cusomer ID = CUSTOMER-A\nProject ID = PROJECT-LONG\n");
    ids();
    close();
    print("free fw data\n");
  }
};

class I2cFlowTest : public PanelwrightTest {
 protected:
  // The end state after a good update of `len` bytes of `image`: the flash holds them (the last
  // page filled with 0xFF), the sectors past them are untouched, the firmware runs again after two
  // resets, nothing was refused or lost, and the node is closed.
  void expect_updated(SimOrvan& c, const Bytes& image, std::uint32_t len) {
    Bytes want(image.begin(), image.begin() + std::min<std::size_t>(len, image.size()));
    want.resize((len + 255) / 256 * 256, 0xFF);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), c.flash.begin())) << "flash differs from the image";
    const SimOrvan untouched;
    const std::size_t end = (len + 4095) / 4096 * 4096;
    EXPECT_TRUE(std::equal(c.flash.begin() + end, c.flash.end(), untouched.flash.begin() + end))
        << "flash past the image changed";
    EXPECT_TRUE(c.running());
    EXPECT_FALSE(c.safe_mode);
    EXPECT_EQ(c.resets, 2);
    EXPECT_EQ(c.spi_refused, 0);
    EXPECT_EQ(c.lost_while_busy, 0);
    EXPECT_EQ(bus.open_count(), 0);
  }
};

TEST_F(I2cFlowTest, WholeUpdate) {
  struct Case {
    const char* name;
    std::size_t image_len;
    std::vector<std::string> args;
    std::uint32_t burn_len;
    bool compare;
    unsigned erase_ms;  // how long the controller takes for a sector
    int erase_busy;     // busy answers that gives after the first 100 ms
  };
  const Case cases[] = {
      {"whole image with -a", 5000, {"-a"}, 5000, false, 150, 1},
      {"whole image with -a, slow erase", 300, {"-a"}, 300, false, 320, 3},
      {"compare, then the whole image", 8192, {"-c", "-a"}, 8192, true, 150, 1},
      // Without -a the firmware part only: 240 KiB, the bootloader past it is left alone.
      {"firmware part without -a", 256 * 1024 - 4, {}, 0x3C000, false, 150, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = make_image(c.image_len);
    const std::string path = write_file(image);
    SimOrvan fresh(&clock);
    fresh.reference = image;
    fresh.erase_ms = c.erase_ms;
    bus.attach(0x48, &fresh);
    transcript.clear();
    const std::size_t before = out().size();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-u", path});
    EXPECT_EQ(run_args(args), 0);
    I2cFlow want;
    want.burn(image, c.burn_len, c.compare, c.erase_busy);
    EXPECT_TRUE(SameTranscript(want.events, transcript));
    EXPECT_EQ(out().substr(before), want.out);
    EXPECT_EQ(err(), "");
    expect_updated(fresh, image, c.burn_len);
    bus.attach(0x48, &controller);
  }
}

// Every write and read of a good update failing in turn. The update never passes unless the flash
// holds the image; past the communication check it goes on to the end and brings the firmware back.
// A failure in a step that is done once (the erase with its set-up, the programming, the CRC, the
// writes after them) fails the update; one in a step that is tried again (the reset handshake,
// stopping the firmware, the reload flag) or in a read that only shows the controller's state does
// not, and the update ends as a good one does.
TEST_F(I2cFlowTest, EveryTransferFailing) {
  const Bytes image = make_image(300);
  const std::string path = write_file(image);
  controller.reference = image;
  ASSERT_EQ(run_args({"-u", path, "-a"}), 0);
  I2cFlow want;
  want.burn(image, 300, false, 1);
  ASSERT_TRUE(SameTranscript(want.events, transcript));
  const int transfers = port.calls;
  ASSERT_EQ(transfers, static_cast<int>(want.steps.size()));
  const std::set<std::string> done_once = {"erase", "program", "crc", "after"};
  const std::set<std::string> tried_again = {"ids", "reset", "stop", "release", "reload", "status", "versions"};
  std::map<std::string, int> seen;
  for (int n = 1; n <= transfers; ++n) {
    const std::string& step = want.steps[n - 1];
    SCOPED_TRACE(std::to_string(n) + " (" + step + ")");
    ++seen[step];
    SimOrvan fresh(&clock);
    fresh.reference = image;
    bus.attach(0x48, &fresh);
    port.calls = 0;
    port.fail_at = n;
    const std::size_t before = out().size();
    const int status = run_args({"-u", path, "-a"});
    const std::string text = out().substr(before);
    ASSERT_EQ(bus.open_count(), 0);
    if (step == "check") {
      ASSERT_EQ(status, 1) << text;
      continue;
    }
    // The firmware is brought back whatever failed.
    ASSERT_TRUE(fresh.running()) << text;
    ASSERT_FALSE(fresh.safe_mode);
    Bytes burnt(image);
    burnt.resize(512, 0xFF);
    const bool holds_image = std::equal(burnt.begin(), burnt.end(), fresh.flash.begin());
    if (status == 0) {
      ASSERT_TRUE(holds_image) << text;
    }
    if (done_once.count(step)) {
      ASSERT_EQ(status, -1 & 0xFF) << text;
    }
    if (tried_again.count(step)) {
      ASSERT_EQ(status, 0) << text;
      ASSERT_THAT(text, HasSubstr("FW reload done\n"));
      ASSERT_EQ(fresh.spi_refused, 0);
      ASSERT_EQ(fresh.lost_while_busy, 0);
    }
  }
  port.fail_at = 0;
  // Every step of the update had its turn.
  for (const char* step : {"check", "ids", "reset", "stop", "safe mode", "erase", "program", "crc", "after", "release",
                           "reload", "status", "versions"})
    EXPECT_GT(seen[step], 0) << step;
}

// The update refuses images it cannot burn before the controller is touched.
TEST_F(I2cFlowTest, EmptyImageIsRefused) {
  const std::string path = write_file({});
  EXPECT_EQ(run_args({"-u", path, "-a"}), 1);
  EXPECT_EQ(out(), "fw len = 0\nfirmware is empty\nfree fw data\n");
  EXPECT_TRUE(transcript.empty());
  EXPECT_EQ(controller.resets, 0);
}

}  // namespace
}  // namespace panelwright::testing
