// The register transport and the command line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "clock.h"
#include "node_watch.h"
#include "test_support.h"

namespace padmender::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using touch::testing::Event;

// Lets an expected report list only its leading bytes: six bytes padded to 18 get twelve zeros. A
// list longer than size would be cut.
std::vector<std::uint8_t> padded(std::vector<std::uint8_t> bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// Calls the Context directly instead of going through run, so that each test sees the exact
// reports of a single transport call.
class TransportTest : public PadmenderTest {
 protected:
  void SetUp() override {
    PadmenderTest::SetUp();
    // The base SetUp has to come first, as it creates sim. The context works on that very object,
    // so installing another controller after this point would leave it with a destroyed one.
    context = std::make_unique<Context>(*sim, clock, streams.out(), streams.err());
    ASSERT_EQ(context->hid_open_device("sim-node"), 0);
    // Drops the open event, so that event(0) is the first thing the test itself causes.
    transcript.clear();
  }
  const Event& event(std::size_t i) const { return transcript.at(i); }

  // Declared before context and so destroyed after it: the context never outlives the streams it
  // was given.
  CapturedStreams streams;
  std::unique_ptr<Context> context;
};

TEST_F(TransportTest, OutputReportsCarryReportSixSubCommandAndLittleEndianFields) {
  context->write_register(0x25F0, 0x0A);
  const std::uint8_t erase[4] = {0x01, 0x00, 0x02, 0x00};
  context->write_register_data(0x2AF0, erase, sizeof erase);
  std::vector<std::uint8_t> chunk(16);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(0xA0 + i);
  context->write_data_chunk(chunk.data(), chunk.size());

  ASSERT_EQ(transcript.size(), 3u);
  // Register 0x25F0 goes out as F0 25 and the value 0x000A as 0A 00, behind the report number 06
  // and the sub-command 00.
  EXPECT_EQ(event(0).bytes, padded({0x06, 0x00, 0xF0, 0x25, 0x0A, 0x00}, 18));
  EXPECT_EQ(event(1).bytes, padded({0x06, 0x04, 0xF0, 0x2A, 0x01, 0x00, 0x02, 0x00}, 18));
  // A chunk names no register: its 16 bytes follow the two header bytes directly and fill the
  // 18-byte report without padding.
  std::vector<std::uint8_t> expected_chunk = {0x06, 0x10};
  expected_chunk.insert(expected_chunk.end(), chunk.begin(), chunk.end());
  EXPECT_EQ(event(2).bytes, expected_chunk);
}

TEST_F(TransportTest, RegisterDataLongerThanTheReportIsCutToFourteenBytes) {
  std::vector<std::uint8_t> data(20, 0xEE);
  context->write_register_data(0x1234, data.data(), data.size());
  ASSERT_EQ(transcript.size(), 1u);
  std::vector<std::uint8_t> expected = {0x06, 0x04, 0x34, 0x12};
  // Four of the 18 bytes are header, which leaves 14 for data. The other six of the 20 given are
  // dropped, not sent in a second report.
  expected.insert(expected.end(), 14, 0xEE);
  EXPECT_EQ(event(0).bytes, expected);
}

TEST_F(TransportTest, RegisterReadSendsRequestThenFetchesSixByteReply) {
  context->write_register(0x0042, 0x1234);
  // Removes the write that stored the value, leaving only the request and the reply of the read.
  transcript.clear();
  EXPECT_EQ(context->read_register(0x0042), 0x1234);
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(event(0).kind, Event::Kind::kSetFeature);
  EXPECT_EQ(event(0).bytes, padded({0x06, 0x01, 0x42, 0x00}, 18));
  EXPECT_EQ(event(1).kind, Event::Kind::kGetFeature);
  ASSERT_EQ(event(1).bytes.size(), 6u);
  EXPECT_EQ(event(1).bytes[0], 0x06);
  // The value sits in the last two bytes of the reply, low byte first: 34 12 reads as 0x1234.
  EXPECT_EQ(event(1).bytes[4], 0x34);
  EXPECT_EQ(event(1).bytes[5], 0x12);
}

TEST_F(TransportTest, BlockReadFetchesNPlusTwoBytesAndCopiesFromByteTwo) {
  // With 1 in this register the block comes from flash offset 1024, so it counts pages of 1 KiB.
  context->write_register(0x29F0, 1);
  context->write_register(0x20F0, 0);
  transcript.clear();
  std::uint8_t block[16];
  EXPECT_EQ(context->read_register_block(0x22F0, block, sizeof block), 0);
  EXPECT_EQ(event(0).bytes, padded({0x06, 0x01, 0xF0, 0x22}, 18));
  // Two header bytes and the 16 bytes asked for.
  ASSERT_EQ(event(1).bytes.size(), 18u);
  EXPECT_EQ(event(1).bytes[1], 0x01);
  EXPECT_THAT(block, ElementsAreArray(sim->flash.begin() + 1024, sim->flash.begin() + 1040));
}

TEST_F(TransportTest, ModeByteTravelsInFeatureReportFour) {
  EXPECT_EQ(context->get_mode_byte(), 0x5A);
  context->set_mode_byte(0x33);
  ASSERT_EQ(transcript.size(), 2u);
  // This report is two bytes long, its number and the mode, and unlike the register reports it is
  // not padded to 18.
  EXPECT_EQ(event(0).bytes, (std::vector<std::uint8_t>{0x04, 0x5A}));
  EXPECT_EQ(event(1).kind, Event::Kind::kSetFeature);
  EXPECT_EQ(event(1).bytes, (std::vector<std::uint8_t>{0x04, 0x33}));
  EXPECT_EQ(sim->mode_byte, 0x33);
}

TEST_F(TransportTest, FailedIoctlsAreReportedAndReadAsZero) {
  context->write_register(0x0042, 0x1234);
  // Leaves register 0x0042 selected in the controller, which is why the read with a failed request
  // below still gets 0x1234.
  context->read_register(0x0042);
  sim->faults.fail_read_requests = true;
  transcript.clear();
  // A failed request does not stop the read: the reply is still fetched (for the register the
  // controller still has selected).
  EXPECT_EQ(context->read_register(0x0042), 0x1234);
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(event(1).kind, Event::Kind::kGetFeature);
  sim->faults.fail_read_requests = false;
  sim->faults.fail_read_replies = true;
  EXPECT_EQ(context->read_register(0x0042), 0);
  std::uint8_t block[16];
  // A filler other than zero, so that the zeros found afterwards must have been put there by the
  // failed read.
  std::fill(std::begin(block), std::end(block), 0xCC);
  context->read_register_block(0x22F0, block, sizeof block);
  EXPECT_THAT(block, ::testing::Each(0));
  sim->faults.fail_mode_read = true;
  EXPECT_EQ(context->get_mode_byte(), 0);
  const RunResult r = streams.finish(0);
  // One line for each failed ioctl, in call order: the register request, the register reply, the
  // block reply and the mode byte.
  EXPECT_EQ(r.err,
            "HIDIOCSFEATURE: Input/output error\n"
            "HIDIOCGFEATURE: Input/output error\n"
            "HIDIOCGFEATURE: Input/output error\n"
            "HIDIOCGFEATURE: Input/output error\n");
}

// A bus that fails a report now and then is no node gone: a failed read is reported and reads as 0,
// a failed write goes unreported, and neither ends the run.
TEST_F(TransportTest, ScatteredFailuresAreNoNodeGone) {
  sim->faults.fail_every = 4;
  const std::vector<std::uint8_t> chunk(16, 0x5A);
  EXPECT_NO_THROW({
    // A page of chunks: only writes, one in four failing.
    for (int i = 0; i < 40; ++i) context->write_data_chunk(chunk.data(), chunk.size());
    // Writes and reads: in turn a write, a read request and a read reply fail.
    for (int i = 0; i < 20; ++i) {
      // Each round makes three calls while every fourth call fails. As 3 and 4 share no factor,
      // the failure moves on to another of the three calls each time.
      context->write_register(0x0042, 0x1234);
      context->read_register(0x0042);
    }
  });
  const RunResult r = streams.finish(0);
  const auto lines = std::count(r.err.begin(), r.err.end(), '\n');
  // The reported failures add up to at least the limit for failures in a row, yet nothing was
  // thrown: successes in between must keep the node from counting as gone.
  EXPECT_GE(lines, touch::NodeWatch::kFailuresInARow);
  long errors = 0;
  for (auto at = r.err.find(": Input/output error\n"); at != std::string::npos; at = r.err.find(": Input", at + 1)) ++errors;
  EXPECT_EQ(errors, lines) << r.err;
  // 40 chunks plus 20 rounds of three calls: a failed call is neither repeated nor does it
  // suppress the next.
  EXPECT_EQ(sim->calls(), 100);
}

TEST_F(TransportTest, WaitsGoToTheirOwnKindOfClockWait) {
  context->busy_wait_ms(15);
  context->sleep_ms(1500);
  ASSERT_EQ(transcript.size(), 2u);
  EXPECT_EQ(event(0).kind, Event::Kind::kBusyWait);
  EXPECT_EQ(event(0).ms, 15u);
  EXPECT_EQ(event(1).kind, Event::Kind::kSleep);
  EXPECT_EQ(event(1).ms, 1500u);
  // Both kinds of wait advance the one simulated clock: 15 + 1500 ms.
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(1515));
}

TEST(PadmenderLinuxClock, BusyWaitLastsStrictlyLongerThanAsked) {
  touch::LinuxClock clock;
  const auto start = clock.now();
  clock.busy_wait_ms(3);
  // Runs on the real clock. The comparison is strict, so a wait of exactly 3 ms fails.
  EXPECT_GT(clock.now() - start, std::chrono::milliseconds(3));
}

// The command line: one row per way of calling the program.
struct CommandCase {
  const char* name;
  // The word DIR stands for the scratch directory, whose path is not known yet when the table is
  // built.
  std::vector<std::string> args;
  int exit_status;  // as the process ends
  std::string out;
  std::string err;
  // Every path the program tried to open, including those that failed, in order.
  std::vector<std::string> opened;
};

// GoogleTest finds this by argument-dependent lookup and shows the row's name in its messages.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class CommandLineTest : public PadmenderTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandLineTest, PrintsAndEndsAsSpecified) {
  const CommandCase& c = GetParam();
  write_image(ImageLayout{});  // fw.bin: version 02 15
  ImageLayout tiny;
  // S1 + S2 + S3 is 0x80, which puts the minor word at 0x80 + 0x26 = 0xA6, still inside the 0xC0
  // bytes of the four sections.
  tiny.sizes = {0x80, 0, 0, 0x40};
  write_image(tiny, "tiny.bin");
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(a == "DIR" ? dir : a);
  const RunResult r = run(args);
  // A process hands on only the low eight bits of its status, so a returned -19 compares as 237.
  EXPECT_EQ(r.status & 0xFF, c.exit_status);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(sim->opened_paths, c.opened);
  EXPECT_FALSE(sim->is_open());
}

const char kRedFail[] = "\x1b[31m[TRVN]Failed Open Device!!\x1b[0m\n";

// The mode is the leading number of its text: abc gives 0 and 7x gives 7, and such an unknown mode
// still opens the node and ends with 0. Mode 2 opens no device, and --get_current_version uses its
// fixed node whatever argument follows.
INSTANTIATE_TEST_SUITE_P(
    Padmender, CommandLineTest,
    ::testing::Values(
        CommandCase{"NoArguments", {}, 234, "check parameter!!\n", "", {}},
        CommandCase{"CurrentVersionUsesFixedNode", {"--get_current_version", "sim-node"}, 0,
                    "Torvane Touchpad Firmware Version : 0214\n", "", {"/dev/hidraw0"}},
        CommandCase{"DeviceVersion", {"1", "sim-node"}, 0, "0214\n", "", {"sim-node"}},
        CommandCase{"ImageVersion", {"2", "fw.bin"}, 0, "0215\n", "", {}},
        CommandCase{"ImageVersionOfSmallImage", {"2", "tiny.bin"}, 0, "0215\n", "", {}},
        CommandCase{"ImageVersionUnreadable", {"2", "missing.bin"}, 233, "", "", {}},
        CommandCase{"ImageVersionOfDirectory", {"2", "DIR"}, 233, "", "", {}},
        CommandCase{"ImageVersionWithoutPath", {"2"}, 233, "", "", {}},
        CommandCase{"NonNumericModeIsZero", {"abc", "sim-node"}, 0,
                    "Please Check Your Parameter[0][abc][sim-node]!!", "", {"sim-node"}},
        CommandCase{"UnknownMode", {"7x", "sim-node", "fw.bin"}, 0,
                    "Please Check Your Parameter[7][7x][sim-node]!!", "", {"sim-node"}},
        CommandCase{"DeviceNotOpened", {"1", "/dev/nothing"}, 237, kRedFail,
                    "unable to open: No such file or directory\n", {"/dev/nothing"}},
        CommandCase{"DeviceMissing", {"32"}, 237, kRedFail,
                    "unable to open: No such file or directory\n", {}},
        CommandCase{"CurrentVersionNodeMissing", {"--get_current_version"}, 0,
                    "Torvane Touchpad Firmware Version : 0214\n", "", {"/dev/hidraw0"}},
        CommandCase{"UpdateImageMissing", {"32", "sim-node", "missing.bin"}, 254,
                    "Could not checked the  Firmware file!!!\n", "", {"sim-node"}},
        CommandCase{"UpdateImagePathMissing", {"32", "sim-node"}, 254,
                    "Could not checked the  Firmware file!!!\n", "", {"sim-node"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PadmenderTest, FixedNodeThatCannotBeOpenedFailsWithStatus237) {
  // Leaves the simulator without the fixed node, so that opening it fails.
  sim->nodes = {"sim-node"};
  const RunResult r = run({"--get_current_version", "sim-node"});
  EXPECT_EQ(r.status & 0xFF, 237);
  // The title is printed before the node is opened, so it stays in front of the failure message.
  EXPECT_EQ(r.out, std::string("Torvane Touchpad Firmware Version : ") + kRedFail);
  EXPECT_EQ(sim->opened_paths, std::vector<std::string>{"/dev/hidraw0"});
}

// A node that is gone has no version to print: its first failed read is the one line, and the run
// ends as one whose node did not open.
TEST_F(PadmenderTest, DeviceVersionOfAVanishedNodeEndsInOneLine) {
  // Each register read is a request and a reply, so three good calls cover the first read and the
  // second request. The second reply is the one that fails, which is why the error names
  // HIDIOCGFEATURE.
  sim->faults.vanish_after = 3;
  const RunResult r = run({"1", "sim-node"});
  EXPECT_EQ(r.status & 0xFF, 237);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HIDIOCGFEATURE: No such device\n");
  // Nothing more is sent once the node is known to be gone.
  EXPECT_EQ(sim->vanished_calls(), 1);
  EXPECT_FALSE(sim->is_open());
}

// A node that has never answered is no node gone: its failed reads are reported and read as 0, as
// for the simulated node that fails every report and for a file that is no device (ENOTTY).
TEST_F(PadmenderTest, DeviceVersionOfANodeThatNeverAnsweredIsZero) {
  const std::string error_lines = [] {
    std::string lines;
    // Three registers are read, and for each both the request and the reply fail.
    for (int i = 0; i < 3; ++i) lines += "HIDIOCSFEATURE: Input/output error\nHIDIOCGFEATURE: Input/output error\n";
    return lines;
  }();
  // No report ever succeeds here, which sets this node apart from the vanished one above.
  sim->faults.vanish_after = 0;
  sim->faults.vanish_errno = EIO;
  RunResult r = run({"1", "sim-node"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0000\n");
  EXPECT_EQ(r.err, error_lines);

  // An empty regular file opens like a node, but the kernel answers its hidraw ioctls with ENOTTY.
  // This part goes through the real LinuxHidrawIo, not the simulator.
  const std::string empty = dir + "/empty-node";
  { std::ofstream create(empty); }
  std::string args[] = {"padmender", "1", empty};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  touch::LinuxHidrawIo io;
  CapturedStreams streams;
  r = streams.finish(padmender::run(3, argv, io, clock, streams.out(), streams.err()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0000\n");
  std::string enotty = error_lines;
  for (auto at = enotty.find("Input/output error"); at != std::string::npos; at = enotty.find("Input/output error")) {
    // 18 is the length of the text replaced. The loop ends because the new text does not contain
    // the old one.
    enotty.replace(at, 18, std::strerror(ENOTTY));
  }
  EXPECT_EQ(r.err, enotty);
}

TEST_F(PadmenderTest, DeviceVersionReadsBootloaderMajorMinorAndPrintsAtLeastTwoDigitsEach) {
  ImageLayout installed;
  installed.major = 0x3;
  installed.minor = 0x1A2;
  install(installed);
  const RunResult r = run({"1", "sim-node"});
  // Two digits are a minimum, not a fixed width: 0x3 prints as 03 and 0x1A2 as 1A2.
  EXPECT_EQ(r.out, "031A2\n");
  EXPECT_EQ(script(), (std::vector<std::string>{"open sim-node", "r 0012", "r 0121", "r 0013", "close"}));
}

// The version is the answer of modes 1 and 2: when it cannot be written the run fails, with one
// line on standard error; the device is closed all the same.
TEST_F(PadmenderTest, AVersionThatCannotBeWrittenFails) {
  const std::string image = write_image(ImageLayout{});
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"1", "sim-node"}, {"--get_current_version"}, {"2", image}}) {
    SCOPED_TRACE(args.front());
    // Builds the arguments by hand, because the fixture's run captures standard output and this
    // test has to supply its own.
    std::vector<std::string> owned = {"padmender"};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Every write to /dev/full fails with ENOSPC. The stream is buffered, so a short text meets
    // the error only when it is flushed.
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    touch::testing::CapturedStreams streams;
    const int status = padmender::run(static_cast<int>(owned.size()), argv.data(), *sim, clock,
                                      full, streams.err());
    std::fclose(full);
    const RunResult r = streams.finish(status);
    EXPECT_EQ(r.status & 0xFF, 251);
    EXPECT_EQ(r.err, "Failed to write the version: No space left on device\n");
    EXPECT_FALSE(sim->is_open());
  }
}

// The minor version word starts at an even offset: with S1 + S2 + S3 odd it begins one byte before
// offset 0x26 of section 4.
TEST_F(PadmenderTest, ImageVersionTakesTheMinorWordAtAnEvenOffset) {
  ImageLayout image_layout;
  image_layout.sizes = {0x101, 0x700, 0x300, 0x200};
  const auto image = build_image(image_layout);
  // S1 + S2 + S3 is 0xB01 and 0xB01 + 0x26 = 0xB27 is odd, so the word starts at 0xB26. These two
  // checks make sure the built image has it there before the program is judged by it.
  ASSERT_EQ(image.at(0x26 + 0xB00), 0x15);
  ASSERT_EQ(image.at(0x26 + 0xB01), 0x00);
  const RunResult r = run({"2", write_image(image_layout)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "0215\n");
}

TEST_F(PadmenderTest, ImageVersionRefusesAMinorWordOutsideTheImage) {
  // The second value is 0xFFFFFE, the largest even number that the three-byte size field can hold.
  for (std::uint32_t s3 : {0x1000u, 0xFFFFFFu & 0xFFFFFEu}) {
    ImageLayout image_layout;
    image_layout.sizes[2] = s3;
    // Keeps the file at 0xD00 bytes whatever the sizes claim. With S3 = 0x1000 the minor word
    // would be at 0x1826, well past the end.
    image_layout.file_size = 0xD00;
    const RunResult r = run({"2", write_image(image_layout, "bad.bin")});
    EXPECT_EQ(r.status & 0xFF, 233);
    EXPECT_EQ(r.out, "Firmware file layout is not valid!\n");
  }
}

}  // namespace
}  // namespace padmender::testing
