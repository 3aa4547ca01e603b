// The updaters of the three IC types on the simulated controller.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "controller_values.h"
#include "test_support.h"
#include "updater.h"

namespace lumetra::testing {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Holds the updater under test together with the helper and accessor it refers to. use() must come
// first, and the `ic` given to the other methods must be the one last passed to it: the pointers
// of other ICs are null or still refer to a device that has been replaced.
class UpdaterTest : public PadforgeTest {
 protected:
  void use(int ic) {
    make(ic);
    helper = std::make_unique<HidDevHelper>(*dev);
    if (ic == 0x239) {
      // The updater wants the concrete accessor type, so it is built before the pointer moves into
      // the base-typed member. Moving the pointer leaves the object where it is, and the updater's
      // reference stays valid.
      auto a = std::make_unique<Vrm610RegAccr>(*dev);
      vrm610 = std::make_unique<Vrm610Updater>(*helper, *a);
      accr = std::move(a);
    } else if (ic == 0x255) {
      auto a = std::make_unique<vrq625RegAccr>(*dev);
      vrq625 = std::make_unique<vrq625Updater>(*helper, *a);
      accr = std::move(a);
    } else {
      auto a = std::make_unique<Vrq643RegAccr>(*dev);
      vrq643 = std::make_unique<Vrq643Updater>(*helper, *a);
      accr = std::move(a);
    }
  }
  UpdaterBase& base(int ic) {
    if (ic == 0x239) return *vrm610;
    if (ic == 0x255) return *vrq625;
    return *vrq643;
  }
  bool reset(int ic, int mode) {
    if (ic == 0x239) return vrm610->reset(mode);
    if (ic == 0x255) return vrq625->reset(mode);
    return vrq643->reset(mode);
  }
  bool upgrade(int ic) {
    if (ic == 0x239) return vrm610->upgrade();
    if (ic == 0x255) return vrq625->upgrade();
    return vrq643->upgrade();
  }
  // Compares the whole image from byte offset `at`, not from a page number. An empty image always
  // matches, which lets the rows without a HID image share the same check.
  bool flashHolds(const Image& bytes, std::size_t at) const {
    return std::equal(bytes.begin(), bytes.end(), sim->flash.begin() + static_cast<long>(at));
  }

  std::unique_ptr<HidDevHelper> helper;
  std::unique_ptr<RegisterAccessor> accr;
  std::unique_ptr<Vrm610Updater> vrm610;
  std::unique_ptr<vrq625Updater> vrq625;
  std::unique_ptr<Vrq643Updater> vrq643;
};

// "register=value" pairs, decimal, as system writes to one bank.
std::vector<std::string> writes(int bank, const std::string& pairs) {
  // Input is decimal but the value comes out as two hex digits, as script() prints it: bank 6 with
  // "125=1" gives "w 6:125=01".
  std::vector<std::string> lines;
  std::istringstream in(pairs);
  std::string pair;
  while (in >> pair) {
    const auto eq = pair.find('=');
    char line[32];
    std::snprintf(line, sizeof line, "w %d:%s=%02X", bank, pair.substr(0, eq).c_str(),
                  std::stoi(pair.substr(eq + 1)));
    lines.emplace_back(line);
  }
  return lines;
}

// The entire exchange is compared, so an added, missing or reordered write fails. The simulator
// reads back 192 (0xC0) and 2 on the first attempt, hence one round of halt writes and one pair of
// reads.
TEST_F(UpdaterTest, TestModeResetOf0x239HaltsTheCpuAndSetsUpTheFlashEngine) {
  use(0x239);
  const int enable = values::kFlashEngineEnable;
  const std::string e = std::to_string(enable);
  std::vector<std::string> expected = {"w 8:104=00", "sleep 200"};
  for (auto& l : writes(6, "125=" + std::to_string(values::kCpuHold))) expected.push_back(l);
  for (auto& l : writes(0, "124=" + std::to_string(values::kCpuControlKey) + " 4=2 2=192")) expected.push_back(l);
  expected.insert(expected.end(), {"r 0:2", "r 0:4"});
  const auto engine = writes(4, "24=" + e +
      " 24=" + e + " 25=1 47=16 30=1 31=0 32=0 33=0 34=0 48=0 49=0 50=0 44=4 47=65 26=255 30=0 31=0 44=2"
      " 47=65 26=255 30=0 31=0 44=2 47=0 26=255 30=0 31=0 44=2 47=65 26=255 30=0 31=0 44=2 47=65 26=255"
      " 30=0 31=0 44=2 47=0 26=255 30=0 31=0 44=2 47=0 26=1 30=2 31=0 36=0 37=0 38=0 39=0 44=2 47=0"
      " 26=255 30=1 31=0 36=255 37=255 38=255 39=255 44=2 47=0 26=171 30=1 31=0 32=0 33=0 34=0 44=4");
  ASSERT_EQ(engine.size(), 69u);  // the enable value, then the 68 writes of the set-up
  expected.insert(expected.end(), engine.begin(), engine.end());
  EXPECT_TRUE(vrm610->reset(1));
  EXPECT_THAT(script(), ElementsAreArray(expected));
}

TEST_F(UpdaterTest, TestModeResetGivesUpWhenTheCpuDoesNotHaltInTenAttempts) {
  use(0x239);
  // 0xFF matches neither 0xC0 nor 2, so no attempt can succeed.
  sim->faults.reply_length = 3;  // every register reads 0xFF
  EXPECT_FALSE(vrm610->reset(1));
  const auto s = script();
  EXPECT_EQ(std::count(s.begin(), s.end(), "r 0:2"), 10);
  // The last event is the read-back of the tenth attempt, which proves that no flash-engine write
  // follows a CPU that is still running.
  EXPECT_EQ(s.back(), "r 0:4");
  EXPECT_EQ(out(), "Failed to disable CPU");
}

TEST_F(UpdaterTest, RegularModeResetOf0x239ChecksItsFlagsInOrder) {
  struct Case {
    std::uint8_t flags;
    bool ok;
    const char* message;
  };
  // 0x0B is 0x01 + 0x02 + 0x08, the three bits that must be set, and 0xEB shows that the upper
  // three are ignored. 0x00 and 0x13 break more than one rule: the first failing check alone is
  // reported, so 0x13 complains about 0x08 and not about 0x10.
  const Case cases[] = {
      {0x0B, true, ""},
      {0xEB, true, ""},
      {0x0A, false, "HwReady flag bit is not set.\n"},
      {0x00, false, "HwReady flag bit is not set.\n"},
      {0x09, false, "FwCodePass flag bit is not set.\n"},
      {0x03, false, "IfbCheckSumPass flag bit is not set.\n"},
      {0x13, false, "IfbCheckSumPass flag bit is not set.\n"},
      {0x1B, false, "WDog flag bit is not clear.\n"},
  };
  for (const auto& c : cases) {
    use(0x239);
    sim->set_sys(6, 16, c.flags);
    // The fixture's own stream would carry the messages of earlier cases along, so each case
    // prints to a fresh one.
    CapturedStreams s;
    dev->out = s.out();
    EXPECT_EQ(vrm610->reset(0), c.ok) << int{c.flags};
    EXPECT_EQ(s.out_text(), c.message) << int{c.flags};
  }
  // The transcript now holds the last case only. That is enough, because the flags are read once
  // at the very end and do not change the I/O before them.
  const std::string k0 = std::to_string(values::kRestartKey[0]);
  const std::string k1 = std::to_string(values::kRestartKey[1]);
  std::vector<std::string> expected = writes(4, "24=0");
  for (auto& l : writes(6, "125=1")) expected.push_back(l);
  for (auto& l : writes(1, "32=" + k0 + " 33=" + k1)) expected.push_back(l);
  expected.push_back("sleep 50");
  for (auto& l : writes(0, "124=" + std::to_string(values::kCpuControlKey) + " 0=2")) expected.push_back(l);
  expected.push_back("sleep 20");
  for (auto& l : writes(0, "4=0")) expected.push_back(l);
  expected.insert(expected.end(), {"sleep 20", "r 6:16"});
  EXPECT_THAT(script(), ElementsAreArray(expected));
}

TEST_F(UpdaterTest, LeavingFlashModeWaitsForTheReadyBitAndFailsAfter500MsAnd51SleepsOf10Ms) {
  for (int ic : {0x255, 0x274}) {
    use(ic);
    EXPECT_FALSE(reset(ic, 0));
    std::vector<std::string> sleeps;
    for (const auto& l : script()) {
      if (l.rfind("sleep", 0) == 0) sleeps.push_back(l);
    }
    // The ready bit is read once after the 500 ms and again after each of 50 sleeps, making 51
    // reads. One more sleep of 10 ms follows the last read, making 51 sleeps.
    std::vector<std::string> expected = {"sleep 500"};
    expected.insert(expected.end(), 51, "sleep 10");
    EXPECT_EQ(sleeps, expected);
    const auto s = script();
    EXPECT_EQ(std::count(s.begin(), s.end(), "r 6:112"), 51);
    // Taking the array by reference to exactly two elements makes a key of another length a
    // compile error.
    const auto pair = [](const std::uint8_t (&p)[2]) {
      char a[16], b[16];
      std::snprintf(a, sizeof a, "w 1:44=%02X", p[0]);
      std::snprintf(b, sizeof b, "w 1:45=%02X", p[1]);
      return std::vector<std::string>{a, b};
    };
    EXPECT_TRUE(containsRun(s, pair(values::kFlashModeExit)));

    use(ic);
    // With the bit already set, the first read succeeds and no polling sleep occurs. The single
    // "sleep 10" expected below therefore belongs to entering flash mode, not to leaving it.
    sim->set_sys(6, 112, 0x01);
    EXPECT_TRUE(reset(ic, 0));
    EXPECT_TRUE(reset(ic, 1));
    std::vector<std::string> expected2 = pair(values::kFlashModeExit);
    expected2.insert(expected2.end(), {"sleep 500", "r 6:112"});
    for (const auto& l : pair(values::kFlashModeEntry)) expected2.push_back(l);
    expected2.push_back("sleep 10");
    EXPECT_EQ(script(), expected2);
  }
}

TEST_F(UpdaterTest, ModeTwoFailsOnEveryIcWithoutIo) {
  for (int ic : {0x239, 0x255, 0x274}) {
    use(ic);
    EXPECT_FALSE(reset(ic, 2));
    // The clock writes to the same transcript, so this rules out sleeps as well as reports.
    EXPECT_TRUE(transcript.empty());
  }
}

TEST_F(UpdaterTest, UpgradeLeavesEachImageAtItsPages) {
  struct Case {
    int ic;
    std::size_t firmware, parameter, hid;
    std::size_t parameterAt, hidAt;
  };
  // The full-size rows fill the space between start pages exactly: 176 * 256 = 0xB000, where the
  // firmware of 0x239 ends, and 0xB000 + 0x1000 = 192 * 256 for its HID image. On the other two
  // 224 * 256 = 0xE000. The last row covers images that leave gaps and a parameter image far
  // smaller than a page.
  const Case cases[] = {
      {0x239, 0xB000, 0x1000, 0x2000, 176 * 256, 192 * 256},
      {0x255, 0xE000, 0x1000, 0, 224 * 256, 0},
      {0x274, 0xE000, 0x1000, 0, 224 * 256, 0},
      {0x274, 0x3000, 0x10, 0, 224 * 256, 0},
  };
  for (const auto& c : cases) {
    use(c.ic);
    sim->set_sys(6, 16, 0x0B);
    sim->set_sys(6, 112, 0x01);
    sim->flash.assign(sim->flash.size(), 0x00);  // a missing erase shows
    UpdaterBase& u = base(c.ic);
    // A different seed for each image makes one written in another's place visible.
    u.firmware = pattern(c.firmware, 1);
    u.parameter = pattern(c.parameter, 2);
    u.hid = pattern(c.hid, 3);
    EXPECT_TRUE(upgrade(c.ic)) << std::hex << c.ic;
    EXPECT_TRUE(flashHolds(u.firmware, 0)) << std::hex << c.ic;
    EXPECT_TRUE(flashHolds(u.parameter, c.parameterAt)) << std::hex << c.ic;
    EXPECT_TRUE(flashHolds(u.hid, c.hidAt)) << std::hex << c.ic;
  }
  // out() has gathered the text of all cases, since use() keeps the streams. Only the 0x274
  // upgrade prints both results on one line.
  EXPECT_THAT(out(), HasSubstr("writeFirmware() result: 1, writeParameter() result: 1\n"));
}

TEST_F(UpdaterTest, UpgradeOf0x274ErasesPageZeroBeforeTheParameters) {
  using Range = std::pair<std::size_t, std::size_t>;
  use(0x274);
  sim->set_sys(6, 112, 0x01);
  vrq643->firmware = pattern(0x1000, 1);
  vrq643->parameter = pattern(0x100, 2);
  EXPECT_TRUE(vrq643->upgrade());
  // Entries are byte offset and length. The first is the separate erase of page zero, then come
  // the parameters' erase and the firmware's own. Page zero is thus blank while the parameters are
  // written, although it is erased again later.
  EXPECT_EQ(sim->erases, (std::vector<Range>{{0, 4096}, {224 * 256, 4096}, {0, 4096}}));
  // It leaves the flash mode itself once the images are in.
  const auto s = script();
  // One 500 ms wait means flash mode is left once for both images, not once for each.
  EXPECT_EQ(std::count(s.begin(), s.end(), "sleep 500"), 1);
  EXPECT_EQ(s.back(), "r 6:112");

  // An erase that fails there stops the upgrade before anything is written.
  use(0x274);
  // The refused write enable hits the first erase. The ready bit need not be set in this half,
  // because the upgrade returns before it would be polled.
  sim->faults.refused_write_enables = 1;
  vrq643->firmware = pattern(0x1000, 1);
  vrq643->parameter = pattern(0x100, 2);
  EXPECT_FALSE(vrq643->upgrade());
  // The first line was printed by the successful upgrade above, as the stream outlives use(); only
  // the erase message is new.
  EXPECT_EQ(out(), "writeFirmware() result: 1, writeParameter() result: 1\nErase firmware failed.");
  EXPECT_TRUE(sim->erases.empty());
  EXPECT_TRUE(sim->programs.empty());
}

TEST_F(UpdaterTest, UpgradeOf0x255Pauses100MsBetweenFirmwareAndParameters) {
  use(0x255);
  sim->set_sys(6, 112, 0x01);
  vrq625->firmware = pattern(0x100, 1);
  vrq625->parameter = pattern(0x100, 2);
  EXPECT_TRUE(vrq625->upgrade());
  char entry[2][16];
  std::snprintf(entry[0], sizeof entry[0], "w 1:44=%02X", values::kFlashModeEntry[0]);
  std::snprintf(entry[1], sizeof entry[1], "w 1:45=%02X", values::kFlashModeEntry[1]);
  const auto s = script();
  // "r 6:112" is the end of leaving flash mode after the firmware, and the two entry writes start
  // the session for the parameters. The run therefore places the pause between two complete flash
  // sessions.
  EXPECT_TRUE(containsRun(s, {"r 6:112", "sleep 100", entry[0], entry[1]}));
  EXPECT_EQ(std::count(s.begin(), s.end(), "sleep 100"), 1);
}

TEST_F(UpdaterTest, UpgradeWithoutAnImageItNeedsTouchesNothing) {
  struct Case {
    int ic;
    std::size_t firmware, parameter, hid;
  };
  // Each row leaves out one image that its IC requires: 0x239 needs all three, 0x274 firmware and
  // parameters, 0x255 only the firmware. That is why there is no 0x255 row without parameters.
  const Case cases[] = {
      {0x239, 0xB000, 0x1000, 0},
      {0x255, 0, 0x1000, 0},
      {0x274, 0xE000, 0, 0},  // an upgrade file of 0xE000 bytes or less
      {0x274, 0, 0x1000, 0},
  };
  for (const auto& c : cases) {
    use(c.ic);
    UpdaterBase& u = base(c.ic);
    u.firmware = pattern(c.firmware);
    u.parameter = pattern(c.parameter);
    u.hid = pattern(c.hid);
    EXPECT_FALSE(upgrade(c.ic)) << std::hex << c.ic;
    // Empty even though an updater has been constructed and has called initBurst, so neither of
    // these does any I/O.
    EXPECT_TRUE(transcript.empty()) << std::hex << c.ic;
  }
}

TEST_F(UpdaterTest, AFailedPageFailsTheUpgrade) {
  // The firmware goes last on 0x239 and 0x274, so its bad first page fails the upgrade after the
  // other images were written; a bad parameter page fails it although the firmware went in.
  struct Case {
    int ic;
    int badPage;
    const char* result;
  };
  const Case cases[] = {
      {0x239, 0, "writeFirmware() result: -4"},
      {0x255, 0, "writeFirmware() result: -4"},
      {0x274, 0, "writeFirmware() result: -4"},
      {0x239, 176, "writeParameter() result: -4"},
      {0x255, 224, "writeParameter() result: -4"},
      {0x274, 224, "writeParameter() result: -4"},
  };
  for (const auto& c : cases) {
    use(c.ic);
    sim->set_sys(6, 112, 0x01);
    UpdaterBase& u = base(c.ic);
    u.firmware = pattern(0x1000);
    u.parameter = pattern(0x100);
    u.hid = pattern(0x100);
    // Set after use(), which creates a new simulator with its own faults. Pages 176 and 224 are
    // where the parameter images begin; page 0 is the first of the firmware's 16.
    sim->faults.bad_page = c.badPage;
    CapturedStreams s;
    // A fresh stream keeps a -4 printed by an earlier case from satisfying the check.
    dev->out = s.out();
    EXPECT_FALSE(upgrade(c.ic)) << std::hex << c.ic << std::dec << " " << c.badPage;
    EXPECT_THAT(s.out_text(), HasSubstr(c.result)) << std::hex << c.ic << std::dec << " " << c.badPage;
  }
}

TEST_F(UpdaterTest, CrcReportStartsTheKindAndReadsFourUserRegisters) {
  use(0x255);
  sim->set_user(0, 132, 0x78);
  sim->set_user(0, 133, 0x56);
  sim->set_user(0, 134, 0x34);
  sim->set_user(0, 135, 0x02);
  vrq625->reportCrc(3);
  // Kind 3 starts with 0x20, and its start code is the very first access.
  EXPECT_EQ(script().front(), "uw 0:130=20");
  vrq625->reportCrc(7);
  // Register 132 holds the lowest byte, so 78 56 34 02 reads as 0x02345678. The width of eight is
  // padded with a space and not a zero, hence the gap after "0x".
  EXPECT_EQ(out(), "The DEFAULT PARAM CRC content is : 0x 2345678\n"
                   "The DEFAULT FW CRC content is : 0x 2345678\n");
  const auto s = script();
  EXPECT_TRUE(containsRun(s, {"uw 0:130=02", "sleep 1", "ur 0:130", "ur 0:132", "ur 0:133", "ur 0:134", "ur 0:135"}));
}

TEST_F(UpdaterTest, CrcReportWaitsAtMostFiftyMilliseconds) {
  use(0x255);
  sim->faults.crc_busy = true;
  vrq625->reportCrc(1);
  // Simulated time moves by the sleeps alone: 50 polls of 1 ms each.
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(50));
  // The wait running out does not suppress the report; the registers are printed as they stand,
  // here zero.
  EXPECT_THAT(out(), HasSubstr("The PARAM CRC content is : 0x       0\n"));
}

TEST_F(UpdaterTest, AFrameOfTwoDriveAndOneSenseLinePrintsTwoRowsOfThreeValues) {
  for (int ic : {0x255, 0x274}) {
    use(ic);
    sim->set_sys(9, 1, 2);
    sim->set_sys(9, 2, 1);
    // Little-endian 16-bit values: FF FF is -1 and 00 80 is -32768. Two drive lines make a row of
    // 2 * 2 + 2 = 6 bytes, and one sense line makes two rows, so 12 bytes in all.
    sim->frame = {1, 0, 0xFF, 0xFF, 3, 0, 40, 0, 5, 0, 0x00, 0x80};
    SerialUpdater& u = static_cast<SerialUpdater&>(base(ic));
    // Ends the otherwise endless loop after two frames.
    u.passLimit = 2;
    CapturedStreams s;
    dev->out = s.out();
    u.dumpFrames();
    const std::string frame = "\n NumDrive=2,NumSense=1,dataSize=12\n,[ 1,-1, 3,\n40, 5,-32768,]";
    EXPECT_EQ(s.out_text(), frame + frame);
    const int b = ic == 0x255 ? 2 : 6;
    const auto lines = script();
    EXPECT_TRUE(containsRun(lines, writes(b, "14=2 15=1 8=0 9=5 10=0"))) << ic;
    // The frame's own clear of (4,28) and (4,29), then the read page's, then one burst read.
    auto read = writes(4, "28=0 29=0 28=0 29=0");
    // The burst reply is a full 256 bytes although the frame needs only 12 of them.
    read.insert(read.end(), {"r " + std::to_string(b) + ":11", "bget 256", "w " + std::to_string(b) + ":10=01"});
    EXPECT_TRUE(containsRun(lines, read)) << ic;
    // The pause lies between frames, so two frames have one; the last pass returns before it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "usleep 10"), 1);
    EXPECT_EQ(lines.front(), "uw 2:7=10");
  }
}

TEST_F(UpdaterTest, BatchReadPrintsTheBankAndEachRegister) {
  use(0x274);
  sim->set_sys(3, 1, 7);
  sim->set_user(3, 2, 9);
  vrq643->batchRead(RegSpace::kSystem, 3, 3, false);
  vrq643->batchRead(RegSpace::kUser, 3, 3, false);
  // A negative count reads nothing, yet the bank is still printed.
  vrq643->batchRead(RegSpace::kSystem, 3, -4, false);
  // The limit matters only to the looping call that follows; three passes have two pauses between
  // them.
  vrq643->passLimit = 3;
  vrq643->batchRead(RegSpace::kSystem, 3, 2, true);
  EXPECT_EQ(out(), "sysbank=3,0,7,0userbank=3,0,0,9sysbank=3sysbank=3,0,7sysbank=3,0,7sysbank=3,0,7");
  const auto s = script();
  EXPECT_EQ(std::count(s.begin(), s.end(), "usleep 100"), 2);
}

}  // namespace
}  // namespace lumetra::testing
