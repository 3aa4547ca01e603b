// The self test against a criteria file and a simulated controller with a 3 x 2 panel.

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Simulated controller for the self test. It records the command byte of each feature report sent,
// and answers three reports: 5 with the panel size, 8 with the frame and 12 with the test status.
// Tests change its public fields between runs; counters and recorded commands run on until a test
// clears them.
class SimSelfTest final : public SimHidraw {
 public:
  SimSelfTest() : SimHidraw(panel_descriptor()) {}
  // In the default frame the channel values read 10, 200, 30 for TX 1 and 40, 65535, 60 for TX 2.
  // The expected pass and fail samples below rest on these numbers.
  std::vector<std::uint8_t> frame = panel_frame();
  std::vector<std::uint8_t> commands;
  std::uint8_t answer = 0xFF;  // report 12 after a test command, then zero bytes
  std::deque<std::vector<std::uint8_t>> statuses;  // report 12 in full instead; the last one repeats
  int status_reads = 0, frame_reads = 0;
  std::uint8_t rx = 3, tx = 2;
  bool descriptor_fails = false;

  int get_report_descriptor_size(int fd, int* size) override {
    return descriptor_fails ? fail(EIO) : SimHidraw::get_report_descriptor_size(fd, size);
  }

  // Byte 0 is the report number, so the command is byte 1. Returning the full length reports
  // success whatever was sent.
  int set_feature(int, const void* buf, size_t len) override {
    commands.push_back(static_cast<const std::uint8_t*>(buf)[1]);
    return static_cast<int>(len);
  }
  // The caller puts the report number in byte 0. The rest is cleared first, so whatever a branch
  // does not fill reads as zero.
  int get_feature(int, void* buf, size_t len) override {
    auto* b = static_cast<std::uint8_t*>(buf);
    std::memset(b + 1, 0, len - 1);
    if (b[0] == 5) {
      // RX and TX are bytes 168 and 169 of the report, one further on in the buffer because of the
      // report number. Both are written only if the buffer has at least 171 bytes; with a 169 byte
      // report they stay 0.
      if (len > 1 + 169) b[1 + 168] = rx, b[1 + 169] = tx;
      return static_cast<int>(len);
    }
    // The length must be the frame plus its report number. A test that changes the frame size must
    // therefore change report 8 in the descriptor too, or the read ends in EPIPE below.
    if (b[0] == 8 && len == frame.size() + 1) {
      ++frame_reads;
      std::memcpy(b + 1, frame.data(), frame.size());
      return static_cast<int>(len);
    }
    if (b[0] == 12 && len == 5) {
      ++status_reads;
      b[1] = answer;
      // A queued status replaces all four bytes. The last entry is never removed, so polling can
      // go on without emptying the queue.
      if (!statuses.empty()) {
        std::memcpy(b + 1, statuses.front().data(), 4);
        if (statuses.size() > 1) statuses.pop_front();
      }
      return 5;
    }
    errno = EPIPE;
    return -1;
  }
};

class SelfTestTest : public HidrawTest<SimSelfTest> {
 protected:
  // Every call overwrites the same file, so only the latest criteria exist. The temporary stream
  // is destroyed at the end of its statement, which writes the text out before the path is
  // returned.
  std::string criteria(const std::string& text) {
    const std::string path = dir + "/criteria.csv";
    std::ofstream(path) << text;
    return path;
  }
};

// A matrix starts on the line of its key and goes on in lines with an empty first cell. RAW_MIN
// ends in a row without a number and RAW_MAX has a row of four, yet both stay usable; Open lacks a
// row and Noise has no keys, so those two items are skipped. A bound of 70000 lies above any
// 16-bit value.
constexpr const char* kCriteria =
    "RAW_BS_FRAME,3\n"
    "CRITERIA_SHORT_MIN,0,0,0\n,0,0,0\n"
    "CRITERIA_SHORT_MAX,70000,70000,70000\n,70000,70000,70000\n"
    "CRITERIA_OPEN_MIN,0,0,0\n"  // one row short
    "CRITERIA_OPEN_MAX,70000,70000,70000\n,70000,70000,70000\n"
    "CRITERIA_RAW_MIN,0,0,0\n,0,0,0\n,x\n"
    "CRITERIA_RAW_MAX,100,100,100\n,100,100,100,100\n"
    "CRITERIA_MICRO_OPEN_MIN,0,0,0\n,0,0,0\n"
    "CRITERIA_MICRO_OPEN_MAX,70000,70000,70000\n,70000,70000,70000\n";

TEST_F(SelfTestTest, ItemsAgainstTheCriteria) {
  const std::string logs = dir + "/logs";
  std::filesystem::create_directory(logs);
  EXPECT_EQ(run_hid({"-l", "-C", criteria(kCriteria), "-o", logs}), 255);
  const std::string text = out();
  EXPECT_THAT(text, HasSubstr("Warning : not value parsed!\n"));
  EXPECT_THAT(text, HasSubstr("Warning : rx count not equal!(3 != 4)\n"));
  EXPECT_THAT(text, HasSubstr("Open: Required Lower Bond not found or channel not match(require rx:3, tx:2). Ignore!\n"));
  EXPECT_THAT(text, HasSubstr("Noise: Required Upper Bond not found or channel not match(require rx:3, tx:2). Ignore!\n"));
  // With an upper bound of 100, the value 200 at rx 2, tx 1 is out of range as well, but the
  // sample shown is 65535 at tx 2.
  EXPECT_THAT(text, HasSubstr("Test Item : Rawdata, result Failed!\n(rx:2, tx:2) : 65535\n"));
  EXPECT_THAT(text, HasSubstr("Short test result : Pass! \nMicro Open test result : Pass! \n"
                              "Rawdata test result : Fail! fail sample (rx : 2, tx : 2) : 65535\n"));
  // Short, Micro Open and Rawdata send 0x11, 0x13 and 0x21; the skipped items send nothing. The
  // closing 0x01 is the reset.
  EXPECT_EQ(sim.commands, (std::vector<std::uint8_t>{0x11, 0x13, 0x21, 0x01}));
  // The log is renamed FAIL_.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) names.push_back(entry.path().filename());
  ASSERT_EQ(names.size(), 1u);
  // The 17 digits are the date and time, 14 digits, followed by three for the milliseconds.
  EXPECT_THAT(names[0], ::testing::MatchesRegex("FAIL_orv_mp_test_log_[0-9]{17}\\.txt"));
  std::stringstream log;
  log << std::ifstream(logs + "/" + names[0]).rdbuf();
  EXPECT_THAT(log.str(), HasSubstr("Required Lower Bond not found or channel not match(require rx:3, tx:2). Ignore!\n"));
  EXPECT_THAT(log.str(), HasSubstr("start Rawdata test(cmd : 0x21):\n"));
  EXPECT_THAT(log.str(), ::testing::EndsWith("Short test result : Pass! \nMicro Open test result : Pass! \n"
                                             "Rawdata test result : Fail! fail sample (rx : 2, tx : 2) : 65535\n"));
  // The message has to name the file as it is after the renaming, or the user would be sent to a
  // path that no longer exists.
  EXPECT_THAT(text, HasSubstr("Log file saved to " + logs + "/" + names[0] + "\n"));
}

// Two failures with different statuses: no item started gives -5, seen as 256 - 5 = 251, while
// items that started and failed give 255.
TEST_F(SelfTestTest, NoItemStartedFailsAndErrorsSkipItems) {
  const std::string logs = dir + "/logs";
  std::filesystem::create_directory(logs);
  // A run that tested nothing does not pass: status -5, the line, and the log's FAIL_ name.
  EXPECT_EQ(run_hid({"-C", criteria("NOTHING,1\n"), "-o", logs}), 251);
  EXPECT_EQ(out(), "No self test item was run!\n");
  const auto log_name = std::filesystem::directory_iterator(logs)->path();
  EXPECT_THAT(log_name.filename().string(), ::testing::StartsWith("FAIL_orv_mp_test_log_"));
  std::stringstream log;
  log << std::ifstream(log_name).rdbuf();
  EXPECT_THAT(log.str(), ::testing::EndsWith("No self test item was run!\n"));

  // With 0xEF as the status, each of the three items that have usable bounds ends in an error. No
  // frame value is judged, so the sample stays at rx 0, tx 0 with value 0.
  sim.answer = 0xEF;
  const std::size_t before = out().size();
  // Items that started and then reported an error fail the run.
  EXPECT_EQ(run_hid({"-l", "-C", criteria(kCriteria)}), 255);
  EXPECT_EQ(count(out().substr(before), "self test error!\n"), 3);
  EXPECT_THAT(out().substr(before), HasSubstr("Short test result : Fail! fail sample (rx : 0, tx : 0) : 0\n"));
  EXPECT_THAT(out().substr(before), Not(HasSubstr("Self test completed")));
}

constexpr const char* kShortOnly = "CRITERIA_SHORT_MIN,0,0,0\n,0,0,0\nCRITERIA_SHORT_MAX,70000,70000,70000\n,70000,70000,70000\n";

// The status of report 12 while the Short test runs: the stage lines, the endings, and a finish
// whose other bytes are not zero, which is polled until the polls run out.
TEST_F(SelfTestTest, StatusPolling) {
  using Status = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    std::deque<Status> statuses;
    // The exit status, and how many times report 12 must have been read by the end of the run.
    int status, reads;
    std::vector<std::pair<const char*, int>> lines;  // line, times
  };
  // A known stage is printed once however often it repeats: 0xF1 is read twice but gives one line.
  // An undefined stage is printed at each read, so two 0xF5 give two lines. The error and
  // undefined values end polling at the first read, whereas a finish with a non-zero tail uses up
  // all 500.
  const Case cases[] = {
      {"stages",
       {{0xF1, 0, 0, 0}, {0xF1, 0, 0, 0}, {0xF2, 0, 0, 0}, {0xF3, 0, 0, 0}, {0xF3, 0, 0, 0}, {0xFF, 0, 0, 0}},
       0,
       6,
       {{"self test init stage.\n", 1}, {"self test started.\n", 1}, {"self test on going.\n", 1},
        {"Self test completed.\n", 1},
        {"        RX[01] RX[02] RX[03]\nTX[01]:     10    200     30\nTX[02]:     40  65535     60\n"
         " DEBUG:      0      0      0\n DEBUG:      0      0\nTest Item : Short, result Succeed!\n",
         1},
        {"Reset self test....\n", 1}}},
      {"finished with a tail",
       {{0xFF, 1, 0, 0}},
       255,
       500,
       {{"self test finish.\n", 1}, {"Couldn't get Short result, ignore this test item!\n", 1},
        {"Self test completed.\n", 0}}},
      {"undefined stage", {{0xF5, 0, 0, 0}, {0xF5, 0, 0, 0}, {0xFF, 0, 0, 0}}, 0, 3,
       {{"self test undefined stage.(0xF5)\n", 2}}},
      {"not supported", {{0xE1, 0, 0, 0}}, 255, 1, {{"self test not support!\n", 1}, {"Self test completed", 0}}},
      {"undefined error", {{0xE5, 0, 0, 0}}, 255, 1, {{"self test undefined error(E5)!\n", 1}}},
      {"undefined value", {{0x10, 0, 0, 0}}, 255, 1, {{"self test return undefined value!(0x10)\n", 1}}},
  };
  const std::string file = criteria(kShortOnly);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The simulation removes entries while it is polled, so every case needs a fresh copy of its
    // queue and a read count starting from 0.
    sim.statuses = c.statuses;
    sim.status_reads = 0;
    const std::size_t before = out().size();
    EXPECT_EQ(run_hid({"-l", "-C", file}), c.status);
    EXPECT_EQ(sim.status_reads, c.reads);
    const std::string text = out().substr(before);
    // The counts are exact, so 0 states that the line must not appear.
    for (const auto& [line, times] : c.lines) EXPECT_EQ(count(text, line), times) << line;
  }
}

// Which bounds are usable, and how a value is judged against them.
TEST_F(SelfTestTest, Bounds) {
  struct Case {
    const char* name;
    const char* criteria;
    int status;
    const char* line;
  };
  // Bounds are inclusive. Against the default frame, lowering the last maximum to 59 fails the
  // value 60 at rx 3, tx 2, and raising the second minimum to 201 fails the value 200 at rx 2, tx
  // 1. A matrix with a row or column too many is not cut down to the panel; its item is skipped.
  const Case cases[] = {
      {"values equal to their bounds pass",
       "CRITERIA_SHORT_MIN,10,200,30\n,40,65535,60\nCRITERIA_SHORT_MAX,10,200,30\n,40,65535,60\n", 0,
       "Short test result : Pass! \n"},
      {"one above its upper bound",
       "CRITERIA_SHORT_MIN,10,200,30\n,40,65535,60\nCRITERIA_SHORT_MAX,10,200,30\n,40,65535,59\n", 255,
       "Short test result : Fail! fail sample (rx : 3, tx : 2) : 60\n"},
      {"one below its lower bound",
       "CRITERIA_SHORT_MIN,10,201,30\n,40,65535,60\nCRITERIA_SHORT_MAX,10,200,30\n,40,65535,60\n", 255,
       "Short test result : Fail! fail sample (rx : 2, tx : 1) : 200\n"},
      // Only Noise is signed: 65535 is within 0 to 65535 for the others.
      {"Open is unsigned", "CRITERIA_OPEN_MIN,0,0,0\n,0,0,0\nCRITERIA_OPEN_MAX,65535,65535,65535\n,65535,65535,65535\n",
       0, "Open test result : Pass! \n"},
      {"Micro Open is unsigned",
       "CRITERIA_MICRO_OPEN_MIN,0,0,0\n,0,0,0\nCRITERIA_MICRO_OPEN_MAX,65535,65535,65535\n,65535,65535,65535\n", 0,
       "Micro Open test result : Pass! \n"},
      // With no item run the self test does not pass.
      {"a row more than TX", "CRITERIA_SHORT_MIN,0,0,0\n,0,0,0\n,0,0,0\nCRITERIA_SHORT_MAX,9,9,9\n,9,9,9\n", 251,
       "Short: Required Lower Bond not found or channel not match(require rx:3, tx:2). Ignore!\n"},
      {"a column more than RX", "CRITERIA_SHORT_MIN,0,0,0\n,0,0,0\nCRITERIA_SHORT_MAX,9,9,9,9\n,9,9,9,9\n", 251,
       "Short: Required Upper Bond not found or channel not match(require rx:3, tx:2). Ignore!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = out().size();
    EXPECT_EQ(run_hid({"-l", "-C", criteria(c.criteria)}), c.status);
    EXPECT_THAT(out().substr(before), HasSubstr(c.line));
  }
}

// A matrix of 16384 numbers, the most one holds, serves a 128 x 128 panel; one more number and the
// matrix is not read.
TEST_F(SelfTestTest, LargestMatrix) {
  // 128 x 128 makes 16384 values, and the 256 further values are one for each RX and TX channel.
  // The frame below must have exactly the size in the descriptor, because the simulation compares
  // lengths.
  sim.rx = sim.tx = 128;
  // Report 8: 5 + 2 x 16384 + 2 x 256 = 33285 bytes.
  sim.descriptor = {0x75, 0x08, 0x85, 0x05, 0x96, 0xFF, 0x00, 0xB1, 0x02, 0x85, 0x08, 0x96, 0x05, 0x82,
                    0xB1, 0x02, 0x85, 0x0C, 0x95, 0x04, 0xB1, 0x02, 0xC0};
  sim.frame.assign(33285, 0);
  sim.frame[1] = 0x5A, sim.frame[2] = 0xA5;
  // Builds a matrix of 128 rows of one digit. The extra column goes only into the last row, which
  // makes 16385 numbers while the first row keeps its width of 128.
  auto matrix = [](const char* key, char value, int extra) {
    std::string text = key;
    for (int row = 0; row < 128; ++row) {
      for (int col = 0; col < 128 + (row == 127 ? extra : 0); ++col) text += std::string(",") + value;
      text += "\n";
    }
    return text;
  };
  // Only the lower bound gets the extra number. The frame's channel values are all 0, within 0 to
  // 9, so the first run passes; in the second the item loses its lower bound and nothing is run,
  // hence 251.
  for (int extra : {0, 1}) {
    SCOPED_TRACE(extra);
    const std::size_t before = out().size();
    EXPECT_EQ(run_hid({"-l", "-C", criteria(matrix("CRITERIA_SHORT_MIN", '0', extra) + matrix("CRITERIA_SHORT_MAX", '9', 0))}),
              extra == 0 ? 0 : 251);
    EXPECT_THAT(out().substr(before), HasSubstr(extra == 0 ? "Short test result : Pass! \n"
                                                           : "Short: Required Lower Bond not found"));
  }
}

// What the run needs from the descriptor and the information report.
TEST_F(SelfTestTest, DescriptorAndInformationReport) {
  struct Case {
    const char* name;
    bool descriptor_fails;
    // The size of report 5 that the descriptor announces; it decides whether the TX count at byte
    // 169 can be read.
    std::uint8_t info_size;
    int status;
    std::vector<std::uint8_t> commands;
    const char* line;
  };
  // A size of 170 covers bytes 0 to 169 and so just includes TX; 169 loses it. That failure and
  // the unreadable descriptor both end with -61, seen as 195, before any command is sent, not even
  // the reset.
  const Case cases[] = {
      {"descriptor unreadable", true, 255, 256 - 61, {}, "Id parsing failed, return!\n"},
      {"information through TX", false, 170, 0, {0x11, 0x01}, "Short test result : Pass! \n"},
      {"information short of TX", false, 169, 256 - 61, {}, "No self test item was run!\n"},
  };
  const std::string file = criteria(kShortOnly);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.descriptor_fails = c.descriptor_fails;
    // The descriptor is built anew for each case, then its two size bytes are overwritten, low
    // byte first.
    sim.descriptor = panel_descriptor();
    sim.descriptor[5] = c.info_size, sim.descriptor[6] = 0;
    sim.commands.clear();
    const std::size_t before = out().size();
    EXPECT_EQ(run_hid({"-l", "-C", file}), c.status);
    EXPECT_EQ(sim.commands, c.commands);
    EXPECT_THAT(out().substr(before), HasSubstr(c.line));
    EXPECT_EQ(sim.open_fds, 0);
  }
}

// A frame too short for the panel's values is never valid, and no byte past its end is read.
TEST_F(SelfTestTest, ShortFrameIsNeverValid) {
  sim.descriptor = {0x75, 0x08, 0x85, 0x05, 0x96, 0xFF, 0x00, 0xB1, 0x02, 0x85, 0x08, 0x95, 0x01,
                    0xB1, 0x02, 0x85, 0x0C, 0x95, 0x04, 0xB1, 0x02, 0xC0};
  sim.frame = {0x00};
  EXPECT_EQ(run_hid({"-l", "-C", criteria(kShortOnly)}), 255);
  EXPECT_EQ(sim.frame_reads, 500);
  EXPECT_THAT(out(), HasSubstr("Self test completed.\nTest Item : Short, result Failed!\n(rx:0, tx:0) : 0\n"));
  EXPECT_THAT(out(), Not(HasSubstr("RX[01]")));
}

// Only a regular file is read, without blocking, and only as far as a criteria file can reach.
TEST_F(SelfTestTest, CriteriaFileBounds) {
  // Nothing ever writes to this FIFO, so a blocking open would hang the test; /dev/zero would
  // never reach an end of file.
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {std::string("/dev/zero"), fifo}) {
    SCOPED_TRACE(path);
    const std::size_t before = out().size();
    EXPECT_EQ(run_hid({"-l", "-C", path}), 251);
    EXPECT_EQ(out().substr(before), path + " open failed!\n");
  }
  EXPECT_EQ(sim.commands, std::vector<std::uint8_t>{});

  // Keys past 8 MiB are not read.
  std::string text;
  // One line takes 11 + 1000 + 1 = 1012 bytes, and 8289 of them fit into 8 MiB with 140 bytes left
  // over.
  const std::string filler = "PASSED_OVER" + std::string(1000, ',') + "\n";
  while (text.size() + filler.size() <= (8u << 20)) text += filler;
  const std::size_t up_to_the_bound = text.size();
  // Fills the remainder exactly: one X, the commas and the newline bring the text to 8 MiB, so the
  // criteria appended next begin at the first byte past the limit.
  text += "X" + std::string((8u << 20) - text.size() - 2, ',') + "\n";
  const std::size_t before = out().size();
  EXPECT_EQ(run_hid({"-l", "-C", criteria(text + kShortOnly)}), 251);
  EXPECT_THAT(out().substr(before), HasSubstr("Short: Required Lower Bond not found"));
  // Only the reset was sent, since no item had bounds.
  EXPECT_EQ(sim.commands, std::vector<std::uint8_t>{0x01});
  // Up to it they are.
  text.resize(up_to_the_bound - filler.size());
  // With the padding and one filler line removed, 1152 bytes are free for the 88 of the criteria.
  // The check keeps this true if either text is changed.
  ASSERT_LE(text.size() + std::strlen(kShortOnly), 8u << 20);
  EXPECT_EQ(run_hid({"-l", "-C", criteria(text + kShortOnly)}), 0);
  // The list still begins with the reset of the previous run; 0x11 and the second 0x01 belong to
  // this one.
  EXPECT_EQ(sim.commands, (std::vector<std::uint8_t>{0x01, 0x11, 0x01}));
}

// A row shorter than the first is still added; the bounds past the numbers given are 0, so the last
// channel fails against its missing upper bound.
TEST_F(SelfTestTest, ShortRowLeavesZeroBounds) {
  EXPECT_EQ(run_hid({"-l", "-C", criteria("CRITERIA_SHORT_MIN,0,0,0\n,0,0,0\n"
                                          "CRITERIA_SHORT_MAX,70000,70000,70000\n,70000,70000\n")}),
            255);
  EXPECT_THAT(out(), HasSubstr("Warning : rx count not equal!(3 != 2)\n"));
  // The five bounds given are all 70000 and pass. The sixth is 0, and the value there is 60.
  EXPECT_THAT(out(), HasSubstr("Short test result : Fail! fail sample (rx : 3, tx : 2) : 60\n"));
}

// The simulated clock with a local wall-clock time whose milliseconds the test sets.
class StampClock final : public touch::Clock {
 public:
  // Keeps a reference and does not own the clock, so the inner clock must outlive this one. Time
  // and waits are passed on to it; only the local time comes from the fields.
  explicit StampClock(touch::Clock& inner) : inner_(inner) {}
  std::tm tm{};
  int ms = 0;
  std::chrono::nanoseconds now() override { return inner_.now(); }
  void sleep_ms(unsigned n) override { inner_.sleep_ms(n); }
  void sleep_us(unsigned n) override { inner_.sleep_us(n); }
  void busy_wait_ms(unsigned n) override { inner_.busy_wait_ms(n); }
  void local_time(std::tm* out, int* out_ms) override {
    *out = tm;
    *out_ms = ms;
  }

 private:
  touch::Clock& inner_;
};

TEST_F(SelfTestTest, TwoRunsInOneSecondKeepTheirOwnLogs) {
  StampClock stamp_clock(clock);
  // tm_year counts from 1900 and tm_mon from 0, so these fields mean 2 January 2027, 03:04:05, and
  // give the digits 20270102030405.
  stamp_clock.tm.tm_year = 2027 - 1900, stamp_clock.tm.tm_mon = 0, stamp_clock.tm.tm_mday = 2;
  stamp_clock.tm.tm_hour = 3, stamp_clock.tm.tm_min = 4, stamp_clock.tm.tm_sec = 5;
  Env stamp_env(port, sim, stamp_clock, env.out, env.err);
  const std::string logs = dir + "/logs";
  std::filesystem::create_directory(logs);
  OrvanOptions opts;
  const std::string file = criteria("NOTHING,1\n");
  // The options hold plain pointers into file and logs, so both strings must stay alive and
  // unchanged through the two runs.
  opts.criteria_file = file.c_str();
  opts.flags = FLAG_LOG_PATH;
  opts.criteria_log_dir = logs.c_str();
  // Both runs share the same second and differ only in the milliseconds. They are padded to three
  // digits, 6 to 006 and 78 to 078, which keeps the names distinct and of equal length.
  for (int ms : {6, 78}) {
    stamp_clock.ms = ms;
    // Called directly, the self test returns -5 itself, not the 251 of an exit status.
    EXPECT_EQ(hid_self_test(stamp_env, &opts), -5);
  }
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) names.push_back(entry.path().filename());
  // A directory iterator gives no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"FAIL_orv_mp_test_log_20270102030405006.txt",
                                             "FAIL_orv_mp_test_log_20270102030405078.txt"}));
}

TEST_F(SelfTestTest, ScalarKeysThatDoNotParse) {
  struct Case {
    const char* line;
    const char* message;  // null: the value is taken
  };
  // A key without a value and a value that does not start with a number each have their own
  // message; a plain number gives neither.
  const Case cases[] = {
      {"RAW_BS_FRAME\n", "Parsing parameter failed!\n"},
      {"NORMAL_N_FRAME,x7\n", "Reading 1 parameter failed!\n"},
      {"LP_IDLE_NOISE_N_FRAME,7\n", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::size_t before = out().size();
    // The bad line is passed over and the matrices after it are still read.
    EXPECT_EQ(run_hid({"-l", "-C", criteria(std::string(c.line) + "CRITERIA_SHORT_MIN,0,0,0\n,0,0,0\n"
                                                                  "CRITERIA_SHORT_MAX,9,9,9\n,9,9,9\n")}),
              255);
    const std::string text = out().substr(before);
    // Both messages are counted each time, so the wrong one appearing fails the case too. The null
    // check comes first because strcmp must not be given a null pointer.
    for (const char* message : {"Parsing parameter failed!\n", "Reading 1 parameter failed!\n"})
      EXPECT_EQ(count(text, message), c.message && std::strcmp(message, c.message) == 0 ? 1 : 0) << message;
    EXPECT_THAT(text, HasSubstr("start Short test(cmd : 0x11):\n"));
  }
}

}  // namespace
}  // namespace panelwright::testing
