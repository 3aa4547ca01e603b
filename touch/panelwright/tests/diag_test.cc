// The diagnostics view against a simulated controller with a 3 x 2 panel.

#include <gmock/gmock.h>

#include <cstring>
#include <deque>

#include "fixture.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SimDiag final : public SimHidraw {
 public:
  SimDiag() : SimHidraw(panel_descriptor()) {
    frame[0] = 0x01, frame[3] = 0x10, frame[4] = 0x20;
    for (int k = 0; k < 5; ++k) frame[17 + 2 * k] = static_cast<std::uint8_t>(k + 1);
  }
  std::vector<std::uint8_t> frame = panel_frame();
  int invalid_frames = 0;
  std::deque<std::vector<std::uint8_t>> statuses;  // report 12 answers; the last one repeats
  std::vector<std::vector<std::uint8_t>> commands;
  int status_reads = 0;

  int set_feature(int, const void* buf, size_t len) override {
    const auto* b = static_cast<const std::uint8_t*>(buf);
    commands.emplace_back(b, b + len);
    return static_cast<int>(len);
  }
  int get_feature(int, void* buf, size_t len) override {
    auto* b = static_cast<std::uint8_t*>(buf);
    if (b[0] == 5) {
      std::memset(b + 1, 0, len - 1);
      if (len > 1 + 169) b[1 + 168] = 3, b[1 + 169] = 2;
      return static_cast<int>(len);
    }
    if (b[0] == 8 && len == frame.size() + 1) {
      std::memcpy(b + 1, frame.data(), frame.size());
      if (invalid_frames > 0) --invalid_frames, b[2] = 0;
      return static_cast<int>(len);
    }
    if (b[0] == 12 && len == 5 && !statuses.empty()) {
      ++status_reads;
      std::memcpy(b + 1, statuses.front().data(), 4);
      if (statuses.size() > 1) statuses.pop_front();
      return 5;
    }
    errno = EPIPE;
    return -1;
  }
};

using DiagTest = HidrawTest<SimDiag>;

TEST_F(DiagTest, FrameView) {
  sim.invalid_frames = 1;
  EXPECT_EQ(run_hid({"-l", "-D"}), 0);
  EXPECT_THAT(out(), ::testing::EndsWith("header : 01 00 A5 10 20\nData:\nheader : 01 5A A5 10 20\nData:\n"
                                         "        RX[01] RX[02] RX[03]\n"
                                         "TX[01]:     10    200     30\n"
                                         "TX[02]:     40  65535     60\n"
                                         " DEBUG:      1      2      3\n"
                                         " DEBUG:      4      5\n"));
  EXPECT_TRUE(sim.commands.empty());
  // The invalid frame waits 16 ms before the next read.
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(16));

  // A data type is sent before the frame is read.
  const std::size_t before = out().size();
  EXPECT_EQ(run_hid({"-l", "-S", "0x3", "-D"}), 0);
  EXPECT_EQ(sim.commands, (std::vector<std::vector<std::uint8_t>>{{7, 3, 0, 0, 0}}));
  EXPECT_THAT(out().substr(before), HasSubstr("TX[02]:     40  65535     60\n"));
}

// Report 5 must reach the channel counts (bytes 168 and 169).
TEST_F(DiagTest, InformationReportLength) {
  for (std::uint8_t size : {170, 169}) {
    SCOPED_TRACE(size);
    sim.descriptor = panel_descriptor();
    sim.descriptor[5] = size, sim.descriptor[6] = 0;
    const std::size_t before = out().size();
    EXPECT_EQ(run_hid({"-l", "-D"}), size == 170 ? 0 : 256 - 61);
    EXPECT_EQ(count(out().substr(before), "RX[03]"), size == 170 ? 1 : 0);
  }
}

// A frame shorter than the panel's values is never valid, and no byte past its end is read.
TEST_F(DiagTest, ShortFrames) {
  struct Case {
    std::uint8_t count;  // report 8's size
    std::vector<std::uint8_t> frame;
    int headers;  // header lines shown
  };
  std::vector<std::uint8_t> one_short = sim.frame;  // one byte short of the last DEBUG value
  one_short.pop_back();
  const Case cases[] = {
      {2, {0x01, 0x5A}, 0},
      {5, {0x01, 0x5A, 0xA5, 0x10, 0x20}, 20},
      {26, one_short, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame.size());
    sim.descriptor = {0x75, 0x08, 0x85, 0x05, 0x96, 0xFF, 0x00, 0xB1, 0x02, 0x85, 0x08, 0x95, c.count, 0xB1, 0x02, 0xC0};
    sim.frame = c.frame;
    const std::size_t before = out().size();
    EXPECT_EQ(run_hid({"-l", "-D"}), 0);
    const std::string text = out().substr(before);
    EXPECT_EQ(count(text, "header : 01 5A A5 10 20\nData:\n"), c.headers);
    EXPECT_THAT(text, Not(HasSubstr("RX[01]")));
  }
}

TEST_F(DiagTest, SingleSelfTest) {
  sim.statuses = {{0xF1, 0, 0, 0}, {0xF3, 0, 0, 0}, {0xFF, 1, 0, 0}, {0xFF, 0, 0, 0}};
  // Noise is signed: 0xFFFF is -1, inside the bounds; 200 is not.
  EXPECT_EQ(run_hid({"-T", "0x22", "-M", "100", "-N", "-100", "-D"}), 255);
  EXPECT_EQ(out(), "Self test of 0x22 Failed! (rx:2, tx:1) : 200\n");
  // Each stage waits 16 ms before the next poll.
  EXPECT_EQ(sim.status_reads, 4);
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(3 * 16));
  ASSERT_EQ(sim.commands.size(), 2u);
  EXPECT_EQ(sim.commands[0], (std::vector<std::uint8_t>{12, 0x22, 0, 0, 0}));
  EXPECT_EQ(sim.commands[1], (std::vector<std::uint8_t>{12, 0x01, 0, 0, 0}));

  // Within the default bounds the test passes and the reset's answer is the result.
  sim.statuses = {{0xFF, 0, 0, 0}};
  EXPECT_EQ(run_hid({"-T", "0x21", "-D"}), 0);
  EXPECT_THAT(out(), HasSubstr("Self test of 0x21 PASS!\n"));

  // A test that reports an error is not done, and is not polled again.
  sim.statuses = {{0xEF, 0, 0, 0}};
  sim.status_reads = 0;
  EXPECT_EQ(run_hid({"-T", "0x21", "-D"}), 251);
  EXPECT_EQ(sim.status_reads, 1);
}

}  // namespace
}  // namespace panelwright::testing
