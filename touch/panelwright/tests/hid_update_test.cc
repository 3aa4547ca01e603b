// The HID firmware update against a simulated controller speaking the report 10 / 11 protocol.

#include <gmock/gmock.h>

#include <cstring>
#include <deque>
#include <map>

#include "fixture.h"
#include "orvan_protocol.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SimHidUpdater final : public touch::HidrawIo {
 public:
  struct Want {
    std::uint8_t id;
    std::uint32_t size_kib;
  };
  SimHidUpdater() {
    // Report 10: 64 bytes; report 11: 1 byte.
    descriptor = {0x85, 0x0A, 0x75, 0x08, 0x95, 0x40, 0xB1, 0x02, 0x85, 0x0B, 0x95, 0x01, 0xB1, 0x02, 0xC0};
    set_entry(0, 0xA1, 0, 127);
    set_entry(1, 0xA2, 129, 111);
    set_entry(9, 0xAB, 240, 12);
  }
  void set_entry(int n, std::uint8_t id, std::uint16_t start, std::uint16_t size) {
    std::uint8_t* e = &info[5 * n];
    e[0] = id, e[1] = start & 0xFF, e[2] = start >> 8, e[3] = size & 0xFF, e[4] = size >> 8;
  }

  std::vector<std::uint8_t> descriptor;
  std::vector<std::uint8_t> info = std::vector<std::uint8_t>(255, 0);
  bool info_fails = false;
  // What each update asks for.
  std::vector<Want> main_wants = {{0xA1, 127}, {0xA2, 111}};
  std::vector<Want> bootloader_wants = {{0xAB, 12}};
  int busy_polls = 0;               // 0xA0 answers before each partition id (-1: always)
  std::uint8_t final_byte = 0xB1;   // the answer after the last partition
  bool refuse_main_without_bootloader = false;  // 0xC1 until a bootloader update succeeded

  std::vector<std::uint8_t> starts;                            // start values received
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> received;  // partitions, in order
  int chunks = 0;
  int open_fds = 0;

  bool exists(const char* path) override { return std::strcmp(path, "/dev/hidraw0") == 0; }
  int open(const char*, int) override {
    ++open_fds;
    return 50;
  }
  int close(int) override {
    --open_fds;
    return 0;
  }
  int get_raw_info(int, hidraw_devinfo* raw) override {
    raw->bustype = 0x18;
    raw->vendor = 0x4858;
    raw->product = 0x2A07;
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
    if (b[0] == 11 && len == 2) {
      starts.push_back(b[1]);
      bootloader_ = b[1] == orvan::kHidStartBootloader;
      wants_ = std::deque<Want>(bootloader_ ? bootloader_wants.begin() : main_wants.begin(),
                                bootloader_ ? bootloader_wants.end() : main_wants.end());
      busy_left_ = busy_polls;
      state_ = kWaiting;
      return static_cast<int>(len);
    }
    if (b[0] == 10 && state_ == kReceiving && len == 65) {
      ++chunks;
      auto& data = received.back().second;
      data.insert(data.end(), b + 1, b + len);
      if (data.size() == wants_.front().size_kib * 1024) {
        wants_.pop_front();
        busy_left_ = busy_polls;
        state_ = kWaiting;
      }
      return static_cast<int>(len);
    }
    errno = EPIPE;
    return -1;
  }
  int get_feature(int, void* buf, size_t len) override {
    auto* b = static_cast<std::uint8_t*>(buf);
    if (b[0] == 5) {
      if (info_fails) {
        errno = EIO;
        return -1;
      }
      std::memcpy(b + 1, info.data(), std::min<std::size_t>(len - 1, 255));
      return 256;
    }
    if (b[0] == 11 && len == 2) {
      b[1] = status();
      return 2;
    }
    errno = EPIPE;
    return -1;
  }
  ssize_t write(int, const void*, size_t) override { return -1; }
  ssize_t read(int, void*, size_t) override { return -1; }

 private:
  std::uint8_t status() {
    if (state_ == kIdle) return 0x00;
    if (state_ == kDone) return last_;
    if (!bootloader_ && refuse_main_without_bootloader && !bootloader_done_) return 0xC1;
    if (wants_.empty()) {
      state_ = kDone;
      last_ = final_byte;
      if (bootloader_ && final_byte == 0xB1) bootloader_done_ = true;
      return last_;
    }
    if (state_ == kWaiting && busy_left_ != 0) {
      if (busy_left_ > 0) --busy_left_;
      return 0xA0;
    }
    if (state_ == kWaiting) {
      state_ = kReceiving;
      received.push_back({wants_.front().id, {}});
    }
    return wants_.front().id;
  }

  enum { kIdle, kWaiting, kReceiving, kDone } state_ = kIdle;
  bool bootloader_ = false;
  bool bootloader_done_ = false;
  std::deque<Want> wants_;
  int busy_left_ = 0;
  std::uint8_t last_ = 0;
};

class HidUpdateTest : public PanelwrightTest {
 protected:
  HidUpdateTest() : hid_env(port, sim, clock, env.out, env.err) {
    image = make_image(252 * 1024, 0x0200);
    sim.info[52] = 0x01, sim.info[53] = 0x00;  // the controller runs version 0x0100
    path = write_file(image);
  }
  int run_hid(std::vector<std::string> args) {
    args.insert(args.begin(), "panelwright");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    return run(static_cast<int>(args.size()), argv.data(), hid_env);
  }
  std::vector<std::uint8_t> slice(std::uint32_t start_kib, std::uint32_t size_kib) const {
    return {image.begin() + start_kib * 1024, image.begin() + (start_kib + size_kib) * 1024};
  }

  SimHidUpdater sim;
  Env hid_env;
  std::vector<std::uint8_t> image;
  std::string path;
  OrvanOptions opts;
  OrvanDeviceIds ids;
  std::int32_t status = 0;
};

TEST_F(HidUpdateTest, MainCodeSendsThePartitionsInOrderAndRebinds) {
  EXPECT_EQ(run_hid({"-l", "-U", path}), 0);
  ASSERT_EQ(sim.received.size(), 2u);
  EXPECT_EQ(sim.received[0].first, 0xA1);
  EXPECT_EQ(sim.received[0].second, slice(0, 127));
  EXPECT_EQ(sim.received[1].first, 0xA2);
  EXPECT_EQ(sim.received[1].second, slice(129, 111));
  EXPECT_EQ(sim.chunks, 2032 + 1776);
  EXPECT_EQ(sim.starts, std::vector<std::uint8_t>{orvan::kHidStartMain});
  const std::string text = out();
  EXPECT_THAT(text, HasSubstr("[new]Sending trunk 1/2032 of 127 kb\r"));
  EXPECT_THAT(text, HasSubstr("[new]Sending trunk 2032/2032 of 127 kb\r\n"));
  EXPECT_THAT(text, HasSubstr("Update succeed!\n"));
  // The successful update asks for the rebind.
  EXPECT_EQ(port.rebinds, 1);
  EXPECT_EQ(port.rebind_vendor, 0x4858u);
  EXPECT_EQ(port.rebind_product, 0x2A07u);
  EXPECT_THAT(text, HasSubstr("It takes "));
  EXPECT_EQ(sim.open_fds, 0);
}

TEST_F(HidUpdateTest, VersionCheckAndForce) {
  sim.info[52] = 0x02, sim.info[53] = 0x00;  // same version as the image
  opts.fw_path = path.c_str();
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), 1);
  EXPECT_TRUE(sim.starts.empty());

  // Forced without an information report: the built-in layout, no version check.
  sim.info_fails = true;
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), 1);
  opts.flags = FLAG_FORCE;
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), 0);
  EXPECT_EQ(status, 0x77);
  ASSERT_EQ(sim.received.size(), 2u);
  EXPECT_EQ(sim.received[1].second, slice(129, 111));
}

TEST_F(HidUpdateTest, BusyPastSevenSecondsTimesOut) {
  sim.busy_polls = -1;
  debug_log = 1;
  opts.fw_path = path.c_str();
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), -5);
  EXPECT_EQ(status, -253);
  EXPECT_THAT(out(), HasSubstr("Polling for 0xA1 timeout!\n"));
  EXPECT_GE(clock.now(), std::chrono::seconds(7));
  EXPECT_LT(clock.now(), std::chrono::seconds(9));

  // A short busy spell is waited out.
  sim.busy_polls = 3;
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), 0);
}

TEST_F(HidUpdateTest, NoBootloaderRunsTheBootloaderUpdateFirst) {
  sim.refuse_main_without_bootloader = true;
  EXPECT_EQ(run_hid({"-l", "-A", path}), 0);
  EXPECT_EQ(sim.starts, (std::vector<std::uint8_t>{orvan::kHidStartMain, orvan::kHidStartBootloader,
                                                   orvan::kHidStartMain}));
  ASSERT_EQ(sim.received.size(), 3u);
  EXPECT_EQ(sim.received[0].first, 0xAB);
  EXPECT_EQ(sim.received[0].second, slice(240, 12));
  EXPECT_THAT(out(), HasSubstr("Can't update Main code due to no Bootloader(0xC1)!\n"
                               "polling for 0xA1, but result(0xC1) not expected!\n"));
  EXPECT_THAT(out(), HasSubstr("Bootloader update succeed!\n"));

  // Without that answer, the main code goes first and then the bootloader.
  SimHidUpdater fresh;
  Env fresh_env(port, fresh, clock, env.out, env.err);
  std::vector<std::string> args = {"panelwright", "-A", path};
  std::vector<char*> argv = {args[0].data(), args[1].data(), args[2].data(), nullptr};
  EXPECT_EQ(run(3, argv.data(), fresh_env), 0);
  EXPECT_EQ(fresh.starts, (std::vector<std::uint8_t>{orvan::kHidStartMain, orvan::kHidStartBootloader}));
}

TEST_F(HidUpdateTest, FailureReasons) {
  debug_log = 1;
  opts.fw_path = path.c_str();
  sim.final_byte = 0xB3;
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), -5);
  EXPECT_EQ(status, 0xB3);
  EXPECT_THAT(out(), HasSubstr("polling for 0xB1, but result(0xB3) not expected!\nUpdate failed, reason PW\n"));
  EXPECT_EQ(hid_update_bootloader(hid_env, &opts, &ids, &status), -5);
  EXPECT_THAT(out(), HasSubstr("polling for 0xB1, but result(0xB3) not expected!\nUpdate failed, wrong PW\n"));
  EXPECT_EQ(opts.flags & FLAG_REBIND, 0);

  // A main update that fails otherwise ends operation 7.
  const std::size_t before = out().size();
  EXPECT_EQ(run_hid({"-A", path}), 251);
  EXPECT_THAT(out().substr(before), ::testing::EndsWith("free fw data\nhid_main_update no go, errorCode = -5\n"));
}

TEST_F(HidUpdateTest, ImageAndNodeFailures) {
  // A partition past the end of the image is refused before the update starts.
  const std::string short_path = write_file(make_image(200 * 1024), "short.bin");
  opts.fw_path = short_path.c_str();
  sim.info[52] = 0;
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), -61);
  EXPECT_EQ(status, -255);
  EXPECT_TRUE(sim.starts.empty());
  EXPECT_EQ(sim.open_fds, 0);

  opts.fw_path = "/nonexistent.bin";
  EXPECT_EQ(hid_update_bootloader(hid_env, &opts, &ids, &status), -61);
  EXPECT_EQ(status, -255);

  NoHidraw none;
  Env none_env(port, none, clock, env.out, env.err);
  opts.fw_path = path.c_str();
  EXPECT_EQ(hid_update_main(none_env, &opts, &ids, &status), kErrNoDevice);
  EXPECT_EQ(status, -256);

  // A descriptor without the data report ends early with 0.
  sim.descriptor = {0x85, 0x0B, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x02, 0xC0};
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), 0);
  EXPECT_EQ(status, 0x77);
  EXPECT_TRUE(sim.starts.empty());
}

}  // namespace
}  // namespace panelwright::testing
