#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "panelwright.h"
#include "sim_clock.h"
#include "sim_i2c_bus.h"
#include "sim_orvan.h"
#include "sim_port.h"
#include "transcript.h"

namespace panelwright::testing {

// hidraw calls that find no node.
class NoHidraw final : public touch::HidrawIo {
 public:
  int open(const char*, int) override { return fail(); }
  int close(int) override { return fail(); }
  ssize_t write(int, const void*, size_t) override { return fail(); }
  ssize_t read(int, void*, size_t) override { return fail(); }
  int set_feature(int, const void*, size_t) override { return fail(); }
  int get_feature(int, void*, size_t) override { return fail(); }
  int get_raw_info(int, hidraw_devinfo*) override { return fail(); }
  int get_report_descriptor_size(int, int*) override { return fail(); }
  int get_report_descriptor(int, hidraw_report_descriptor*) override { return fail(); }
  bool exists(const char*) override { return false; }

 private:
  static int fail() {
    errno = ENOENT;
    return -1;
  }
};

// hidraw nodes that exist, with the ids they report, all with `descriptor`; at first the
// controller's one node, /dev/hidraw0. A node that does not open, or whose ids cannot be read,
// fails. Input, output and feature reports fail: a simulation adds the feature reports it answers.
class SimHidraw : public touch::HidrawIo {
 public:
  struct Node {
    bool opens = true;
    bool info = true;
    std::uint16_t vendor = kHidVendor, product = 0x2A07;
  };
  explicit SimHidraw(std::vector<std::uint8_t> d = {}) : descriptor(std::move(d)) {}
  std::map<std::string, Node> nodes = {{"/dev/hidraw0", {}}};
  std::vector<std::uint8_t> descriptor;
  std::vector<std::string> opened;
  int open_fds = 0;

  bool exists(const char* path) override { return nodes.count(path) != 0; }
  int open(const char* path, int) override {
    auto it = nodes.find(path);
    if (it == nodes.end() || !it->second.opens) return fail(ENOENT);
    opened.push_back(path);
    ++open_fds;
    fds_[next_] = path;
    return next_++;
  }
  int close(int fd) override {
    --open_fds;
    return fds_.erase(fd) ? 0 : fail(EBADF);
  }
  int get_raw_info(int fd, hidraw_devinfo* raw) override {
    const Node& node = nodes[fds_.at(fd)];
    if (!node.info) return fail(EIO);
    raw->bustype = 0x18;
    raw->vendor = static_cast<__s16>(node.vendor);
    raw->product = static_cast<__s16>(node.product);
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
  ssize_t write(int, const void*, size_t) override { return fail(EIO); }
  ssize_t read(int, void*, size_t) override { return fail(EIO); }
  int set_feature(int, const void*, size_t) override { return fail(EPIPE); }
  int get_feature(int, void*, size_t) override { return fail(EPIPE); }

 protected:
  static int fail(int error) {
    errno = error;
    return -1;
  }

 private:
  std::map<int, std::string> fds_;
  int next_ = 30;
};

// A panel of 3 x 2 channels: its descriptor (report 5: 255 bytes; report 8: 27 bytes; report 12:
// 4 bytes) and a valid frame of report 8 whose values are 10, 200, 30, 40, 65535 and 60.
std::vector<std::uint8_t> panel_descriptor();
std::vector<std::uint8_t> panel_frame();

// A firmware image: `len` bytes of a pattern, with a header naming `version` at offset 0x400 unless
// `header` is false.
std::vector<std::uint8_t> make_image(std::size_t len, std::uint16_t version = 0x0200, bool header = true);
// Makes the 16 bytes at `record` sum to zero (through byte 15).
void seal_record(std::uint8_t* record);

// Compares two transcripts event by event; a difference is shown with the events around it.
::testing::AssertionResult SameTranscript(const touch::testing::Transcript& want,
                                          const touch::testing::Transcript& got);

// The controller on the simulated bus, a simulated clock and the tool's streams captured.
class PanelwrightTest : public ::testing::Test {
 protected:
  PanelwrightTest();
  ~PanelwrightTest() override;

  // What the tool printed so far on each stream.
  std::string out();
  std::string err();
  // Writes `bytes` to a file in a scratch directory and returns its path.
  std::string write_file(const std::vector<std::uint8_t>& bytes, const std::string& name = "fw.bin");
  // Runs the whole program in `e` with these arguments (program name added).
  static int run_with(Env& e, std::vector<std::string> args);
  int run_args(std::vector<std::string> args) { return run_with(env, std::move(args)); }
  // The I2C writes to 0x48 whose first bytes are `prefix`.
  std::vector<std::vector<std::uint8_t>> writes_starting(const std::vector<std::uint8_t>& prefix) const;
  static int count(const std::string& text, const std::string& what);

  // What the tool did on the bus and each simulated wait, in order.
  touch::testing::Transcript transcript;
  touch::testing::SimClock clock{&transcript};
  touch::testing::SimI2cBus bus{&transcript};
  // The controller takes its time on the simulated clock.
  SimOrvan controller{&clock};
  SimPort port{bus};
  NoHidraw hid;
  Env env{port, hid, clock};
  std::string dir;

 private:
  char* out_buf_ = nullptr;
  char* err_buf_ = nullptr;
  std::size_t out_len_ = 0, err_len_ = 0;
};

// The same, with the hidraw calls answered by `sim` in `hid_env`.
template <typename Sim>
class HidrawTest : public PanelwrightTest {
 protected:
  // Runs the whole program in `hid_env`.
  int run_hid(std::vector<std::string> args) { return run_with(hid_env, std::move(args)); }

  Sim sim;
  Env hid_env{port, sim, clock, env.out, env.err};
};

}  // namespace panelwright::testing
