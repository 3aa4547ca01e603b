// The firmware update (mode 32).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "node_watch.h"
#include "test_support.h"

namespace padmender::testing {
namespace {

using ::testing::Contains;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Lines = std::vector<std::string>;

std::string hex4(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", v);
  return text;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::size_t count(const Lines& lines, const std::string& what) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), what));
}

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Lines kOpcodePreparation = {"w 10F0=0001", "wait 10", "w 12F0=0001", "wait 10", "w 13F0=0001",
                                  "wait 10", "w 20F0=0000"};
const Lines kBootloaderPreparation = {"w 10F0=0001", "wait 10", "w 12F0=0001", "wait 10",
                                      "w 13F0=0001", "wait 10", "w 28F0=0000", "wait 120",
                                      "w 20F0=0000", "wait 10",  "w 27F0=0001", "wait 10",
                                      "w 29F0=0000", "wait 10"};
const Lines kVersionCheck = {"w 25F0=0001", "wait 50", "r 0013", "w 25F0=0002", "wait 50", "r 0013"};
const Lines kRetryReset = {"w 10F0=0001", "sleep 1", "w 20F0=0000", "sleep 1"};
// The reads before an update and the restart, read-back of the versions and mode restore after it.
const Lines kRunStart = {"open sim-node", "mode?",  "r 0012", "r 0121", "r 0013",
                         "r 00E4",        "r 00E5", "r 00E6", "r 00E7"};
const Lines kRunEnd = {"w 20F0=0000", "sleep 10", "w 04F0=0000", "sleep 1500", "r 0010", "sleep 10",
                       "r 0012",      "r 0121",   "r 0013",      "r 012C",     "mode=5A", "close"};

Lines erase_commands(unsigned first_page) {
  Lines lines;
  char line[32];
  for (unsigned p = first_page; p <= 31; ++p) {
    std::snprintf(line, sizeof line, "d 2AF0 00 00 %02X 00", p);
    lines = lines + Lines{line, "wait 60"};
  }
  for (unsigned q = 1; q <= 3; ++q) {
    std::snprintf(line, sizeof line, "d 2AF0 01 00 %02X 00", q);
    lines = lines + Lines{line, "wait 60"};
  }
  return lines;
}

Lines pages(std::size_t n) {
  Lines lines;
  for (std::size_t p = 0; p < n; ++p) {
    lines.insert(lines.end(), 64, "chunk");
    lines.push_back("wait 15");
  }
  return lines;
}

std::string progress(const char* title, const char* prefix, std::size_t begin, std::size_t end) {
  std::string text;
  char line[96];
  for (std::size_t offset = begin; offset < end;) {
    for (int i = 0; i < 64; ++i) {
      offset += 16;
      std::snprintf(line, sizeof line, "\r%s %s%zu Byte / %zu Byte", title, prefix, offset, end);
      text += line;
    }
  }
  return text;
}

class UpdateTest : public PadmenderTest {
 protected:
  // A controller holding an older build of the same layout: minor version 14, other op-code bytes.
  void install_older(ImageLayout image_layout, std::uint16_t bootloader = 0x0C) {
    image_layout.minor = 0x14;
    image_layout.opcode_seed = 2;
    image_layout.bootloader_version = bootloader;
    install(image_layout);
  }
  std::string image_bytes(std::size_t begin, std::size_t end) const {
    return std::string(sim->flash.begin() + begin, sim->flash.begin() + end);
  }
  // The failure log holds `text` followed by zeros, 128 bytes; nullptr: there is no failure log.
  void expect_fail_log(const char* text) const {
    if (!text) {
      EXPECT_FALSE(file_exists("upgrade_fail_log.txt"));
      return;
    }
    const auto log = read_file("upgrade_fail_log.txt");
    ASSERT_EQ(log.size(), 128u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(log.data())), text);
  }
};

TEST_F(UpdateTest, FullUpdateSendsTheOpcodeRegionRestartsAndRestoresTheModeByte) {
  const std::string path = write_image(ImageLayout{});
  const RunResult r = update(path);

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "Checked the Firmware File"
                   "\n file name : " + path + "\n"
                   "Current firmware version 0214\n"
                   "  New\tfirmware version 0215\n"
                   "\n\n"
                   "Bootloader version : BD01\n\n" +
                   progress("Op_code Update", " ", 0x800, 0xD00) +
                   "\n"
                   "\n\n"
                   "Previous firmware version : 0214\n"
                   "Current  firmware version : 0215\n"
                   "\x1b[32mFirmware Upgrade Success!\n\n\x1b[0m");

  const Lines expected = kRunStart + kVersionCheck + kOpcodePreparation + erase_commands(2) +
                        Lines{"w 20F0=0000", "w 29F0=0002"} + pages(2) + kRunEnd;
  EXPECT_EQ(script(), expected);

  // The last page goes out whole: the image bytes after the region are the zeros past the file.
  const auto image = build_image(ImageLayout{});
  EXPECT_EQ(image_bytes(0x800, 0xD00), std::string(image.begin() + 0x800, image.end()));
  EXPECT_EQ(image_bytes(0xD00, 0x1000), std::string(0x300, '\0'));
  EXPECT_EQ(sim->mode_byte, 0x5A);
  EXPECT_FALSE(file_exists("upgrade_fail_log.txt"));
  EXPECT_FALSE(file_exists("vefify_fw.mng.bin"));
}

// A bootloader download from start to end, write by write: the download ends with its own write
// and sleep before the read-back begins.
TEST_F(UpdateTest, BootloaderDownloadFollowsItsWholeTranscript) {
  install_older(ImageLayout{}, 0x09);
  const std::string path = write_image(ImageLayout{});
  const RunResult r = update(path);

  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Checked the Firmware File"
                   "\n file name : " + path + "\n"
                   "Current firmware version 0214\n"
                   "  New\tfirmware version 0215\n"
                   "\n\n"
                   "Current FW is Not supported Partial download.\n" +
                   progress("Bootloader Update", "", 0, 0x800) + "\n" +
                   progress("Bootloader Verify", "", 0, 0x800) +
                   "\nBootloader verify Success!\n\n" +
                   progress("Op_code Update", " ", 0x800, 0xD00) +
                   "\n"
                   "\n\n"
                   "Previous firmware version : 0214\n"
                   "Current  firmware version : 0215\n"
                   "\x1b[32mFirmware Upgrade Success!\n\n\x1b[0m");
  const Lines expected = kRunStart + Lines{"w 25F0=0000", "wait 50"} + kBootloaderPreparation +
                         pages(2) + Lines{"w 20F0=0000", "sleep 10"} + Lines(128, "r 22F0") +
                         kOpcodePreparation + erase_commands(2) +
                         Lines{"w 20F0=0000", "w 29F0=0002"} + pages(2) + kRunEnd;
  EXPECT_EQ(script(), expected);
}

struct BranchCase {
  const char* name;
  std::uint16_t device_bootloader;
  std::uint16_t image_bootloader;
  bool identity_differs;
  std::string printed;  // the lines of the decision
  bool downloads;
  bool checks_version;
};

void PrintTo(const BranchCase& c, std::ostream* os) { *os << c.name; }

class BootloaderBranchTest : public UpdateTest, public ::testing::WithParamInterface<BranchCase> {};

TEST_P(BootloaderBranchTest, DecidesDownloadAndVersionCheck) {
  const BranchCase& c = GetParam();
  ImageLayout image_layout;
  install_older(image_layout, c.device_bootloader);
  image_layout.bootloader_version = c.image_bootloader;
  if (c.identity_differs) image_layout.identity2 ^= 0x00010000;
  const RunResult r = update(write_image(image_layout));

  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("\n\n\n" + c.printed));
  const Lines s = script();
  EXPECT_EQ(contains_run(s, kVersionCheck), c.checks_version);
  EXPECT_EQ(contains_run(s, {"w 25F0=0000", "wait 50"}), c.downloads && !c.checks_version);
  EXPECT_EQ(contains_run(s, kBootloaderPreparation), c.downloads);
  EXPECT_EQ(count(s, "r 22F0"), c.downloads ? 128u : 0u);
  const auto sent = chunks();
  ASSERT_EQ(sent.size(), (c.downloads ? 128u : 0u) + 128u);
  if (c.downloads) {
    const auto image = build_image(image_layout);
    for (std::size_t i = 0; i < 128; ++i) {
      ASSERT_EQ(sent[i], std::vector<std::uint8_t>(image.begin() + 16 * i, image.begin() + 16 * i + 16));
    }
    EXPECT_THAT(r.out, HasSubstr(progress("Bootloader Update", "", 0, 0x800) + "\n" +
                                 progress("Bootloader Verify", "", 0, 0x800) +
                                 "\nBootloader verify Success!\n\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Padmender, BootloaderBranchTest,
    ::testing::Values(
        BranchCase{"SameVersionOtherIdentity", 0x0B, 0x0B, true,
                   "Bootloader is not same\nBootloader download : B -> B\n", true, false},
        BranchCase{"SameVersionBelow0BIgnoresIdentity", 0x0A, 0x0A, true, "Bootloader version : BD01\n\n",
                   false, true},
        BranchCase{"SameVersionSameIdentity", 0x0C, 0x0C, false, "Bootloader version : BD01\n\n", false,
                   true},
        BranchCase{"OldBootloader", 0x09, 0x0C, false, "Current FW is Not supported Partial download.\n",
                   true, false},
        BranchCase{"NewerBootloader", 0x0A, 0x0C, false,
                   "Bootloader download : A -> C\nBootloader version  : BD01\n\n", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, TwentyOneFailedVerificationsLeaveBothFailureFiles) {
  install_older(ImageLayout{}, 0x09);
  sim->faults.corrupt_readback_passes = 21;
  const RunResult r = update(write_image(ImageLayout{}));

  EXPECT_EQ(r.status & 0xFF, 255);
  for (int i = 1; i <= 20; ++i) {
    EXPECT_EQ(count(r.out, "\nBootloader verify Fail!\nFirmware download retry(" + std::to_string(i) + "/20)!\n"), 1u)
        << i;
  }
  EXPECT_EQ(count(r.out, "Bootloader verify Fail!"), 20u);
  EXPECT_THAT(r.out, Not(HasSubstr("Success")));
  EXPECT_THAT(r.out, EndsWith(progress("Bootloader Verify", "", 0, 0x800) + "\n\n  Bootloader download Fail!\n"));

  const Lines s = script();
  EXPECT_EQ(count(s, "w 28F0=0000"), 21u);
  EXPECT_EQ(count(s, "sleep 1"), 40u);
  EXPECT_TRUE(contains_run(s, Lines{"r 22F0"} + kRetryReset + kBootloaderPreparation));
  EXPECT_THAT(s, Not(Contains("w 04F0=0000")));
  EXPECT_THAT(s, Not(Contains("mode=5A")));

  const auto log = read_file("upgrade_fail_log.txt");
  const std::string message = "Bootloader download Fail!\n";
  ASSERT_EQ(log.size(), 128u);
  EXPECT_EQ(std::string(log.begin(), log.begin() + message.size()), message);
  EXPECT_TRUE(std::all_of(log.begin() + message.size(), log.end(), [](auto b) { return b == 0; }));

  const auto dump = read_file("vefify_fw.mng.bin");
  ASSERT_EQ(dump.size(), 131072u);
  auto expected = build_image(ImageLayout{});
  expected.resize(0x800);
  expected[0] ^= 0x5A;  // the corrupted byte of the last pass
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), dump.begin()));
  EXPECT_TRUE(std::all_of(dump.begin() + 0x800, dump.end(), [](auto b) { return b == 0; }));
}

TEST_F(UpdateTest, AVerificationThatPassesOnARetryGoesOn) {
  install_older(ImageLayout{}, 0x09);
  sim->faults.corrupt_readback_passes = 3;
  const RunResult r = update(write_image(ImageLayout{}));
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, HasSubstr("retry(3/20)"));
  EXPECT_THAT(r.out, Not(HasSubstr("retry(4/20)")));
  EXPECT_EQ(count(script(), "w 28F0=0000"), 4u);
}

struct AfterRestartCase {
  const char* name;
  bool bad_checksum;
  bool wrong_versions;
  std::uint16_t image_minor;
  bool version_line;
};

void PrintTo(const AfterRestartCase& c, std::ostream* os) { *os << c.name; }

class AfterRestartTest : public UpdateTest, public ::testing::WithParamInterface<AfterRestartCase> {};

TEST_P(AfterRestartTest, FailsWithLogAndKeepsTheModeByte) {
  const AfterRestartCase& c = GetParam();
  sim->faults.bad_checksum = c.bad_checksum;
  sim->faults.wrong_versions = c.wrong_versions;
  ImageLayout image_layout;
  image_layout.minor = c.image_minor;
  const RunResult r = update(write_image(image_layout));

  EXPECT_EQ(r.status & 0xFF, 255);
  const std::string version_line = c.version_line ? "Firmware version read Fail!\n\n" : "";
  char current[64];
  std::snprintf(current, sizeof current, "Current  firmware version : 02%02X\n", c.image_minor + c.wrong_versions);
  EXPECT_THAT(r.out, EndsWith(current + version_line + " Firmware Upgrade Fail!\n"));
  const auto log = read_file("upgrade_fail_log.txt");
  ASSERT_EQ(log.size(), 128u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(log.data())), "Firmware Upgrade Fail!\n");
  EXPECT_FALSE(file_exists("vefify_fw.mng.bin"));
  EXPECT_THAT(script(), Not(Contains("mode=5A")));
}

INSTANTIATE_TEST_SUITE_P(Padmender, AfterRestartTest,
                         ::testing::Values(AfterRestartCase{"ChecksumOnly", true, false, 0x15, false},
                                           AfterRestartCase{"WrongVersion", false, true, 0x15, true},
                                           AfterRestartCase{"ZeroVersion", false, false, 0x0000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  ImageLayout image_layout;
  std::string printed;  // after the file name line; "PATH" stands for the image path
  const char* log;      // nullptr: no failure log
};

ImageLayout with(std::array<std::uint32_t, 4> sizes, std::size_t file_size = 0, std::uint16_t marker = 0xB00D,
               std::uint16_t major = 0x02) {
  ImageLayout image_layout;
  image_layout.sizes = sizes;
  image_layout.file_size = file_size;
  image_layout.marker = marker;
  image_layout.major = major;
  return image_layout;
}

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public UpdateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RefusalTest, RefusesBeforeWritingToTheDevice) {
  const RefusalCase& c = GetParam();
  const std::string path = write_image(c.image_layout);
  const RunResult r = update(path);

  EXPECT_EQ(r.status & 0xFF, 255);
  std::string printed = c.printed;
  if (const auto at = printed.find("PATH"); at != std::string::npos) printed.replace(at, 4, path);
  EXPECT_THAT(r.out, EndsWith(printed));
  for (const std::string& line : script()) {
    EXPECT_THAT(line, Not(StartsWith("w "))) << c.name;
    EXPECT_THAT(line, Not(StartsWith("d "))) << c.name;
    EXPECT_NE(line, "chunk");
  }
  EXPECT_FALSE(file_exists("vefify_fw.mng.bin"));
  expect_fail_log(c.log);
}

const char kLayout[] = "Firmware file layout is not valid!\n";

INSTANTIATE_TEST_SUITE_P(
    Padmender, RefusalTest,
    ::testing::Values(
        RefusalCase{"WrongMarker", with({0x100, 0x700, 0x300, 0x200}, 0, 0x1234),
                    "New FW is Not supported Partial download.(PATH)\n", nullptr},
        RefusalCase{"IncompatibleMajor", with({0x100, 0x700, 0x300, 0x200}, 0, 0xB00D, 0x03),
                    "  New\tfirmware version 0315\n\n\nIncompatible file!\n", "Incompatible file!\n"},
        RefusalCase{"HugeSection", with({0xFFFFFF, 0x700, 0x300, 0x200}, 0xD00), std::string("fw.bin\n") + kLayout,
                    kLayout},
        RefusalCase{"SectionsPastTheFile", with({0x100, 0x700, 0x300, 0x200}, 0xC00),
                    std::string("fw.bin\n") + kLayout, kLayout},
        RefusalCase{"LastPagePastTheBuffer", with({0x100, 0x1FC00, 0x200, 0x100}, 0x20000),
                    std::string("fw.bin\n") + kLayout, kLayout},
        RefusalCase{"MinorWordPastTheFile", with({0x100, 0x700, 0x300, 0x10}, 0xB10),
                    std::string("fw.bin\n") + kLayout, kLayout}),
    [](const auto& info) { return std::string(info.param.name); });

// The regions go out in whole pages of 1 KiB, and the bootloader region comes back so: a layout whose
// last page ends at the end of the 128 KiB buffers fits, one a page further does not.
TEST(ImageLayout, RegionsMayFillTheBufferToItsLastPage) {
  struct Row {
    SectionSizes sizes;
    bool fits;
  };
  const Row rows[] = {
      {{0x100, 0x1FE80, 0, 0}, true},            // the bootloader region's last page ends at 128 KiB
      {{0x100, 0x700, 0x1F400, 0x100}, true},    // the op-code region's last page ends there
      {{0x100, 0x800, 0x1F400, 0x100}, false},   // its last page ends 256 bytes beyond
  };
  for (const Row& row : rows) {
    FirmwareImage image;
    image.file_size = kImageSize;
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t b = 0; b < 3; ++b) image.data[0x59 + 4 * i + b] = static_cast<std::uint8_t>(row.sizes[i] >> (16 - 8 * b));
    }
    ASSERT_EQ(parse_section_sizes(image), row.sizes);
    EXPECT_EQ(image_layout_fits(image, row.sizes, 1024), row.fits) << std::hex << row.sizes[1] << " " << row.sizes[2];
  }
}

TEST_F(UpdateTest, ImageThatCannotBeReadIsLogged) {
  const RunResult r = update(dir);
  EXPECT_EQ(r.status & 0xFF, 255);
  EXPECT_EQ(r.out, "Checked the Firmware File\n file name : " + dir + "\nfirmware file open fail!\n");
  const auto log = read_file("upgrade_fail_log.txt");
  ASSERT_EQ(log.size(), 128u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(log.data())), "firmware file open fail!\n");
}

TEST_F(UpdateTest, EraseCommandsCoverPagesUpToThirtyOneOnly) {
  for (unsigned first_page : {30u, 31u, 32u, 40u}) {
    transcript.clear();
    ImageLayout image_layout;
    image_layout.sizes = {0x100, first_page * 1024 - 0x100, 0x300, 0x200};
    install_older(image_layout);
    const RunResult r = update(write_image(image_layout));
    EXPECT_EQ(r.status, 0) << first_page;
    EXPECT_TRUE(contains_run(script(), kOpcodePreparation + erase_commands(first_page) +
                                           Lines{"w 20F0=0000", "w 29F0=" + hex4(first_page)}))
        << first_page;
    EXPECT_EQ(count(script(), "d 2AF0 01 00 01 00"), 1u);
  }
}

TEST_F(UpdateTest, EmptySectionsSendAndVerifyNothing) {
  ImageLayout image_layout;
  image_layout.sizes = {0, 0, 0, 0};
  install_older(image_layout, 0x09);
  const RunResult r = update(write_image(image_layout));

  EXPECT_TRUE(chunks().empty());
  EXPECT_EQ(count(script(), "r 22F0"), 0u);
  EXPECT_THAT(r.out, HasSubstr("Current FW is Not supported Partial download.\n\n\nBootloader verify Success!\n\n\n"));
  // Nothing was flashed, so the controller still reports its old bootloader.
  EXPECT_THAT(r.out, HasSubstr("Firmware version read Fail!"));
  EXPECT_EQ(r.status & 0xFF, 255);
}

TEST_F(UpdateTest, BootloaderVersionCheckMismatch) {
  sim->faults.bootloader_check_answer = 0xBD02;
  // Same bootloader: no failure file.
  RunResult r = update(write_image(ImageLayout{}));
  EXPECT_EQ(r.status & 0xFF, 255);
  EXPECT_THAT(r.out, EndsWith("\n\n\nBootloader version mismatch(BD02)\n"));
  EXPECT_THAT(script(), Not(Contains("w 25F0=0002")));
  EXPECT_FALSE(file_exists("vefify_fw.mng.bin"));
  EXPECT_FALSE(file_exists("upgrade_fail_log.txt"));

  // Inside the bootloader download: the (empty) read-back dump, no log.
  install_older(ImageLayout{}, 0x0A);
  sim->faults.bootloader_check_answer = 0xBD02;
  r = update(write_image(ImageLayout{}));
  EXPECT_EQ(r.status & 0xFF, 255);
  EXPECT_THAT(r.out, EndsWith("Bootloader download : A -> C\nBootloader version mismatch(BD02)\n"));
  const auto dump = read_file("vefify_fw.mng.bin");
  ASSERT_EQ(dump.size(), 131072u);
  EXPECT_TRUE(std::all_of(dump.begin(), dump.end(), [](auto b) { return b == 0; }));
  EXPECT_FALSE(file_exists("upgrade_fail_log.txt"));
}

TEST_F(UpdateTest, FailedModeByteReadRestoresZero) {
  sim->faults.fail_mode_read = true;
  const RunResult r = update(write_image(ImageLayout{}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "HIDIOCGFEATURE: Input/output error\n");
  const Lines s = script();
  ASSERT_GE(s.size(), 2u);
  EXPECT_EQ(s[s.size() - 2], "mode=00");
}

TEST_F(UpdateTest, FailureFilesAreOverwrittenButNotThroughALink) {
  ImageLayout incompatible;
  incompatible.major = 0x03;
  const std::string path = write_image(incompatible);

  std::ofstream("upgrade_fail_log.txt") << std::string(500, 'x');
  RunResult r = update(path);
  EXPECT_EQ(read_file("upgrade_fail_log.txt").size(), 128u);
  struct stat st;
  ASSERT_EQ(stat("upgrade_fail_log.txt", &st), 0);

  ASSERT_EQ(unlink("upgrade_fail_log.txt"), 0);
  std::ofstream("target.txt") << "keep";
  ASSERT_EQ(symlink("target.txt", "upgrade_fail_log.txt"), 0);
  r = update(path);
  EXPECT_EQ(r.status & 0xFF, 255);
  EXPECT_EQ(r.err, "unable to write upgrade_fail_log.txt: Too many levels of symbolic links\n");
  auto target = read_file("target.txt");
  EXPECT_EQ(std::string(target.begin(), target.end()), "keep");

  // A second name of another file: emptying it would empty that file too.
  ASSERT_EQ(unlink("upgrade_fail_log.txt"), 0);
  ASSERT_EQ(link("target.txt", "upgrade_fail_log.txt"), 0);
  r = update(path);
  EXPECT_EQ(r.status & 0xFF, 255);
  EXPECT_EQ(r.err, "unable to write upgrade_fail_log.txt: File has more than one link\n");
  target = read_file("target.txt");
  EXPECT_EQ(std::string(target.begin(), target.end()), "keep");
}


// Someone else may have put a FIFO (a reader waiting on it) or a device where a failure file goes:
// it is refused at once and left as it was, and the update fails as it would.
TEST_F(UpdateTest, AFifoOrADeviceInAFailureFilesPlaceIsRefusedUntouched) {
  const std::string image = write_image(ImageLayout{});
  for (const std::string name : {"upgrade_fail_log.txt", "vefify_fw.mng.bin"}) {
    for (const bool device : {false, true}) {
      if (device && geteuid() != 0) continue;  // only root makes device nodes
      const std::string where = name + (device ? " as a device" : " as a FIFO");
      const dev_t number = makedev(1, 3);
      ASSERT_EQ(device ? mknod(name.c_str(), S_IFCHR | 0600, number) : mkfifo(name.c_str(), 0600), 0) << where;
      int reader = -1;
      if (!device) {
        reader = open(name.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        // Room for the whole read-back dump, so that a write into the FIFO would not block.
        fcntl(reader, F_SETPIPE_SZ, 256 * 1024);
      }
      install_older(ImageLayout{}, 0x09);
      sim->faults.corrupt_readback_passes = 21;
      const RunResult r = update(image);
      EXPECT_EQ(r.status & 0xFF, 255) << where;
      EXPECT_THAT(r.out, EndsWith("  Bootloader download Fail!\n")) << where;
      EXPECT_EQ(r.err, "unable to write " + name + ": Invalid argument\n") << where;
      struct stat st {};
      ASSERT_EQ(lstat(name.c_str(), &st), 0) << where;
      EXPECT_EQ(st.st_mode & S_IFMT, device ? S_IFCHR : S_IFIFO) << where;
      if (device) {
        EXPECT_EQ(st.st_rdev, number) << where;
      }
      if (reader >= 0) {
        char byte;
        EXPECT_LE(read(reader, &byte, 1), 0) << where << ": something was written into the FIFO";
        close(reader);
      }
      ASSERT_EQ(unlink("upgrade_fail_log.txt"), 0);
      ASSERT_EQ(unlink("vefify_fw.mng.bin"), 0);
    }
  }
}

// The same updates on a controller that takes its time and has a NOR flash: the whole transcript of
// each way through the bootloader decision, and what the controller holds afterwards.
struct StrictCase {
  const char* name;
  std::uint16_t device_bootloader;
  Lines decision;  // between the reads at the start and the op-code preparation
};

void PrintTo(const StrictCase& c, std::ostream* os) { *os << c.name; }

class StrictUpdateTest : public UpdateTest, public ::testing::WithParamInterface<StrictCase> {
 protected:
  void install_strict(std::uint16_t bootloader) {
    install_older(ImageLayout{}, bootloader);
    sim->strict = true;
    sim->clock = &clock;
  }
  // The flash holds the image up to its end and, in the rest of the last page sent, the zeros that
  // follow the file; the controller runs the new firmware and has its mode byte back.
  void expect_end_state() {
    const auto image = build_image(ImageLayout{});
    EXPECT_EQ(image_bytes(0, image.size()), std::string(image.begin(), image.end()));
    EXPECT_EQ(image_bytes(image.size(), 0x1000), std::string(0x1000 - image.size(), '\0'));
    EXPECT_EQ(sim->reg(0x13), 0x15);
    EXPECT_EQ(sim->reg(0x12C), 0x55AA);
    EXPECT_EQ(sim->mode_byte, 0x5A);
    EXPECT_EQ(sim->restarts, 1);
    EXPECT_FALSE(sim->is_open());
  }
};

TEST_P(StrictUpdateTest, FollowsTheWholeTranscriptAndLeavesTheImage) {
  const StrictCase& c = GetParam();
  install_strict(c.device_bootloader);
  const RunResult r = update(write_image(ImageLayout{}));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "");
  const Lines expected = kRunStart + c.decision + kOpcodePreparation + erase_commands(2) +
                         Lines{"w 20F0=0000", "w 29F0=0002"} + pages(2) + kRunEnd;
  EXPECT_EQ(script(), expected);
  EXPECT_EQ(sim->opened_flags, std::vector<int>{O_WRONLY | O_NONBLOCK | O_NOCTTY});
  expect_end_state();
}

const Lines kBootloaderDownload = kBootloaderPreparation + pages(2) + Lines{"w 20F0=0000", "sleep 10"} +
                                  Lines(128, "r 22F0");

INSTANTIATE_TEST_SUITE_P(
    Padmender, StrictUpdateTest,
    ::testing::Values(StrictCase{"SameBootloader", 0x0C, kVersionCheck},
                      StrictCase{"OldBootloader", 0x09, Lines{"w 25F0=0000", "wait 50"} + kBootloaderDownload},
                      StrictCase{"NewerBootloaderWithVersionCheck", 0x0A, kVersionCheck + kBootloaderDownload}),
    [](const auto& info) { return std::string(info.param.name); });

// Every output report and feature ioctl of an update with a bootloader download failing in turn,
// with EIO and with the ENXIO of a NACK: the update never reports success unless the controller holds
// the image and runs it, and a failed one never prints the success line. Neither error says the node
// is gone, so a run with ENXIO ends as the run with EIO at the same report does; one failed report
// now and then is what the flow's retries and checks are for, so most runs end 0.
TEST_F(StrictUpdateTest, NeverReportsSuccessWhenAReportFails) {
  const std::string path = write_image(ImageLayout{});
  install_strict(0x0A);
  ASSERT_EQ(update(path).status, 0);
  const long calls = sim->calls();
  const auto image = build_image(ImageLayout{});
  long succeeded = 0;
  for (long call = 0; call < calls; ++call) {
    RunResult first{};
    for (const int error : {EIO, ENXIO}) {
      transcript.clear();
      clock = touch::testing::SimClock{};
      install_strict(0x0A);
      sim->faults.fail_call = call;
      sim->faults.fail_errno = error;
      RunResult r = update(path);
      const std::string where = std::string(std::strerror(error)) + " at report " + std::to_string(call) +
                                " of " + std::to_string(calls) + ":\n" +
                                r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0) + r.err;
      if (r.status == 0) {
        ASSERT_EQ(image_bytes(0, image.size()), std::string(image.begin(), image.end())) << where;
        ASSERT_EQ(sim->reg(0x12C), 0x55AA) << where;
        ASSERT_EQ(sim->restarts, 1) << where;
        // Only a failed read or restore of the mode byte, which is reported, may leave it.
        ASSERT_TRUE(sim->mode_byte == 0x5A || !r.err.empty()) << where;
      } else {
        ASSERT_EQ(r.status & 0xFF, 255) << where;
        ASSERT_EQ(r.out.find("Success!\n\n\x1b[0m"), std::string::npos) << where;
      }
      if (error == EIO) {
        succeeded += r.status == 0;
        first = std::move(r);
        continue;
      }
      ASSERT_EQ(r.status, first.status) << where;
      ASSERT_EQ(r.out, first.out) << where;
      for (auto at = r.err.find(std::strerror(ENXIO)); at != std::string::npos; at = r.err.find(std::strerror(ENXIO))) {
        r.err.replace(at, std::strlen(std::strerror(ENXIO)), std::strerror(EIO));
      }
      ASSERT_EQ(r.err, first.err) << where;
    }
  }
  EXPECT_GT(succeeded, calls / 2);
  std::printf("%ld failure points, %ld ended 0\n", calls, succeeded);
}

// The node goes away at points spread over an update (the reads at the start, the bootloader pages
// and their verify, the erase, the op-code pages, the restart): the update fails at once. A node that
// is gone (removed, or its server ended) ends it with the one line of the failure that showed it,
// nothing sent or waited for after it; one that no longer answers (EIO), after its few failures in a
// row, once it had answered (the first point of EIO is the second report). No failure file is left:
// nothing about the device is known beyond that line.
TEST_F(StrictUpdateTest, AVanishedNodeEndsTheUpdateInOneLine) {
  const std::string path = write_image(ImageLayout{});
  install_strict(0x0A);
  ASSERT_EQ(update(path).status, 0);
  const long calls = sim->calls();
  constexpr long kPoints = 40;
  for (const int error : {ENODEV, ENOTCONN, EIO}) {
    const long failures = error == EIO ? touch::NodeWatch::kFailuresInARow : 1;
    for (long point = 0; point < kPoints; ++point) {
      const long call = std::max(calls * point / kPoints, error == EIO ? 1L : 0L);
      transcript.clear();
      clock = touch::testing::SimClock{};
      install_strict(0x0A);
      sim->faults.vanish_after = call;
      sim->faults.vanish_errno = error;
      const RunResult r = update(path);
      const std::string where = std::string(std::strerror(error)) + " from report " + std::to_string(call) +
                                " of " + std::to_string(calls) + ":\n" + r.err;
      ASSERT_EQ(r.status & 0xFF, 255) << where;
      ASSERT_EQ(sim->vanished_calls(), failures) << where;
      const long lines = std::count(r.err.begin(), r.err.end(), '\n');
      ASSERT_TRUE(lines == 1 || (error == EIO && lines <= failures)) << where;
      ASSERT_THAT(r.err, EndsWith(std::string(std::strerror(error)) + "\n")) << where;
      if (error != EIO) {
        ASSERT_EQ(sim->now_ms(), sim->vanished_at_ms()) << where;
      }
      ASSERT_FALSE(file_exists("upgrade_fail_log.txt")) << where;
      ASSERT_FALSE(file_exists("vefify_fw.mng.bin")) << where;
      ASSERT_FALSE(sim->is_open()) << where;
    }
  }
}

// A node that has never answered (it fails every report, with EIO or, as a file that is no device
// does, with ENOTTY) runs the update's own flow for failed reads: each failed read is reported and
// reads as 0, so the device's major version 0 refuses the image. An image of major version 0 passes
// that, and its bootloader download, which would try 21 times with every read reported, ends as for a
// node that stopped answering once failures in a row show in it, with no failure file.
struct NeverAnsweredCase {
  const char* name;
  int error;
  std::uint16_t major;
  std::string out_end;  // the end of the output after the file name line
  long failed_calls;
  const char* log;  // nullptr: no failure log
};

void PrintTo(const NeverAnsweredCase& c, std::ostream* os) { *os << c.name; }

class NeverAnsweredTest : public UpdateTest, public ::testing::WithParamInterface<NeverAnsweredCase> {};

TEST_P(NeverAnsweredTest, RunsTheFlowForFailedReads) {
  const NeverAnsweredCase& c = GetParam();
  ImageLayout image_layout;
  image_layout.major = c.major;
  const std::string path = write_image(image_layout);
  sim->faults.vanish_after = 0;
  sim->faults.vanish_errno = c.error;
  const RunResult r = update(path);

  EXPECT_EQ(r.status & 0xFF, 255);
  char versions[96];
  std::snprintf(versions, sizeof versions, "Current firmware version 0000\n  New\tfirmware version %02X15\n\n\n",
                c.major);
  EXPECT_EQ(r.out, "Checked the Firmware File\n file name : " + path + "\n" + versions + c.out_end);
  EXPECT_EQ(sim->vanished_calls(), c.failed_calls);
  // The mode byte, the three versions and the four identity registers: each read's failures reported.
  const std::string error = std::strerror(c.error);
  std::string reads = "HIDIOCGFEATURE: " + error + "\n";
  for (int i = 0; i < 7; ++i) reads += "HIDIOCSFEATURE: " + error + "\nHIDIOCGFEATURE: " + error + "\n";
  EXPECT_EQ(r.err, c.log ? reads : reads + "unable to write: " + error + "\n");
  expect_fail_log(c.log);
  EXPECT_FALSE(file_exists("vefify_fw.mng.bin"));
  EXPECT_FALSE(sim->is_open());
}

INSTANTIATE_TEST_SUITE_P(
    Padmender, NeverAnsweredTest,
    ::testing::Values(
        NeverAnsweredCase{"EioIncompatible", EIO, 0x02, "Incompatible file!\n", 15, "Incompatible file!\n"},
        NeverAnsweredCase{"EnottyIncompatible", ENOTTY, 0x02, "Incompatible file!\n", 15, "Incompatible file!\n"},
        // The reads before it failed in a row already: the download's first write ends it.
        NeverAnsweredCase{"EioDownloadEndsAtItsFirstWrite", EIO, 0x00,
                          "Current FW is Not supported Partial download.\n", 16, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// A FIFO or a device in the image's place is refused at once (a blocking open or read would hold the
// tool until killed), in both modes that read an image; no run leaves a descriptor open.
TEST_F(UpdateTest, AnImageThatIsNoRegularFileIsRefusedAtOnce) {
  ASSERT_EQ(mkfifo("image.fifo", 0600), 0);
  const std::string fifo = dir + "/image.fifo";
  const std::size_t before = open_descriptors();
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    RunResult r = run({"2", path});
    EXPECT_EQ(r.status & 0xFF, 233) << path;
    EXPECT_EQ(r.out, "") << path;

    transcript.clear();
    r = update(path);
    EXPECT_EQ(r.status & 0xFF, 255) << path;
    EXPECT_EQ(r.out, "Checked the Firmware File\n file name : " + path + "\nfirmware file open fail!\n");
    const auto log = read_file("upgrade_fail_log.txt");
    ASSERT_EQ(log.size(), 128u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(log.data())), "firmware file open fail!\n");
    ASSERT_EQ(unlink("upgrade_fail_log.txt"), 0);
    // The identity was read; nothing was written.
    EXPECT_EQ(script(), kRunStart + Lines{"close"}) << path;
  }
  EXPECT_EQ(update(write_image(ImageLayout{})).status, 0);
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace padmender::testing
