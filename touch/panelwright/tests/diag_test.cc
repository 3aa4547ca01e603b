// The diagnostics view against a simulated controller with a 3 x 2 panel.

#include <gmock/gmock.h>

#include <cstring>
#include <deque>

#include "fixture.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;

class SimDiag final : public touch::HidrawIo {
 public:
  SimDiag() {
    // Report 5: 255 bytes; report 8: 27 bytes; report 12: 4 bytes.
    descriptor = {0x75, 0x08, 0x85, 0x05, 0x96, 0xFF, 0x00, 0xB1, 0x02, 0x85, 0x08, 0x95, 0x1B,
                  0xB1, 0x02, 0x85, 0x0C, 0x95, 0x04, 0xB1, 0x02, 0xC0};
    frame.assign(27, 0);
    frame[0] = 0x01, frame[1] = 0x5A, frame[2] = 0xA5, frame[3] = 0x10, frame[4] = 0x20;
    const std::uint16_t values[] = {10, 200, 30, 40, 0xFFFF, 60};
    for (int j = 0; j < 6; ++j) frame[5 + 2 * j] = values[j] & 0xFF, frame[6 + 2 * j] = values[j] >> 8;
    for (int k = 0; k < 5; ++k) frame[17 + 2 * k] = static_cast<std::uint8_t>(k + 1);
  }
  std::vector<std::uint8_t> descriptor;
  std::vector<std::uint8_t> frame;
  int invalid_frames = 0;
  std::deque<std::vector<std::uint8_t>> statuses;  // report 12 answers; the last one repeats
  std::vector<std::vector<std::uint8_t>> commands;

  bool exists(const char* path) override { return std::strcmp(path, "/dev/hidraw0") == 0; }
  int open(const char*, int) override { return 70; }
  int close(int) override { return 0; }
  int get_raw_info(int, hidraw_devinfo* raw) override {
    raw->vendor = 0x4858;
    return 0;
  }
  int get_report_descriptor_size(int, int* size) override {
    *size = static_cast<int>(descriptor.size());
    return 0;
  }
  int get_report_descriptor(int, hidraw_report_descriptor* desc) override {
    std::memcpy(desc->value, descriptor.data(), std::min<std::size_t>(desc->size, descriptor.size()));
    return 0;
  }
  int set_feature(int, const void* buf, size_t len) override {
    const auto* b = static_cast<const std::uint8_t*>(buf);
    commands.emplace_back(b, b + len);
    return static_cast<int>(len);
  }
  int get_feature(int, void* buf, size_t len) override {
    auto* b = static_cast<std::uint8_t*>(buf);
    if (b[0] == 5) {
      std::memset(b + 1, 0, len - 1);
      b[1 + 168] = 3, b[1 + 169] = 2;
      return static_cast<int>(len);
    }
    if (b[0] == 8 && len == 28) {
      std::memcpy(b + 1, frame.data(), 27);
      if (invalid_frames > 0) --invalid_frames, b[2] = 0;
      return 28;
    }
    if (b[0] == 12 && len == 5 && !statuses.empty()) {
      std::memcpy(b + 1, statuses.front().data(), 4);
      if (statuses.size() > 1) statuses.pop_front();
      return 5;
    }
    errno = EPIPE;
    return -1;
  }
  ssize_t write(int, const void*, size_t) override { return -1; }
  ssize_t read(int, void*, size_t) override { return -1; }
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
}

TEST_F(DiagTest, SingleSelfTest) {
  sim.statuses = {{0xF1, 0, 0, 0}, {0xF3, 0, 0, 0}, {0xFF, 1, 0, 0}, {0xFF, 0, 0, 0}};
  // Noise is signed: 0xFFFF is -1, inside the bounds; 200 is not.
  EXPECT_EQ(run_hid({"-T", "0x22", "-M", "100", "-N", "-100", "-D"}), 255);
  EXPECT_EQ(out(), "Self test of 0x22 Failed! (rx:2, tx:1) : 200\n");
  ASSERT_EQ(sim.commands.size(), 2u);
  EXPECT_EQ(sim.commands[0], (std::vector<std::uint8_t>{12, 0x22, 0, 0, 0}));
  EXPECT_EQ(sim.commands[1], (std::vector<std::uint8_t>{12, 0x01, 0, 0, 0}));

  // Within the default bounds the test passes and the reset's answer is the result.
  sim.statuses = {{0xFF, 0, 0, 0}};
  EXPECT_EQ(run_hid({"-T", "0x21", "-D"}), 0);
  EXPECT_THAT(out(), HasSubstr("Self test of 0x21 PASS!\n"));

  // A test that reports an error is not done.
  sim.statuses = {{0xEF, 0, 0, 0}};
  EXPECT_EQ(run_hid({"-T", "0x21", "-D"}), 251);
}

}  // namespace
}  // namespace panelwright::testing
