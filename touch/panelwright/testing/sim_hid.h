#pragma once
// A simulated controller behind the hidraw calls: its ids, report descriptor and information report,
// the firmware update over reports 10 and 11 (the controller names the partition it wants next in
// report 11 and takes it in chunks of report 10), and the partial-data report 9. Faults are injected
// through the public fields. Every path opens the one node.

#include <csignal>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "hidraw_io.h"
#include "transcript.h"

namespace panelwright::testing {

class SimHidController final : public touch::HidrawIo {
 public:
  struct Want {
    std::uint8_t id;
    std::uint32_t size_kib;
  };
  SimHidController();
  // Entry n of the firmware layout in the information report.
  void set_entry(int n, std::uint8_t id, std::uint16_t start_kib, std::uint16_t size_kib);

  std::uint16_t vendor = 0x4858, product = 0x2A07;
  // Reports 5 (255 bytes), 9 (21), 10 (64) and 11 (1), all feature reports.
  std::vector<std::uint8_t> descriptor;
  bool descriptor_fails = false;  // the descriptor's size cannot be read
  std::vector<std::uint8_t> info = std::vector<std::uint8_t>(255, 0);
  bool info_fails = false;
  std::size_t chunk_size = 64;  // the data report's length that the controller takes
  // What each update asks for.
  std::vector<Want> main_wants = {{0xA1, 127}, {0xA2, 111}};
  std::vector<Want> bootloader_wants = {{0xAB, 12}};
  int busy_polls = 0;                          // busy answers before each partition id (-1: always)
  std::uint8_t busy_byte = 0xA0;               // the busy answer
  int refuse_chunk = 0;                        // the chunk with this number (from 1) is refused
  std::uint8_t final_byte = 0xB1;              // the answer after the last partition
  bool refuse_main_without_bootloader = false;  // 0xC1 until a bootloader update succeeded
  bool refuse_bootloader = false;               // 0xC2 (no main code) to a bootloader update
  bool silent_after_last = false;               // report 11 unreadable once all partitions arrived
  // Report 9: the cycle index runs from 0 to partial_cycles - 1; the read numbered stop_after
  // (from 1) clears *running.
  int partial_cycles = 1;
  volatile std::sig_atomic_t* running = nullptr;
  int stop_after = 1;
  // Report 8, the diagnostics frame, as read (unreadable while empty), and report 12: a self-test
  // command is taken and the status read back is test_status then zero bytes.
  std::vector<std::uint8_t> frame;
  std::uint8_t test_status = 0xFF;
  std::vector<std::uint8_t> test_commands;  // the command bytes received

  int test_busy_polls = 0;  // after a test command, report 12 reads 0xF2 this many times first

  // What the tool did: opens (with the path), closes, ids, descriptor reads and feature reports
  // (the bytes sent; the bytes answered). None when null.
  touch::testing::Transcript* transcript = nullptr;
  // Fault injection on feature reports, counted together from 1 in `feature_calls`: the call with
  // number fail_at fails with EIO; the read with number short_at answers one byte short.
  int fail_at = 0;
  int short_at = 0;
  int feature_calls = 0;
  // Reports that are read with at most this many data bytes answered (the kernel's count says so),
  // and reports whose reads always fail.
  std::map<std::uint8_t, std::size_t> answer_len;
  std::set<std::uint8_t> unreadable;

  std::vector<std::uint8_t> starts;                                          // start values received
  std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> received;  // partitions, in order
  int chunks = 0;
  int open_fds = 0;
  int partial_reads = 0;

  bool exists(const char* path) override;
  int open(const char* path, int flags) override;
  int close(int fd) override;
  ssize_t write(int fd, const void* buf, size_t len) override;
  ssize_t read(int fd, void* buf, size_t len) override;
  int set_feature(int fd, const void* buf, size_t len) override;
  int get_feature(int fd, void* buf, size_t len) override;
  int get_raw_info(int fd, hidraw_devinfo* info) override;
  int get_report_descriptor_size(int fd, int* size) override;
  int get_report_descriptor(int fd, hidraw_report_descriptor* desc) override;

 private:
  // Report 11 as read, or -1 when it cannot be read.
  int status();
  int answer_feature(std::uint8_t* b, size_t len);
  int take_feature(const std::uint8_t* b, size_t len);
  void log(touch::testing::Event::Kind kind, const void* bytes, std::size_t len, const char* path = nullptr);
  int test_busy_left_ = 0;

  enum { kIdle, kWaiting, kReceiving, kDone } state_ = kIdle;
  bool bootloader_ = false;
  bool bootloader_done_ = false;
  std::deque<Want> wants_;
  int busy_left_ = 0;
  std::uint8_t last_ = 0;
};

}  // namespace panelwright::testing
