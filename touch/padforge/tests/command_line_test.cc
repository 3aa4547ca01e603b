// The command line: one row per way of calling the program.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "image_files.h"
#include "node_watch.h"
#include "padforge.h"
#include "test_support.h"

namespace lumetra::testing {
namespace {

using ::testing::HasSubstr;

// The tool prints this line first even when no node path is given, so exact output checks prepend
// it and the rows below list only what follows.
constexpr const char* kBanner = "Lumetra Touchpad Utility (v0.0.6)\n";

// One row of the table. The rows are initialised by position, so a new field belongs at the end
// with a default, as err has, or every row must change.
struct CommandCase {
  const char* name;
  // The type the simulator is built with. The printed type can differ: a register reply cut to two
  // bytes makes a 0x255 read as ffff.
  int ic;
  std::vector<std::string> words;  // after the program name
  // Runs after the test has set its common registers, so a row can override them or add a fault.
  std::function<void(SimController&, const std::string& dir)> setup;
  // May hold $DIR, which the test replaces by the temporary directory before comparing.
  std::string out;     // after the banner
  // The rows expect 0 when no node was opened and 1 once one was; the test takes 1 as the sign
  // that a close must be found in the transcript.
  int status;
  // Compared as a whole and in order, so an empty list demands that no register was written.
  std::vector<std::string> writes;  // the register writes sent, as script lines
  // Rows that leave this out demand an empty error stream.
  std::string err = "";
};

// Stands in for a row without setup. The test calls setup unconditionally, and an empty
// std::function would throw there.
void none(SimController&, const std::string&) {}

// Runs the tool on a simulated controller and picks the register writes out of the recorded
// traffic. The table test and the single tests below share it, and UpTest builds on it.
class CommandLineTest : public PadforgeTest, public ::testing::WithParamInterface<CommandCase> {
 protected:
  // Tests of commands that loop until stopped pass a limit, since those would otherwise not come
  // to an end.
  RunResult run(const std::vector<std::string>& args, int passLimit = 0) { return runTool(args, passLimit); }
  std::vector<std::string> registerWrites() const {
    std::vector<std::string> w;
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // Lines of other kinds are dropped and the order of the writes is kept.
    for (const auto& l : script()) {
      if (l.rfind("w ", 0) == 0 || l.rfind("uw ", 0) == 0) w.push_back(l);
    }
    return w;
  }
};

// Builds the controller, gives it recognisable register values, applies the row's setup, runs the
// words and compares output, exit status, register writes and error text.
TEST_P(CommandLineTest, PrintsSendsAndEndsSo) {
  const CommandCase& c = GetParam();
  make(c.ic);
  // The two flag registers a reset looks at: (6,16) holds the flags of a good start and (6,112)
  // the ready bit. Rows that reset the controller need them to get through.
  sim->set_sys(6, 16, 0x0B);
  sim->set_sys(6, 112, 0x01);
  // The two register files hold different versions, so the printed number tells which one was
  // read: 0x255 prints 1234 from the user file, 0x239 prints 5678 from the system file.
  sim->set_user(0, 179, 0x12);
  sim->set_user(0, 178, 0x34);
  sim->set_sys(0, 24, 0x56);
  sim->set_sys(0, 22, 0x78);
  // One value seen in two formats: a single read prints 0x21 as 0021, while a batch of 8 from bank
  // 1 covers addresses 0 to 7 and ends in decimal 33.
  sim->set_sys(1, 7, 0x21);
  c.setup(*sim, dir);
  // Replaces only the first $DIR, which is enough for a word that is a single path.
  const auto expandWord = [&](std::string w) {
    const auto at = w.find("$DIR");
    if (at != std::string::npos) w.replace(at, 4, dir);
    return w;
  };
  std::vector<std::string> words;
  for (const auto& w : c.words) words.push_back(expandWord(w));
  // Replaces every $DIR, since an expected text can name the directory more than once. The search
  // restarts from the beginning each time, so it ends only if the directory's own name does not
  // contain $DIR.
  const auto expand = [&](std::string text) {
    for (auto at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR")) text.replace(at, 4, dir);
    return text;
  };
  const RunResult r = run(words);
  EXPECT_EQ(r.out, kBanner + expand(c.out));
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(registerWrites(), c.writes);
  // The error text is expanded too, because a failed file open names the full path there.
  EXPECT_EQ(r.err, expand(c.err));
  // A run that opened the node closes it last.
  if (r.status == 1) {
    // Must be an ASSERT: calling back() on an empty transcript would be undefined.
    ASSERT_FALSE(transcript.empty());
    EXPECT_EQ(transcript.back().kind, touch::testing::Event::Kind::kClose);
  }
}

// Builds the string from iterators, so zero bytes inside an image are kept rather than ending it.
std::string bytesOf(const std::vector<std::uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Reading the IC type takes feature reports 0 to 3, two register reads of a set and a get each.
// Thus fail_call = 5 hits the get of the first command's read, and vanish_after = 4 hits its set.
// Numbers are cut to 8 bits for the controller but printed in full: 257 and 263 address (1,7) and
// print as 101 and 107, 300 is written as 2C and printed as 12c, and batch bank 300 reads bank 44.
const CommandCase kCommandCases[] = {
    {"NoNodePath", 0x255, {}, none, "Please input HIDRAW path.\n", 0, {}},
    {"NodeThatDoesNotOpen", 0x255, {"/dev/none"}, none, "Failed to open hidraw interface.\n", 0, {},
     "Unable to open device: No such file or directory\n"},
    {"OnlyANodePath", 0x255, {"sim-node"}, none, "IC Type: 0255\n", 1, {}},
    {"UnknownWordsAreSkipped", 0x239, {"sim-node", "foo", "get_fwver"}, none,
     "IC Type: 0239\nFirmware Version: 5678\n", 1, {}},
    {"TwoRegisterReadsBothRun", 0x255, {"sim-node", "read_sys_bank", "1", "7", "read_user_bank", "0", "179"}, none,
     "IC Type: 0255\nsys bank= 01, addr= 07, vaule 0021\nuser bank= 00, addr= b3, vaule 12\n", 1, {}},
    {"AStoppingCommandEndsTheSequence", 0x255, {"sim-node", "get_fwver", "read_sys_bank", "1", "7"}, none,
     "IC Type: 0255\nFirmware Version: 1234\n", 1, {}},
    {"NumbersAreCutToEightBitsButPrintedAsTyped", 0x274, {"sim-node", "read_sys_bank", "257", "263"}, none,
     "IC Type: 0274\nsys bank= 101, addr= 107, vaule 0021\n", 1, {}},
    {"AFailedReadPrintsFF", 0x255, {"sim-node", "read_user_bank", "0", "179"},
     [](SimController& s, const std::string&) { s.faults.fail_call = 5; },
     "IC Type: 0255\nuser bank= 00, addr= b3, vaule ff\n", 1, {}, "Failed to HIDIOCGFEATURE: Input/output error\n"},
    {"AVanishedNodeEndsTheRunWithItsFirstFailure", 0x255, {"sim-node", "read_user_bank", "0", "179", "get_fwver"},
     [](SimController& s, const std::string&) { s.faults.vanish_after = 4; }, "IC Type: 0255\n", 1, {},
     "Failed to HIDIOCSFEATURE.: No such device\n"},
    {"WriteOn0x239IsNotSupportedButStillPrinted", 0x239, {"sim-node", "write_sys_bank", "3", "4", "5"}, none,
     "IC Type: 0239\n=== 0239 doesn't support this command===\nwrite sys bank= 03, addr= 04, vaule 0005\n", 1, {}},
    {"WritesOn0x255", 0x255, {"sim-node", "write_sys_bank", "3", "4", "5", "write_user_bank", "1", "2", "300"}, none,
     "IC Type: 0255\nwrite sys bank= 03, addr= 04, vaule 0005\nwrite user bank= 01, addr= 02, vaule 12c\n", 1,
     {"w 3:4=05", "uw 1:2=2C"}},
    {"MissingNumbersStopWithALineOfOurOwn", 0x255, {"sim-node", "read_sys_bank", "1"}, none,
     "IC Type: 0255\nPlease provide the 2 numbers of read_sys_bank.\n", 1, {}},
    {"UnknownIcType", 0x1234, {"sim-node", "read_sys_bank", "1", "2", "get_pid"}, none,
     "IC Type: 1234\n=== Not support 1234 ===\n=== Not support 1234 ===\n", 1, {}},
    {"UnreadableIcTypeIsFFFF", 0x255, {"sim-node", "get_fwver"},
     [](SimController& s, const std::string&) { s.faults.reply_length = 2; },
     "IC Type: ffff\n=== Not support ffff ===\n", 1, {}},
    {"ShowRdOnAnUnknownIcType", 0x0101, {"sim-node", "show_rd", "get_pid"},
     [](SimController& s, const std::string&) { s.descriptor = {0x05, 0x01, 0xC0}; },
     "IC Type: 0101\n"
     "Type: Global Tag:          GLOBAL_TAG_USAGE_PAGE   ==> 05 01 \n"
     "Type:   Main Tag:        MAIN_TAG_END_COLLECTION   ==> c0 \n",
     1, {}},
    {"ShowRdAfterAFailedFetchPrintsNothingMore", 0x255, {"sim-node", "show_rd"},
     [](SimController& s, const std::string&) { s.faults.fail_descriptor = true; }, "IC Type: 0255\n", 1, {},
     "HIDIOCGRDESC: Input/output error\n"},
    {"ProductIdOfAFailedQueryIsMinusOne", 0x274, {"sim-node", "get_pid"},
     [](SimController& s, const std::string&) { s.faults.fail_raw_info = true; }, "IC Type: 0274\nPID: ffffffff\n",
     1, {}, "HIDIOCGRAWINFO failed: Input/output error\n"},
    {"ProductId", 0x274, {"sim-node", "get_pid"}, none, "IC Type: 0274\nPID: 7e7e\n", 1, {}},
    {"CrcKindSevenIsFw", 0x255, {"sim-node", "get_crc", "7", "get_crc", "3", "get_fwver"}, none,
     "IC Type: 0255\nThe FW CRC content is : 0x       0\nThe DEFAULT PARAM CRC content is : 0x       0\n"
     "Firmware Version: 1234\n",
     1, {"uw 0:130=02", "uw 0:130=20"}},
    {"CrcKindsOneAndTwo", 0x255, {"sim-node", "get_crc", "1", "get_crc", "2"}, none,
     "IC Type: 0255\nThe PARAM CRC content is : 0x       0\nThe DEFAULT FW CRC content is : 0x       0\n", 1,
     {"uw 0:130=08", "uw 0:130=10"}},
    {"CrcIsSilentOn0x239", 0x239, {"sim-node", "get_crc", "1", "get_fwver"}, none,
     "IC Type: 0239\nFirmware Version: 5678\n", 1, {}},
    {"CrcOnAnUnknownIcContinues", 0x0300, {"sim-node", "get_crc", "1", "get_pid"}, none,
     "IC Type: 0300\n=== Not support 0300 ===\n=== Not support 0300 ===\n", 1, {}},
    {"CrcWithoutKind", 0x255, {"sim-node", "get_crc"}, none,
     "IC Type: 0255\nPlease provide which crc parameter you want.\n", 1, {}},
    {"HidUpdateOn0x255IsNotSupported", 0x255, {"sim-node", "update_hid", "x.txt"}, none,
     "IC Type: 0255\n=== Not support 0255 ===\n", 1, {}},
    {"FrameOn0x239", 0x239, {"sim-node", "get_frame", "get_pid"}, none,
     "IC Type: 0239\n=== 0239 doesn't support this command===\nGet frame data\n", 1, {}},
    {"FrameOnAnUnknownIc", 0x0300, {"sim-node", "get_frame"}, none,
     "IC Type: 0300\n=== Not support 0300 ===\nGet frame data\n", 1, {}},
    {"BatchOn0x239", 0x239, {"sim-node", "read_sys_bank_batch", "1", "2", "0", "get_fwver"}, none,
     "IC Type: 0239\n=== 0239 doesn't support this command===\nFirmware Version: 5678\n", 1, {}},
    {"BatchWithoutLoopContinues", 0x255, {"sim-node", "read_sys_bank_batch", "1", "8", "0", "get_fwver"}, none,
     "IC Type: 0255\nsysbank=1,0,0,0,0,0,0,0,33Firmware Version: 1234\n", 1, {}},
    {"BatchPrintsTheBankAsTypedAndReadsItCutToEightBits", 0x255, {"sim-node", "read_sys_bank_batch", "300", "2", "0"},
     [](SimController& s, const std::string&) { s.set_sys(44, 1, 7); }, "IC Type: 0255\nsysbank=300,0,7", 1, {}},
    {"NegativeBatchCountReadsNothing", 0x255, {"sim-node", "read_user_bank_batch", "1", "-3", "0"}, none,
     "IC Type: 0255\nuserbank=1", 1, {}},
    {"UpWithoutPath", 0x255, {"sim-node", "up"}, none, "IC Type: 0255\nPlease provide firmware file path.\n", 1, {}},
    {"UpOnAnUnknownIc", 0x0300, {"sim-node", "up", "x.bin"}, none,
     "IC Type: 0300\n=== Start upgrade ===\n=== Not support 0300 ===\n", 1, {}},
    {"UpWithAnUnreadableFile", 0x239, {"sim-node", "up", "$DIR/none.bin", "get_fwver"}, none,
     "IC Type: 0239\n=== Start upgrade ===\nUpgrade file path: $DIR/none.bin\nFile size too small. (-1)\n"
     "Read upgrade file, res = 0\n\tFailed to read upgrade file.\n",
     1, {}},
    {"FirmwareUpdateFromAMissingFileWritesNothing", 0x239, {"sim-node", "update_fw", "$DIR/none.bin"}, none,
     "IC Type: 0239\nBinary path: $DIR/none.bin\nRead firmware file, res = 0\n", 1,
     {"w 4:24=00", "w 6:125=01", "w 1:32=55", "w 1:33=AA", "w 0:124=AA", "w 0:0=02", "w 0:4=00"},
     "$DIR/none.bin: No such file or directory\n"},
    {"HidUpdateFromADirectoryWritesNothing", 0x239, {"sim-node", "update_hid", "$DIR"}, none,
     "IC Type: 0239\nHID Descriptor file path: $DIR\nRead firmware file, res = 0\n", 1, {},
     "$DIR: Is a directory\n"},
    {"ParameterUpdateFromADirectoryWritesNothing", 0x239, {"sim-node", "update_param", "$DIR"}, none,
     "IC Type: 0239\nParameter file path: $DIR\nRead parameter file, res = 0\n", 1, {},
     "$DIR: Is a directory\n"},
    {"ResetsWithTheirLines", 0x255, {"sim-node", "reset_hw", "reset_re"}, none,
     "IC Type: 0255\n=== Reset to HW Test Mode + ===\n", 1, {"w 1:44=A5", "w 1:45=01"}},
    {"ResetToRegularMode", 0x255, {"sim-node", "reset_re", "get_fwver"}, none,
     "IC Type: 0255\n=== Reset to Regular Mode + ===\n", 1, {"w 1:44=A5", "w 1:45=00"}},
    {"BatchOnAnUnknownIc", 0x0300, {"sim-node", "read_sys_bank_batch", "1", "2", "0", "read_sys_bank", "0", "120"}, none,
     "IC Type: 0300\n=== Not support 0300 ===\n=== Not support 0300 ===\n", 1, {}},
    {"ParameterUpdateOn0x274IsNotSupported", 0x274, {"sim-node", "update_param", "p.txt"}, none,
     "IC Type: 0274\n=== Not support 0274 ===\n", 1, {}},
    {"FirmwareUpdateWithoutPath", 0x239, {"sim-node", "update_fw"}, none,
     "IC Type: 0239\nPlease provide firmware path.\n", 1, {}},
    {"HidUpdateWithoutPath", 0x239, {"sim-node", "update_hid"}, none,
     "IC Type: 0239\nPlease provide hid descriptor file path.\n", 1, {}},
    {"ParameterUpdateWithoutPath", 0x239, {"sim-node", "update_param"}, none,
     "IC Type: 0239\nPlease provide parameter file path.\n", 1, {}},
};

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Words, CommandLineTest, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs the up command inside the temporary directory, so a test can pass a bare file name, and
// starts from a flash that shows a missing erase.
class UpTest : public CommandLineTest {
 protected:
  void SetUp() override {
    CommandLineTest::SetUp();
    // The old directory has to be saved before the change, as TearDown returns to it.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  void TearDown() override {
    // The working directory belongs to the whole process; without this, later tests would start in
    // this test's directory.
    std::filesystem::current_path(old_cwd_);
    CommandLineTest::TearDown();
  }
  // Makes a controller that passes its resets. Tests that want a reset to fail must change the
  // flags after this call, since it sets them.
  void ready(int ic) {
    make(ic);
    sim->set_sys(6, 16, 0x0B);
    sim->set_sys(6, 112, 0x01);
    // Programming ANDs new bytes into the flash, so over 0x00 a page that was not erased first
    // stays 0x00 and the later comparison fails. A flash of 0xFF would hide the missing erase.
    sim->flash.assign(sim->flash.size(), 0x00);
  }
  // The caller must keep at plus the number of bytes within the 61440-byte flash, as std::equal
  // checks only the end of the first range.
  bool flashHolds(const std::vector<std::uint8_t>& bytes, std::size_t at) const {
    return std::equal(bytes.begin(), bytes.end(), sim->flash.begin() + static_cast<long>(at));
  }

 private:
  std::filesystem::path old_cwd_;
};

// Pins both how the file is split over the flash and that the word after up is consumed as its
// path, whatever it says.
TEST_F(UpTest, UpgradeOf0x274WritesTheFileAndGoesOnAfterItsPath) {
  ready(0x274);
  // 57344 bytes of firmware followed by 2048 of parameters, 59392 in all.
  const auto bytes = pattern(0xE000 + 0x800, 5);
  // A file named like a command is still only the path.
  file("get_fwver", bytesOf(bytes));
  // Had the path been taken as a command too, a firmware version line would appear. The final read
  // shows that the words after the path still run; 74 is the low byte of 0x274.
  const RunResult r = run({"sim-node", "up", "get_fwver", "read_sys_bank", "0", "120"});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "IC Type: 0274\n"
                       "=== Start upgrade ===\n"
                       "Upgrade file path: get_fwver\n"
                       "Read upgrade file, res = 1\n"
                       "=== Reset to HW Mode ===\n"
                       "writeFirmware() result: 1, writeParameter() result: 1\n"
                       "=== Reset to Regular Mode ===\n"
                       "sys bank= 00, addr= 78, vaule 0074\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(flashHolds(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 0xE000), 0));
  // 224 * 256 is 0xE000, so the parameter part lies directly behind the firmware, at the same
  // offset as in the file.
  EXPECT_TRUE(flashHolds(std::vector<std::uint8_t>(bytes.begin() + 0xE000, bytes.end()), 224 * 256));
}

// After a successful upgrade of this type the tool adds a report, and the exact output fixes its
// lines and their order.
TEST_F(UpTest, UpgradeOf0x255ReportsCrcsAndVersionsAfterwards) {
  ready(0x255);
  // The two version lines at the end come from these registers. Different values show that they
  // are not swapped.
  sim->set_user(0, 127, 9);
  sim->set_user(0, 126, 4);
  // 0xF000 is 61440 bytes, the entire flash, so the one comparison at the end covers firmware and
  // parameters alike. The checksums print as 0 because the result registers were never written.
  const auto bytes = pattern(0xF000, 6);
  const RunResult r = run({"sim-node", "up", file("fw.bin", bytesOf(bytes))});
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "IC Type: 0255\n"
                       "=== Start upgrade ===\n"
                       "Upgrade file path: " + dir + "/fw.bin\n"
                       "Read upgrade file, res = 1\n"
                       "=== Reset to HW Mode ===\n"
                       "writeFirmware() result: 1\n"
                       "writeParameter() result: 1\n"
                       "=== Reset to Regular Mode ===\n"
                       "=== The related information reports after bin file updated===\n"
                       "The FW CRC content is : 0x       0\n"
                       "The PARAM CRC content is : 0x       0\n"
                       "The DEFAULT FW CRC content is : 0x       0\n"
                       "The DEFAULT PARAM CRC content is : 0x       0\n"
                       "The firmware version is 9\n"
                       "The parameter version is 4\n");
  EXPECT_TRUE(flashHolds(bytes, 0));
}

// A failed write must not leave the controller in its flashing state: the reset into regular mode
// still runs, and so do the words that follow.
TEST_F(UpTest, AFailedUpgradeIsReportedAndStillResetsIntoRegularMode) {
  ready(0x239);
  sim->faults.status_set = 0x04;  // every program access overflows
  const RunResult r = run({"sim-node", "up", file("fw.bin", bytesOf(pattern(0xE000))), "get_fwver"});
  // The version is 0000 because ready() sets no version registers; the line being there at all
  // proves that get_fwver ran.
  EXPECT_THAT(r.out, HasSubstr("\tFailed to upgrade.\n=== Reset to Regular Mode ===\nFirmware Version: 0000\n"));
  EXPECT_EQ(r.status, 1);
}

// The parameter block starts at 176 * 256 and the HID descriptor at 192 * 256, both inside the
// 0xE000 bytes of the file, so one comparison from 0 covers all three images. The output check
// pins their order, firmware last.
TEST_F(UpTest, UpgradeOf0x239LeavesAllThreeImagesInTheFlash) {
  ready(0x239);
  const auto bytes = pattern(0xE000, 8);
  const RunResult r = run({"sim-node", "up", file("fw.bin", bytesOf(bytes))});
  EXPECT_TRUE(flashHolds(bytes, 0));
  EXPECT_THAT(r.out, HasSubstr("writeParameter() result: 1\nwriteHidDesc() result: 1\nwriteFirmware() result: 1\n"
                               "=== Reset to Regular Mode ===\n"));
}

TEST_F(UpTest, ACpuThatDoesNotHaltStopsBeforeTheFlashIsTouched) {
  ready(0x239);
  // The halt value never reads back from (0,2), so the tool has to give up before its first erase.
  sim->faults.cpu_runs = true;
  const RunResult r = run({"sim-node", "up", file("fw.bin", bytesOf(pattern(0xE000))), "get_fwver"});
  // The exact text also shows what is absent: no reset into regular mode and no version line, as
  // this failure ends the run.
  EXPECT_EQ(r.out, std::string(kBanner) +
                       "IC Type: 0239\n"
                       "=== Start upgrade ===\n"
                       "Upgrade file path: " + dir + "/fw.bin\n"
                       "Read upgrade file, res = 1\n"
                       "=== Reset to HW Mode ===\n"
                       "Failed to disable CPU\tReset failed.\n");
  EXPECT_EQ(r.status, 1);
  // Both lists are needed: an erase alone would already have destroyed the old contents.
  EXPECT_TRUE(sim->erases.empty());
  EXPECT_TRUE(sim->programs.empty());
}

TEST_F(UpTest, AFailedFinalResetStops) {
  ready(0x274);
  // Clears the ready bit that ready() has just set, so the writes succeed and only the wait after
  // the final reset fails.
  sim->set_sys(6, 112, 0);
  const RunResult r = run({"sim-node", "up", file("fw.bin", bytesOf(pattern(0x200))), "get_fwver"});
  EXPECT_THAT(r.out, HasSubstr("=== Reset to Regular Mode ===\n\tReset failed.\n"));
  // Unlike a failed write, a failed final reset ends the sequence, and get_fwver is not run.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Firmware Version")));
}

// Runs the three partial updates one after another on the same controller, so each starts from the
// flash the previous one left.
TEST_F(CommandLineTest, FirmwareHidAndParameterUpdatesOf0x239) {
  make(0x239);
  sim->set_sys(6, 16, 0x0B);
  // Zeroed for the same reason as in UpTest::ready(), which this fixture does not have.
  sim->flash.assign(sim->flash.size(), 0x00);
  const auto fw = pattern(0x3000, 1);
  RunResult r = run({"sim-node", "update_fw", file("fw.bin", bytesOf(fw))});
  EXPECT_EQ(r.out, std::string(kBanner) + "IC Type: 0239\nBinary path: " + dir +
                       "/fw.bin\nRead firmware file, res = 1\nwriteFirmware() result: 1\n");
  EXPECT_TRUE(std::equal(fw.begin(), fw.end(), sim->flash.begin()));

  // Two lines of text become two bytes. They follow a 16-byte header in sector 192 whose first
  // byte is their count, hence 2 at offset 0 and 5 at offset 16.
  r = run({"sim-node", "update_hid", file("hid.txt", "0x05\n0x01\n")});
  EXPECT_THAT(r.out, HasSubstr("Read firmware file, res = 1\nwriteHidDesc() result: 1\n"));
  EXPECT_EQ(sim->flash[192 * 256], 2);  // the header's length
  EXPECT_EQ(sim->flash[192 * 256 + 16], 5);

  // The value 7 goes to index 3 of the parameter data, which starts behind the 16-byte header in
  // sector 176, so it is found at 16 + 3.
  r = run({"sim-node", "update_param", file("p.txt", "0, 3, 7\n")});
  EXPECT_THAT(r.out, HasSubstr("Read parameter file, res = 1\nwriteParameter() result: 1\n"));
  EXPECT_EQ(sim->flash[176 * 256 + 16 + 3], 7);

  // The third number is missing, so reading the file fails and the tool must stop before any
  // write, which the absent result line shows.
  r = run({"sim-node", "update_param", file("bad.txt", "0, 3,\n")});
  EXPECT_THAT(r.out, HasSubstr("Read parameter file, res = 0\n"));
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("writeParameter()")));
}

TEST_F(CommandLineTest, FirmwareUpdateOf0x274ErasesFirst) {
  make(0x274);
  sim->set_sys(6, 112, 0x01);
  sim->flash.assign(sim->flash.size(), 0x00);
  // 0x1100 is 4352 bytes, or 17 pages of 256, so more than one page has to be erased and
  // programmed.
  const auto fw = pattern(0x1100, 4);
  const RunResult r = run({"sim-node", "update_fw", file("fw.bin", bytesOf(fw))});
  EXPECT_EQ(r.out, std::string(kBanner) + "IC Type: 0274\nBinary path: " + dir +
                       "/fw.bin\nRead firmware file, res = 1\nwriteFirmware() result: 1\n");
  EXPECT_TRUE(std::equal(fw.begin(), fw.end(), sim->flash.begin()));
}

// Uses 5 and -1 to show that the loop value is a plain switch and not a count.
TEST_F(CommandLineTest, BatchReadLoopsForAnyLoopValueButZero) {
  make(0x255);
  sim->set_sys(6, 16, 0x0B);
  sim->set_user(1, 1, 9);
  // With a limit of 2 each batch prints twice, and the second command still gets its turn after
  // the first loop was stopped.
  const RunResult r = run({"sim-node", "read_user_bank_batch", "1", "2", "5", "read_sys_bank_batch", "1", "1", "-1"}, 2);
  EXPECT_EQ(r.out, std::string(kBanner) + "IC Type: 0255\nuserbank=1,0,9userbank=1,0,9sysbank=1,0sysbank=1,0");
}

// The expected text ends after the third frame: get_pid prints nothing, so a stopped frame dump
// ends the run, unlike a stopped batch loop.
TEST_F(CommandLineTest, FrameDumpRunsUntilStopped) {
  make(0x274);
  sim->set_sys(9, 1, 2);
  sim->set_sys(9, 2, 1);
  // The 12 bytes are six two-byte values, printed as two rows of three.
  sim->frame.assign(12, 0);
  const RunResult r = run({"sim-node", "get_frame", "get_pid"}, 3);
  const std::string frame = "\n NumDrive=2,NumSense=1,dataSize=12\n,[ 0, 0, 0,\n 0, 0, 0,]";
  EXPECT_EQ(r.out, std::string(kBanner) + "IC Type: 0274\n" + frame + frame + frame);
}

// A node that goes away under a loop that would run until stopped: the run ends with the node. Its
// failure that showed it gone is the one line printed (a node that no longer answers, with EIO: its
// few failures in a row), and nothing is sent or waited for after it.
struct VanishCase {
  const char* name;
  int ic;
  std::vector<std::string> words;
  long after;  // feature reports that still reach the node
  // The errno decides how soon the run ends: one that means the node is gone ends it at once,
  // while EIO does so only after several failures in a row.
  int error;
  long failures;  // reports tried, and lines printed, once the node is gone
};

// googletest finds this by argument-dependent lookup and shows the row's name in a failure message
// instead of the raw bytes of the struct.
void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.name; }

class VanishTest : public PadforgeTest, public ::testing::WithParamInterface<VanishCase> {};

// Lets the node disappear in the middle of an endless loop, then checks that the tool stops by
// itself, tries nothing further and still closes the node.
TEST_P(VanishTest, EndsWithTheNodeInOneLine) {
  const VanishCase& c = GetParam();
  make(c.ic);
  sim->set_sys(9, 1, 3);
  sim->set_sys(9, 2, 2);
  sim->frame.assign(24, 0x11);
  // Without the shared clock the simulator could not record when the node vanished, and the time
  // comparison below would mean nothing.
  sim->clock = &clock;
  sim->faults.vanish_after = c.after;
  sim->faults.vanish_errno = c.error;
  // The limit is only a backstop. A loop that ignored the loss would go on failing up to it, and
  // the failure counts below would be far too high.
  const RunResult r = runTool(c.words, 1000);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(sim->vanished_calls(), c.failures);
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.failures) << r.err;
  EXPECT_THAT(r.err, HasSubstr(std::strerror(c.error)));
  // Time is taken at the first failure, so equality means that the tool slept neither between the
  // failures nor after the last.
  EXPECT_EQ(sim->now_ms(), sim->vanished_at_ms());
  ASSERT_FALSE(transcript.empty());
  EXPECT_EQ(transcript.back().kind, touch::testing::Event::Kind::kClose);
}

// Each count is above the four reports spent on the IC type, so the controller has been recognised
// before it goes. The first three errors end the run at one failure; the EIO row needs NodeWatch's
// full number in a row.
const VanishCase kVanishCases[] = {
    {"FrameDumpOfARemovedNode", 0x274, {"sim-node", "get_frame"}, 61, ENODEV, 1},
    {"BatchLoopOfANodeWhoseServerEnded", 0x255, {"sim-node", "read_user_bank_batch", "1", "8", "1"}, 40, ENOTCONN, 1},
    {"BatchLoopOfANodeWhoseReplyWasCutOff", 0x255, {"sim-node", "read_sys_bank_batch", "1", "8", "1"}, 41,
     ECONNABORTED, 1},
    {"FrameDumpOfANodeThatNoLongerAnswers", 0x255, {"sim-node", "get_frame"}, 75, EIO,
     touch::NodeWatch::kFailuresInARow},
};

INSTANTIATE_TEST_SUITE_P(Loops, VanishTest, ::testing::ValuesIn(kVanishCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A node that has never answered is no node gone: a register read that fails yields 0xFF, so its
// IC type reads as ffff, which no command supports. Every command word but show_rd then prints its
// "Not support" line, and the run ends with the command line: for the simulated node that fails every
// report (EIO, or ENOTTY) and for an empty regular file, whose ioctls fail with ENOTTY.
struct NeverAnsweredCase {
  const char* name;
  std::vector<std::string> words;  // after the node path
  // NS stands for one "Not support" line, so the number of NS shows how many commands ran.
  std::string out;                 // after the IC-type line
};

void PrintTo(const NeverAnsweredCase& c, std::ostream* os) { *os << c.name; }

class NeverAnsweredTest : public PadforgeTest, public ::testing::WithParamInterface<NeverAnsweredCase> {};

// Checks the same words against two kinds of node: a simulated one that fails every feature
// report, and a real empty file opened through the Linux implementation.
TEST_P(NeverAnsweredTest, ReadsIcTypeFfffAndSupportsNoCommand) {
  const NeverAnsweredCase& c = GetParam();
  const std::string notSupported = "=== Not support ffff ===\n";
  std::string expected = c.out;
  // Ends because the inserted line does not itself contain NS in capitals. Other expected text in
  // a row must avoid those two letters.
  for (auto at = expected.find("NS"); at != std::string::npos; at = expected.find("NS")) {
    expected.replace(at, 2, notSupported);
  }
  // The type is read from two registers, and each read still tries its get after the set has
  // failed, which gives four lines. They match the four failed calls counted below.
  const auto icTypeErrors = [](int error) {
    const std::string text = std::strerror(error);
    std::string lines;
    for (int i = 0; i < 2; ++i) lines += "Failed to HIDIOCSFEATURE.: " + text + "\nFailed to HIDIOCGFEATURE: " + text + "\n";
    return lines;
  };
  for (const int error : {EIO, ENOTTY}) {
    // A fresh controller for each error, so that the counters start from zero.
    make(0x255);
    sim->faults.vanish_after = 0;
    sim->faults.vanish_errno = error;
    std::vector<std::string> args = {"sim-node"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const RunResult r = runTool(args);
    EXPECT_EQ(r.out, std::string(kBanner) + "IC Type: ffff\n" + expected) << std::strerror(error);
    EXPECT_EQ(r.err, icTypeErrors(error)) << std::strerror(error);
    EXPECT_EQ(r.status, 1);
    // The IC type's two register reads, and nothing after them.
    EXPECT_EQ(sim->vanished_calls(), 4) << std::strerror(error);
    EXPECT_FALSE(sim->is_open());
  }

  const std::string empty = file("empty-node", "");
  // Owns the text that argv points into. It must not grow or be changed once the pointers have
  // been taken.
  std::vector<std::string> owned = {"padforge", empty};
  owned.insert(owned.end(), c.words.begin(), c.words.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  // C programs expect a null pointer behind the last argument; argc, taken from owned, does not
  // count it.
  argv.push_back(nullptr);
  touch::LinuxHidrawIo io;
  CapturedStreams streams;
  const RunResult r = streams.finish(lumetra::run(static_cast<int>(owned.size()), argv.data(), io, clock,
                                                  streams.out(), streams.err()));
  EXPECT_EQ(r.out, std::string(kBanner) + "IC Type: ffff\n" + expected) << "empty regular file";
  // The simulator still answers descriptor queries while its feature reports fail, but a regular
  // file rejects that ioctl as well, so show_rd gets one more error line here.
  const bool showRd = c.words.front() == "show_rd";
  EXPECT_EQ(r.err, icTypeErrors(ENOTTY) + (showRd ? "HIDIOCGRDESCSIZE: " + std::string(std::strerror(ENOTTY)) + "\n" : ""))
      << "empty regular file";
  EXPECT_EQ(r.status, 1);
  std::error_code ec;
  // Nothing may have been written to the file. With an error code, file_size returns a huge value
  // instead of throwing if the file is gone, so the comparison fails in that case too.
  EXPECT_EQ(std::filesystem::file_size(empty, ec), 0u);
}

// Read, write, CRC and batch commands let the next word run, so two of them give two lines;
// get_fwver ends the run, so get_pid after it adds none. The loop value 1 does not loop on an
// unsupported type, and the update rows stop before the missing fw.bin would be noticed.
const NeverAnsweredCase kNeverAnsweredCases[] = {
    {"ProductId", {"get_pid"}, "NS"},
    {"FirmwareVersion", {"get_fwver", "get_pid"}, "NS"},
    {"ResetIntoFlashMode", {"reset_hw"}, "NS"},
    {"ResetIntoRegularMode", {"reset_re"}, "NS"},
    {"FrameDump", {"get_frame"}, "NSGet frame data\n"},
    {"RegisterReadsContinue", {"read_sys_bank", "1", "2", "read_user_bank", "0", "179", "get_crc", "1", "get_fwver"},
     "NSNSNSNS"},
    {"WritesArePrintedAsTyped", {"write_sys_bank", "3", "4", "5", "write_user_bank", "1", "2", "3"},
     "NSwrite sys bank= 03, addr= 04, vaule 0005\nNSwrite user bank= 01, addr= 02, vaule 03\n"},
    {"BatchReadWithLoop", {"read_sys_bank_batch", "1", "8", "1", "get_pid"}, "NSNS"},
    {"Updates", {"update_fw", "fw.bin"}, "NS"},
    {"Upgrade", {"up", "fw.bin"}, "=== Start upgrade ===\nNS"},
    {"ShowRdPrintsNoSupportLine", {"show_rd", "get_pid"}, ""},
};

INSTANTIATE_TEST_SUITE_P(Words, NeverAnsweredTest, ::testing::ValuesIn(kNeverAnsweredCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A bus that fails a report now and then is no node gone: each failure is reported, and the run goes
// on to its end.
TEST_F(PadforgeTest, ScatteredFailuresDoNotEndTheRun) {
  make(0x255);
  // The first four reports succeed, so the IC type is still read correctly. After each failure
  // four reports succeed, so the failures never come in a row.
  sim->faults.fail_every = 5;
  const RunResult r = runTool({"sim-node", "read_sys_bank_batch", "1", "30", "0", "get_fwver"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, HasSubstr("sysbank=1,"));
  EXPECT_THAT(r.out, HasSubstr("Firmware Version: "));
  // Makes sure the test proves something: with at least twice the threshold in total, a watch that
  // did not start over after a success would have ended the run.
  EXPECT_GE(sim->failed_calls(), 2 * touch::NodeWatch::kFailuresInARow);
  // Each failed report must give exactly one line, with none swallowed and none repeated.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), sim->failed_calls()) << r.err;
}

}  // namespace
}  // namespace lumetra::testing
