// Register access, the image header, flash programming and the I2C commands against the simulated
// controller.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "fixture.h"
#include "orvan_protocol.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace orvan;

std::vector<std::uint8_t> addr_bytes(std::uint32_t addr) {
  return {kRegAddress, static_cast<std::uint8_t>(addr), static_cast<std::uint8_t>(addr >> 8),
          static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 24)};
}

class UpdateTest : public PanelwrightTest {
 protected:
  int burn(const std::vector<std::uint8_t>& image, std::uint16_t flags = 0) {
    path_ = write_file(image);
    controller.reference = image;
    opts.fw_path = path_.c_str();
    opts.flags = flags;
    return burn_firmware(env, &ids, &opts);
  }
  bool opened() const {
    for (const auto& event : transcript)
      if (event.kind == touch::testing::Event::Kind::kOpen) return true;
    return false;
  }

  // The simulated waits in milliseconds, in order; a run of equal waits is written "ms*count".
  std::string waits() const {
    std::vector<std::pair<unsigned, int>> runs;
    for (const auto& event : transcript) {
      if (event.kind != touch::testing::Event::Kind::kSleep) continue;
      if (!runs.empty() && runs.back().first == event.ms)
        ++runs.back().second;
      else
        runs.push_back({event.ms, 1});
    }
    std::string text;
    for (const auto& [ms, n] : runs)
      text += (text.empty() ? "" : " ") + std::to_string(ms) + (n > 1 ? "*" + std::to_string(n) : "");
    return text;
  }

  OrvanOptions opts;
  OrvanDeviceIds ids;
  std::string path_;
};

TEST_F(UpdateTest, RegisterReadSendsAddressDirectionAndDataRegister) {
  ASSERT_EQ(port.choose_device(""), 0);
  ASSERT_EQ(port.open(), 0);
  std::uint8_t b[12] = {};
  ASSERT_EQ(orvan_register_read(env, kAhbCustomerId, b, 12), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 10), "CUSTOMER-A");
  std::vector<std::vector<std::uint8_t>> writes;
  for (const auto& event : transcript)
    if (event.kind == touch::testing::Event::Kind::kI2cWrite) writes.push_back(event.bytes);
  const std::vector<std::vector<std::uint8_t>> expected = {
      {0x13, 0x31}, {0x0D, 0x13}, addr_bytes(kAhbCustomerId), {0x0C, 0x00}, {0x08}};
  EXPECT_EQ(writes, expected);

  // The data port is never read with auto-increment, nor are short reads.
  transcript.clear();
  orvan_register_read(env, kAhbSpiData, b, 8);
  orvan_register_read(env, kAhbState, b, 4);
  EXPECT_EQ(writes_starting({0x0D}).size(), 2u);
  EXPECT_EQ(writes_starting({0x0D, 0x12}).size(), 2u);
}

TEST_F(UpdateTest, DefaultLengthBurnsSixtySectorsAndNineHundredSixtyPages) {
  // Longer than the default length: the extra bytes are not burnt.
  const auto image = make_image(kDefaultBurnLength + 8192);
  ASSERT_EQ(burn(image), 0) << out();
  EXPECT_EQ(controller.sectors_erased, 60);
  EXPECT_EQ(controller.pages_programmed, 960);
  EXPECT_EQ(controller.spi_refused, 0);
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + kDefaultBurnLength, controller.flash.begin()));
  // The flash past the burnt length keeps what it held.
  const SimOrvan untouched;
  EXPECT_TRUE(std::equal(controller.flash.begin() + kDefaultBurnLength, controller.flash.end(),
                         untouched.flash.begin() + kDefaultBurnLength));
  // Every page goes to the data port in a burst of 16 bytes and one of 240.
  const auto data_writes = writes_starting(addr_bytes(kAhbSpiData));
  int heads = 0, tails = 0;
  for (const auto& w : data_writes) {
    heads += w.size() == 5 + 16;
    tails += w.size() == 5 + 240;
  }
  EXPECT_EQ(heads, 960);
  EXPECT_EQ(tails, 960);
  // The CRC counts the burnt words.
  auto crc = writes_starting(addr_bytes(kAhbCrcCommand));
  ASSERT_EQ(crc.size(), 1u);
  EXPECT_EQ(std::vector<std::uint8_t>(crc[0].begin() + 5, crc[0].end()),
            (std::vector<std::uint8_t>{0x00, 0xF0, 0x99, 0x00}));
  EXPECT_THAT(out(), HasSubstr("burn length is 245760\n"));
  EXPECT_THAT(out(), HasSubstr("\norvan_power_on_init: FW reload done\n"));
  EXPECT_THAT(out(), HasSubstr("Cusomer ID = CUSTOMER-A\nProject ID = PROJECT-LONG\n"));
  EXPECT_EQ(ids.vendor_id, 0x4858u);
  EXPECT_EQ(ids.product_id, 0x1208u);
  EXPECT_EQ(bus.open_count(), 0);
  // The ids before programming and after the reload.
  EXPECT_EQ(count(out(), "vid = 4858\npid = 1208\nfwid = "), 2);
  // Both resets are done at the first try.
  EXPECT_EQ(count(out(), "orvan_system_reset:Read status from IC = 0,48\n"), 2);
  EXPECT_EQ(count(out(), "orvan_system_reset:Read status from IC = "), 2);
  // The SPI master is set up before erasing, after it, and before each of the 1020 status waits.
  auto spi_ctrl = addr_bytes(kAhbSpiCtrl);
  spi_ctrl.insert(spi_ctrl.end(), {0x80, 0x07, 0x02, 0x00});
  EXPECT_EQ(writes_starting(spi_ctrl).size(), 1022u);
  // The waits: 10 ms in each reset and before the second, 10 ms for the firmware to stop, 1 ms
  // in safe mode, 100 ms before each sector's status and 100 ms after its one busy answer, 1 ms
  // after each page's busy answer, 1 ms after each of the CRC engine's 3 busy answers, and two
  // 10 ms waits for the reload.
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(10 + 10 + 1 + 60 * 200 + 960 + 3 + 10 + 10 + 20));
}

TEST_F(UpdateTest, FailedDataWriteEndsProgramming) {
  // The first page's second burst, and the second page's first.
  for (int refused : {2, 3}) {
    SCOPED_TRACE(refused);
    SimOrvan fresh;
    fresh.refuse_data_write = refused;
    bus.attach(0x48, &fresh);
    const std::size_t before = out().size();
    // The firmware is brought back, but the update does not pass.
    EXPECT_EQ(burn(make_image(4096), FLAG_ALL), -1);
    const std::string text = out().substr(before);
    EXPECT_EQ(count(text, "orvan_flash_programming: bus access fail!\n"), 1);
    EXPECT_THAT(text, HasSubstr("FW reload done\n"));
    EXPECT_EQ(fresh.pages_programmed, refused == 2 ? 0 : 1);
    EXPECT_THAT(text, HasSubstr("orvan_flash_programming: bus access fail!\norvan_check_CRC: "));
    bus.attach(0x48, &controller);
  }
}

TEST_F(UpdateTest, AllBurnsTheImageLengthAndPadsTheLastPage) {
  const auto image = make_image(1000 + 4096);
  ASSERT_EQ(burn(image, FLAG_ALL), 0) << out();
  EXPECT_EQ(controller.sectors_erased, 2);
  EXPECT_EQ(controller.pages_programmed, 20);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), controller.flash.begin()));
  for (std::size_t i = image.size(); i < 20 * 256; ++i) ASSERT_EQ(controller.flash[i], 0xFF) << i;
  auto crc = writes_starting(addr_bytes(kAhbCrcCommand));
  ASSERT_EQ(crc.size(), 1u);
  EXPECT_EQ(crc[0][5] | (crc[0][6] << 8), 5096 / 4);
}

TEST_F(UpdateTest, ImagesThatCannotBeBurntAreRefusedBeforeTheControllerIsTouched) {
  EXPECT_EQ(burn(make_image(kDefaultBurnLength - 1)), 1);
  EXPECT_EQ(burn(make_image(256 * 1024), FLAG_ALL), 1);
  EXPECT_FALSE(opened());
  EXPECT_THAT(out(), HasSubstr("too short: 245759 bytes, 245760 needed\nfree fw data\n"));
  EXPECT_THAT(out(), HasSubstr("too large: 262144 bytes, at most 262140\nfree fw data\n"));
  // The largest image the CRC command counts.
  EXPECT_EQ(burn(make_image(256 * 1024 - 4), FLAG_ALL), 0) << out();
}

TEST_F(UpdateTest, CompareAtEqualVersionsDoesNotUpdate) {
  controller.ic_version = 0x1234;
  EXPECT_EQ(burn(make_image(kDefaultBurnLength, 0x1234), FLAG_COMPARE), 1);
  EXPECT_THAT(out(), HasSubstr("fw_ver_bin = 00001234; fw_ver_ic = 00001234\ndon't need update\nfree fw data\n"));
  EXPECT_EQ(controller.sectors_erased, 0);
  EXPECT_EQ(controller.resets, 0);
  EXPECT_EQ(bus.open_count(), 0);
}

TEST_F(UpdateTest, CompareWithANewerImageUpdates) {
  controller.ic_version = 0x1233;
  EXPECT_EQ(burn(make_image(kDefaultBurnLength, 0x1234), FLAG_COMPARE), 0);
  EXPECT_EQ(controller.pages_programmed, 960);
}

TEST_F(UpdateTest, HeaderWalk) {
  ASSERT_EQ(port.choose_device(""), 0);
  ASSERT_EQ(port.open(), 0);
  controller.ic_version = 0x1234;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> edit;
    int result;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"named version", [](auto&) {}, 0, "fw_ver_bin = 00001234; fw_ver_ic = 00001234\n"},
      {"no header", [](auto& im) { im[3] = 1; }, 1, "there is no fw header, force update\n"},
      {"no 0x87", [](auto& im) { im[14] = 0x86; }, 1, "there is no fw header, force update\n"},
      {"bad sum passed over",
       [](auto& im) {
         // The version record fails its sum; a good one follows it.
         std::copy_n(im.begin() + 16, 16, im.begin() + 32);
         im[0x402] = 0x12, im[0x403] = 0x35;
         im[32 + 4] = 0x02, im[32 + 5] = 0x04;
         seal_record(&im[32]);
         im[16 + 15] ^= 1;
       },
       1, "checksum fail in 16\nfw_ver_bin = 00001235; fw_ver_ic = 00001234\n"},
      {"version record in the last record of the header",
       [](auto& im) {
         // Records 1 to 62 are sealed and name something else; record 63 names the version.
         for (std::size_t at = 16; at < 1008; at += 16) {
           std::fill_n(im.begin() + at, 16, 0);
           im[at] = 0x01, im[at + 3] = 0x20;
           seal_record(&im[at]);
         }
         std::fill_n(im.begin() + 1008, 16, 0);
         im[1008 + 3] = 0x10, im[1008 + 5] = 0x04;
         seal_record(&im[1008]);
       },
       0, "fw_ver_bin = 00001234; fw_ver_ic = 00001234\n"},
      {"header ends", [](auto& im) { std::fill_n(im.begin() + 16, 16, 0); }, 1,
       "header end in 16, did not find version\n"},
      {"version outside the image",
       [](auto& im) {
         im[16 + 4] = 0xFF, im[16 + 5] = 0xFF, im[16 + 6] = 0xFF, im[16 + 7] = 0x00;
         seal_record(&im[16]);
       },
       0, "fw_ver_bin = 00000000; fw_ver_ic = 00001234\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = make_image(0x2000, 0x1234);
    c.edit(image);
    orvan_fw fw{image, static_cast<std::uint32_t>(image.size())};
    const std::size_t before = out().size();
    EXPECT_EQ(fw_ver_compare(env, fw, nullptr), c.result);
    EXPECT_EQ(out().substr(before), c.line);
  }

  // An image no longer than its header: the last record read ends at the image's end.
  {
    std::vector<std::uint8_t> tiny(32, 0);
    tiny[8] = 0x12, tiny[9] = 0x34, tiny[14] = 0x87;
    seal_record(&tiny[0]);
    tiny[16 + 3] = 0x10, tiny[16 + 4] = 8;
    seal_record(&tiny[16]);
    orvan_fw fw{tiny, 32};
    const std::size_t before = out().size();
    EXPECT_EQ(fw_ver_compare(env, fw, nullptr), 0);
    EXPECT_EQ(out().substr(before), "fw_ver_bin = 00001234; fw_ver_ic = 00001234\n");
  }

  // A controller whose firmware is not running is updated without looking at the image.
  const std::uint8_t keys[][2] = {{kRegKey1, kSafeModeKey1}, {kRegKey2, kSafeModeKey2}};
  controller.stopped = true;
  for (const auto& key : keys) ASSERT_GE(port.write(key, 2), 0);
  {
    auto image = make_image(0x2000, 0x1234);
    orvan_fw fw{image, static_cast<std::uint32_t>(image.size())};
    const std::size_t before = out().size();
    EXPECT_EQ(fw_ver_compare(env, fw, nullptr), 1);
    EXPECT_EQ(out().substr(before), "ic state = C\n");
  }

  // With an information report, its bytes 52 and 53 are the controller's version.
  std::uint8_t info[255] = {};
  info[52] = 0x12, info[53] = 0x33;
  auto image = make_image(0x2000, 0x1234);
  orvan_fw fw{image, static_cast<std::uint32_t>(image.size())};
  EXPECT_EQ(fw_ver_compare(env, fw, info), 1);
}

TEST_F(UpdateTest, NoReloadMarkerFailsAfterThirtyStatusDumps) {
  controller.never_reloads = true;
  EXPECT_EQ(burn(make_image(4096), FLAG_ALL), -1);
  const std::string text = out();
  EXPECT_THAT(text, HasSubstr("orvan_power_on_init: wait FW reload 30 times\n"));
  EXPECT_THAT(text, Not(HasSubstr("wait FW reload 31 times")));
  EXPECT_EQ(count(text, "0x10007F40 = "), 30);
  EXPECT_THAT(text, Not(HasSubstr("FW reload done")));
  EXPECT_EQ(bus.open_count(), 0);
  EXPECT_THAT(text, HasSubstr("free fw data\n"));
}

TEST_F(UpdateTest, ReloadMarkerAfterAFewTriesSucceeds) {
  controller.reload_after_reads = 3;
  EXPECT_EQ(burn(make_image(4096), FLAG_ALL), 0);
  EXPECT_THAT(out(), HasSubstr("wait FW reload 3 times\n"));
  EXPECT_THAT(out(), Not(HasSubstr("wait FW reload 4 times\n")));
}

// The CRC result word is good only when all four of its bytes are zero; a mismatch in any byte
// fails the update after the reload, and the line shows the bytes from the top down.
TEST_F(UpdateTest, BadCrcFailsTheUpdateAfterTheReload) {
  struct Case {
    std::uint32_t word;
    const char* line;
  };
  const Case cases[] = {
      {0xDEADBEEF, "orvan_check_CRC: data[3]=DE,data[2]=AD,data[1]=BE,data[0]=EF\n"},
      {0x01000000, "orvan_check_CRC: data[3]=1,data[2]=0,data[1]=0,data[0]=0\n"},
      {0x00800000, "orvan_check_CRC: data[3]=0,data[2]=80,data[1]=0,data[0]=0\n"},
      {0x00000100, "orvan_check_CRC: data[3]=0,data[2]=0,data[1]=1,data[0]=0\n"},
      {0x00000001, "orvan_check_CRC: data[3]=0,data[2]=0,data[1]=0,data[0]=1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    SimOrvan fresh(&clock);
    fresh.crc_bad = c.word;
    fresh.crc_busy_reads = 2;
    bus.attach(0x48, &fresh);
    transcript.clear();
    const std::size_t before = out().size();
    EXPECT_EQ(burn(make_image(4096), FLAG_ALL), -1);
    const std::string text = out().substr(before);
    EXPECT_THAT(text, HasSubstr(std::string("Waiting for HW ready!\nWaiting for HW ready!\n") + c.line));
    EXPECT_THAT(text, HasSubstr("FW reload done"));
    // After programming, whatever the CRC: 0, 0, 0 and 1, and the reload flag cleared.
    const std::pair<std::uint32_t, std::uint8_t> words[] = {
        {kAhbPost0, 0}, {kAhbPost1, 0}, {kAhbPost2, 0}, {kAhbPost3, 1}, {kAhbReloadFlag, 0}};
    for (const auto& [addr, value] : words) {
      auto expected = addr_bytes(addr);
      expected.insert(expected.end(), {value, 0, 0, 0});
      std::vector<std::vector<std::uint8_t>> written;  // the address-only writes are reads
      for (auto& w : writes_starting(addr_bytes(addr)))
        if (w.size() > 5) written.push_back(w);
      EXPECT_EQ(written, std::vector<std::vector<std::uint8_t>>{expected}) << std::hex << addr;
    }
  }
  bus.attach(0x48, &controller);
}

// Updates whose flash is not known to be good fail after the reload, as a bad CRC does: a firmware
// that never stops keeps the controller out of safe mode, which refuses every flash command without
// failing a transfer, and an engine still busy after its 101 reads gave no CRC at all. The waits of
// each loop and its count are those of the protocol: 35 stop attempts of 10 ms, 6 safe-mode tries of
// 5 ms, 101 CRC reads of 1 ms.
TEST_F(UpdateTest, UpdatesWhoseFlashIsNotKnownGoodFail) {
  struct Case {
    const char* name;
    bool never_stops;
    int crc_busy_reads;
    bool written;       // the flash holds the image at the end
    // The simulated waits, in order: the reset's 10 ms; 10 ms for each stop attempt; 5 ms after
    // each safe-mode try that failed or 1 ms after the one that worked; 100 ms before a sector's
    // status and 100 ms after its busy answer; 1 ms after a page's busy answer; 1 ms after each busy
    // read of the CRC engine (3 of them while it works); 10 ms to release the firmware, the second reset's 10 ms and 10 ms
    // after each of the two looks at the reload flag before its marker.
    const char* waits;
  };
  const Case cases[] = {
      {"firmware never stops, CRC engine busy", true, 1000, false,
       "10*36 5*6 100 1*101 10*4"},
      {"firmware never stops", true, 0, false, "10*36 5*6 100 1*3 10*4"},
      {"CRC engine busy", false, 1000, true, "10*2 1 100*2 1*117 10*4"},
  };
  const auto image = make_image(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimOrvan fresh(&clock);
    fresh.never_stops = c.never_stops;
    fresh.crc_busy_reads = c.crc_busy_reads;
    bus.attach(0x48, &fresh);
    transcript.clear();
    const std::size_t before = out().size();
    path_ = write_file(image);
    EXPECT_EQ(run_args({"-u", path_, "-a"}), 255);
    // The CRC engine, when not busy, compares with nothing and reads good: only what is checked
    // here fails the update.
    EXPECT_TRUE(fresh.reference.empty());
    const std::string text = out().substr(before);
    EXPECT_EQ(waits(), c.waits);
    EXPECT_THAT(text, HasSubstr("\norvan_power_on_init: FW reload done\n"));
    EXPECT_THAT(text, HasSubstr("free fw data\n"));
    EXPECT_EQ(bus.open_count(), 0);
    EXPECT_TRUE(fresh.running());
    const SimOrvan untouched;
    if (c.never_stops) {
      // The request, still in place, is not sent again.
      auto request = addr_bytes(kAhbStop);
      request.insert(request.end(), {kStopRequest, 0, 0, 0});
      EXPECT_EQ(writes_starting(request).size(), 1u);
      EXPECT_EQ(count(text, "orvan_sense_off: cnt = "), 35);
      EXPECT_THAT(text, HasSubstr("orvan_sense_off: cnt = 34, data[0] = 0xA5!\n"));
      EXPECT_EQ(count(text, "orvan_sense_off: Check enter_save_mode data[0]=5\n"), 6);
      EXPECT_THAT(text, HasSubstr("orvan_sense_off: Check enter_save_mode data[0]=5\n"
                                  "orvan_sense_off: safe mode not entered!\n"));
      EXPECT_EQ(fresh.sectors_erased, 0);
      EXPECT_EQ(fresh.pages_programmed, 0);
      EXPECT_GT(fresh.spi_refused, 0);
    } else {
      EXPECT_THAT(text, Not(HasSubstr("safe mode not entered")));
      EXPECT_EQ(fresh.sectors_erased, 1);
      EXPECT_EQ(fresh.pages_programmed, 16);
    }
    EXPECT_EQ(std::equal(image.begin(), image.end(), fresh.flash.begin()), c.written);
    if (!c.written) {
      EXPECT_EQ(fresh.flash, untouched.flash);
    }
    if (c.crc_busy_reads) {
      EXPECT_EQ(count(text, "Waiting for HW ready!\n"), 101);
      EXPECT_THAT(text, HasSubstr("Waiting for HW ready!\norvan_check_CRC: no result, the CRC engine is still busy!\n"));
      EXPECT_THAT(text, Not(HasSubstr("orvan_check_CRC: data[")));
    } else {
      EXPECT_THAT(text, HasSubstr("orvan_check_CRC: data[3]=0,data[2]=0,data[1]=0,data[0]=0\n"));
    }
  }
  bus.attach(0x48, &controller);
}

TEST_F(UpdateTest, FlashThatStaysBusyFailsErasingAndProgrammingButGoesOn) {
  controller.flash_stuck = true;
  // The second sector is never erased, so the CRC tells.
  EXPECT_EQ(burn(make_image(8192), FLAG_ALL), -1);
  const std::string text = out();
  // The first sector fails and programming follows at once.
  EXPECT_EQ(count(text, "orvan_flash_sector_erase: Erase Fail\n"), 1);
  EXPECT_THAT(text, Not(HasSubstr("orvan_flash_sector_erase: END")));
  EXPECT_EQ(count(text, "orvan_flash_programming:Flash_Programming Fail\n"), 32);
  EXPECT_EQ(count(text, "orvan_wait_wip: Wait wip error!\n"), 33);
  EXPECT_EQ(count(text, "orvan_wait_wip: retry:101, bf[0]=3, bf[1]=0,bf[2]=0, bf[3]=0\n"), 33);
  EXPECT_EQ(count(text, "orvan_wait_wip: retry:1, bf[0]=3"), 33);
  EXPECT_EQ(controller.sectors_erased, 1);
  // Each of the 33 status waits sleeps its interval between its 101 reads, not after the last:
  // 100 ms for the sector (after its 100 ms before the first read), 1 ms for each page; then 3 ms
  // of the CRC engine.
  EXPECT_EQ(waits(), "10*2 1 100*101 1*3203 10*4");
}

// A stop request that the firmware replaced with another byte is sent again.
TEST_F(UpdateTest, DroppedStopRequestIsSentAgain) {
  controller.dropped_stop_requests = 1;
  const auto image = make_image(4096);
  EXPECT_EQ(burn(image, FLAG_ALL), 0) << out();
  auto request = addr_bytes(kAhbStop);
  request.insert(request.end(), {kStopRequest, 0, 0, 0});
  EXPECT_EQ(writes_starting(request).size(), 2u);
  EXPECT_THAT(out(), HasSubstr("orvan_sense_off: cnt = 0, data[0] = 0x33!\norvan_sense_off: cnt = 1, data[0] = 0x87!\n"));
  EXPECT_TRUE(std::equal(image.begin(), image.end(), controller.flash.begin()));
}

TEST_F(UpdateTest, ResetWithoutItsDonePairIsTriedSixTimes) {
  controller.reset_unconfirmed = true;
  EXPECT_EQ(burn(make_image(4096), FLAG_ALL), 0);
  // Both resets: six attempts each, every one with its key and its 10 ms.
  EXPECT_EQ(count(out(), "orvan_system_reset:Read status from IC = 0,0\n"), 12);
  EXPECT_EQ(writes_starting({kRegKey1, 0x00}).size(), 12u);
  EXPECT_TRUE(controller.running());
}

TEST_F(UpdateTest, DeviceAndCommunicationFailures) {
  bus.attach(0x48, nullptr);
  transcript.clear();
  touch::testing::SimI2cBus empty;
  SimPort no_node(empty);
  Env no_node_env{no_node, hid, clock, env.out, env.err};
  path_ = write_file(make_image(4096));
  opts.fw_path = path_.c_str();
  opts.flags = FLAG_ALL;
  EXPECT_EQ(burn_firmware(no_node_env, &ids, &opts), 1);
  EXPECT_THAT(out(), HasSubstr("scan device fail\n"));

  touch::testing::SimI2cBus silent;
  silent.add_node("/dev/i2c-13");
  SimPort silent_port(silent);
  Env silent_env{silent_port, hid, clock, env.out, env.err};
  EXPECT_EQ(burn_firmware(silent_env, &ids, &opts), 1);
  EXPECT_THAT(out(), HasSubstr("communication check fail\nfree fw data\n"));
  EXPECT_EQ(silent.open_count(), 0);

  // Only a regular file is an image; a FIFO is refused without waiting for a writer.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/nonexistent/fw.bin"), std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    opts.fw_path = path.c_str();
    const std::size_t before = out().size();
    EXPECT_EQ(burn_firmware(env, &ids, &opts), 1);
    EXPECT_EQ(out().substr(before), "open firmware fail\nload firmware fail\n");
  }
}

TEST_F(UpdateTest, ShowInfo) {
  struct Case {
    std::uint16_t flags;
    const char* text;
  };
  for (const Case& c : {Case{FLAG_PID | FLAG_FW_VER, "0007\n"}, Case{FLAG_FW_VER, "0100\n"},
                        Case{FLAG_PID | FLAG_INFO, "0007\n"},
                        Case{FLAG_INFO,
                             "PANEL_VER : 3\nFW_VER : 100\nTOUCH_VER : 21\nDISPLAY_VER : 22\nCID_VER : 100\n"
                             "Cusomer ID = CUSTOMER-A\nProject ID = PROJECT-LONG\n"}}) {
    const std::size_t before = out().size();
    opts.flags = c.flags;
    EXPECT_EQ(show_info(env, &ids, &opts), 0);
    EXPECT_EQ(out().substr(before), c.text) << c.flags;
  }
  EXPECT_EQ(bus.open_count(), 0);
}

TEST_F(UpdateTest, StatusAndRegisterCommands) {
  controller.words[kAhbStatus0] = 0x04030201;
  EXPECT_EQ(show_status(env, &opts), 0);
  EXPECT_THAT(out(), HasSubstr("0x10007F40 = 0x01, 0x02, 0x03, 0x04\n0x900000A8 = 0x05, 0x00, 0x00, 0x00\n"));

  debug_log = 1;
  opts.write_addr = 0x20000010;
  opts.write_data = 0xCAFEF00D;
  EXPECT_EQ(ahb_write_reg(env, &opts), 0);
  EXPECT_EQ(controller.words[0x20000010], 0xCAFEF00D);
  opts.read_addr = 0x20000010;
  EXPECT_EQ(ahb_read_reg(env, &opts), 0);
  EXPECT_THAT(out(), HasSubstr("Write done 20000010:CAFEF00D\nRead done 20000010:CAFEF00D\n"));

  bus.fail_transfers = 100;
  EXPECT_LT(ahb_read_reg(env, &opts), 0);
  EXPECT_THAT(out(), HasSubstr("Read failed 20000010\n"));
  EXPECT_THAT(err(), HasSubstr("set address fail\n"));
  bus.fail_transfers = 0;
  controller.refuse_reads = true;
  const std::size_t before = err().size();
  EXPECT_LT(ahb_read_reg(env, &opts), 0);
  EXPECT_EQ(err().substr(before), "read data fail\n");
  controller.refuse_reads = false;
  EXPECT_EQ(bus.open_count(), 0);

  SimPort nowhere(bus);
  Env nowhere_env{nowhere, hid, clock, env.out, env.err};
  opts.device_path = "/dev/i2c-99";
  EXPECT_EQ(ahb_read_reg(nowhere_env, &opts), kErrNoDevice);
  EXPECT_EQ(ahb_write_reg(nowhere_env, &opts), kErrNoDevice);
  EXPECT_EQ(show_status(nowhere_env, &opts), -1);
  EXPECT_EQ(show_info(nowhere_env, &ids, &opts), -1);
}

}  // namespace
}  // namespace panelwright::testing
