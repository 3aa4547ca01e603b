// The partial-display stream against a simulated controller that raises SIGINT after some reports.

#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

#include "fixture.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SimPartial final : public SimHidraw {
 public:
  // Report 5: 255 bytes; report 9: p bytes (21: eight values).
  explicit SimPartial(std::uint8_t report_size = 21) : SimHidraw(descriptor_for(report_size)), p(report_size) {
    nodes["/dev/hidraw0"].product = 1;
  }
  static std::vector<std::uint8_t> descriptor_for(std::uint8_t report_size) {
    return {0x75, 0x08, 0x85, 0x05, 0x96, 0xFF, 0x00, 0xB1, 0x02, 0x85, 0x09, 0x95, report_size, 0xB1, 0x02, 0xC0};
  }
  std::size_t p;
  int interrupt_after = 4;  // reports read before SIGINT is raised
  int reads = 0;
  int fail_read = -1;  // this read fails
  int fail_from = -1;  // this read and every one after it fail with fail_errno
  int fail_errno = EIO;
  bool info_fails = false;
  bool descriptor_fails = false;

  int get_report_descriptor_size(int fd, int* size) override {
    if (descriptor_fails) return fail(EIO);
    return SimHidraw::get_report_descriptor_size(fd, size);
  }
  int get_feature(int, void* buf, size_t len) override {
    auto* b = static_cast<std::uint8_t*>(buf);
    if (b[0] == 5 && len == 256 && !info_fails) {
      std::memset(b + 1, 0, 255);
      b[1 + 168] = 4;  // RX
      b[1 + 169] = 3;  // TX
      return 256;
    }
    if (b[0] == 9 && len == p + 1) {
      const int n = reads++;
      if (n + 1 == interrupt_after) std::raise(SIGINT);
      if (n == fail_read) {
        errno = EIO;
        return -1;
      }
      if (fail_from >= 0 && n >= fail_from) {
        errno = fail_errno;
        return -1;
      }
      std::memset(b + 1, 0x77, p);
      // The second report's index is the full cycle, the third's overflows it.
      b[1] = static_cast<std::uint8_t>(n == 1 ? 5 : n == 2 ? 6 : n);
      b[2] = 0xAA, b[3] = 0xBB, b[4] = 0xCC, b[5] = 0xDD;
      b[1 + 5] = 0x34, b[1 + 6] = 0x12;  // 4660
      for (std::size_t at = 7; at + 1 < p; at += 2) b[1 + at] = b[1 + at + 1] = at + 2 < p ? 0 : 0xFF;  // 0, then 65535
      return static_cast<int>(len);
    }
    errno = EPIPE;
    return -1;
  }
  int set_feature(int, const void*, size_t) override { return -1; }
};

class PartialDisplayTest : public HidrawTest<SimPartial> {
 protected:
  ~PartialDisplayTest() override { std::signal(SIGINT, SIG_DFL); }
};

TEST_F(PartialDisplayTest, StreamsUntilInterrupted) {
  const std::string save = dir + "/pd.txt";
  EXPECT_EQ(run_hid({"-l", "-E", "5", "-Z", "-X", save}), 0);
  EXPECT_EQ(sim.reads, 4);
  EXPECT_EQ(pd_running, 0);
  const std::string line1 = "05 (AA BB CC DD) :  4660     0     0     0     0     0     0 65535 \n";
  const std::string expected = "00 (AA BB CC DD) :  4660     0     0     0     0     0     0 65535 \n" + line1 +
                               "03 (AA BB CC DD) :  4660     0     0     0     0     0     0 65535 \n";
  std::stringstream file;
  file << std::ifstream(save).rdbuf();
  EXPECT_EQ(file.str(), expected);
  const std::string text = out();
  EXPECT_THAT(text, HasSubstr("total_sz = 38, partial_data_sz = 21, full_cycle = 5\n"));
  EXPECT_THAT(text, HasSubstr(line1 + "index overflow(06)! Ignore.\n"));
  EXPECT_EQ(sim.open_fds, 0);
  // Two good passes wait the polling period; the one that saw the interrupt does not.
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(10) + std::chrono::microseconds(100));
}

TEST_F(PartialDisplayTest, NegativeRateIsRefusedBeforeTheNodeIsOpened) {
  EXPECT_EQ(run_hid({"-E", "-1", "-Z"}), 256 - 14);
  EXPECT_EQ(err(), "polling rate -1 ms is negative, 0 or more is needed!\n");
  EXPECT_TRUE(sim.opened.empty());
  EXPECT_EQ(run_hid({"-E", "0", "-Z"}), 0);
  EXPECT_EQ(sim.reads, 4);
}

// The shortest reports that carry a value: (P - 1) / 2 - 2 values, and whole values only.
TEST_F(PartialDisplayTest, ShortestReports) {
  for (std::uint8_t size : {7, 8}) {
    SCOPED_TRACE(size);
    SimPartial short_sim(size);
    Env e(port, short_sim, clock, env.out, env.err);
    const std::string save = dir + "/pd.txt";
    const std::size_t before = out().size();
    EXPECT_EQ(run_with(e, {"-l", "-E", "1", "-X", save}), 0);
    EXPECT_THAT(out().substr(before),
                HasSubstr("total_sz = 38, partial_data_sz = " + std::to_string(size) + ", full_cycle = 38\n"));
    std::stringstream file;
    file << std::ifstream(save).rdbuf();
    EXPECT_THAT(file.str(), ::testing::StartsWith("00 (AA BB CC DD) :  4660 \n05 (AA BB CC DD) :  4660 \n"));
  }
}

TEST_F(PartialDisplayTest, Failures) {
  struct Case {
    const char* name;
    bool descriptor_fails;
    bool info_fails;
    std::string save;
    int status;
    std::string line;
    int reads;
  };
  const std::string missing = dir + "/missing/pd.txt";
  const Case cases[] = {
      {"descriptor", true, false, "", 256 - 14, "", 0},
      {"information report", false, true, "", 256 - 14, "Get HID_CFG_ID failed!\n", 0},
      {"save file", false, false, missing, 256 - 14, "Open " + missing + " failed!\n", 0},
      {"full device", false, false, "/dev/full", 255, "Write partial data to file failed!\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.descriptor_fails = c.descriptor_fails;
    sim.info_fails = c.info_fails;
    sim.reads = 0;
    std::vector<std::string> args = {"-l", "-E", "1"};
    if (!c.save.empty()) args.insert(args.end(), {"-X", c.save});
    const std::size_t before = out().size();
    EXPECT_EQ(run_hid(args), c.status);
    EXPECT_THAT(out().substr(before), HasSubstr(c.line));
    EXPECT_EQ(sim.reads, c.reads);
    EXPECT_EQ(sim.open_fds, 0);
  }
}

TEST_F(PartialDisplayTest, ShowWithoutLogPrintsNothingAndAFailedLastReadCounts) {
  sim.fail_read = 3;
  const int status = run_hid({"-E", "1", "-Z"});
  EXPECT_EQ(status, 255);  // the failed read's -1
  EXPECT_EQ(out(), "");
  EXPECT_EQ(sim.reads, 4);

  sim.descriptor = {0x75, 0x08, 0x85, 0x09, 0x95, 0x06, 0xB1, 0x02, 0xC0};
  EXPECT_EQ(run_hid({"-l", "-E", "1"}), 256 - 14);
  EXPECT_THAT(out(), HasSubstr("No partial data ID in RD!\n"));
}

// A node that is gone ends the stream at its first failure that shows it: an error that says so, or
// four failed reads in a row. One line on standard error names the error, and the run ends with the
// failure of the node (-5), with or without the debug log; the passing failures before it wait 0.1 ms
// each, as any failed read does.
TEST_F(PartialDisplayTest, NodeGoneEndsTheStream) {
  struct Case {
    const char* name;
    int error;
    bool log;
    int reads;           // the reads done, two good ones first
    const char* line;    // on standard error
    int passing_lines;   // "Get partial data failed!" debug lines
  };
  const Case cases[] = {
      {"no such device", ENODEV, true, 3, "Get partial data failed: No such device\n", 0},
      {"server gone", ECONNABORTED, true, 3, "Get partial data failed: Software caused connection abort\n", 0},
      {"not connected, without the log", ENOTCONN, false, 3,
       "Get partial data failed: Transport endpoint is not connected\n", 0},
      {"input/output errors", EIO, true, 6, "Get partial data failed: Input/output error\n", 3},
      {"input/output errors, without the log", EIO, false, 6, "Get partial data failed: Input/output error\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimPartial gone;
    gone.fail_from = 2;
    gone.fail_errno = c.error;
    gone.interrupt_after = 1000;  // a stream that goes on is stopped here, and its count tells
    Env e(port, gone, clock, env.out, env.err);
    const std::size_t out_before = out().size(), err_before = err().size();
    transcript.clear();
    const std::string save = dir + "/pd.txt";
    std::vector<std::string> args = {"-E", "5", "-Z", "-X", save};
    if (c.log) args.insert(args.begin(), "-l");
    EXPECT_EQ(run_with(e, args), 256 - 5);
    EXPECT_EQ(gone.reads, c.reads);
    EXPECT_EQ(err().substr(err_before), c.line);
    const std::string text = out().substr(out_before);
    EXPECT_EQ(count(text, "Get partial data failed!\n"), c.passing_lines);
    EXPECT_EQ(count(text, "(AA BB CC DD)"), c.log ? 2 : 0);
    EXPECT_EQ(gone.open_fds, 0);
    // The two good reads wait the polling period; each passing failure 0.1 ms; the last none.
    std::vector<unsigned> waits_us;
    for (const auto& event : transcript) {
      if (event.kind == touch::testing::Event::Kind::kSleep) waits_us.push_back(event.ms * 1000);
      if (event.kind == touch::testing::Event::Kind::kSleepUs) waits_us.push_back(event.us);
    }
    std::vector<unsigned> want = {5000, 5000};
    want.resize(2 + (c.reads - 3), 100);
    EXPECT_EQ(waits_us, want);
    std::stringstream file;
    file << std::ifstream(save).rdbuf();
    EXPECT_EQ(count(file.str(), "\n"), 2);
  }
}

// The interrupt's line goes straight to standard output, and only with the debug log.
TEST_F(PartialDisplayTest, InterruptLineWithTheLogOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"-l", "-E", "1"}, "Ctrl-C pressed, exit!\n"},
      {{"-E", "1"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string captured = dir + "/stdout";
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
    sim.reads = 0;
    const int status = run_hid(c.args);
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(sim.reads, sim.interrupt_after);
    std::stringstream text;
    text << std::ifstream(captured).rdbuf();
    EXPECT_EQ(text.str(), c.line);
  }
}

}  // namespace
}  // namespace panelwright::testing
