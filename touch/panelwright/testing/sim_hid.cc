/*
 * Plays the controller's side of a feature-report conversation, with no device behind it.
 * set_feature and get_feature count and log the calls and apply the injected faults, then hand
 * over to take_feature and answer_feature. An update is a small state machine: a start value on
 * report 11 loads the wanted partitions, reading report 11 through status() opens the next one,
 * and chunks on report 10 fill it until it is whole. Reads of report 11 therefore move the update
 * along, and a chunk sent before the partition's id was read is refused. Results follow the system
 * call convention, a count that includes the id byte or -1 with errno set.
 */
#include "sim_hid.h"

#include <cerrno>
#include <cstring>

#include "orvan_protocol.h"

namespace panelwright::testing {
namespace {

constexpr std::uint8_t kReportInfo = 5;
constexpr std::uint8_t kReportFrame = 8;
constexpr std::uint8_t kReportSelfTest = 12;
constexpr std::uint8_t kReportPartial = 9;
constexpr std::uint8_t kReportData = 10;
constexpr std::uint8_t kReportStatus = 11;
// Data bytes only; with the report id in front, a read of this report has to be 22 bytes long.
constexpr std::size_t kPartialLength = 21;

int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

SimHidController::SimHidController() {
  descriptor = {
      0x06, 0x00, 0xFF,        // Usage Page (vendor-defined)
      0x09, 0x01,              // Usage (1)
      0xA1, 0x01,              // Collection (Application)
      0x75, 0x08,              //   Report Size (8)
      0x85, 0x05, 0x96, 0xFF, 0x00, 0xB1, 0x02,  // report 5: 255 bytes
      0x85, 0x09, 0x95, 0x15, 0xB1, 0x02,        // report 9: 21 bytes
      0x85, 0x0A, 0x95, 0x40, 0xB1, 0x02,        // report 10: 64 bytes
      0x85, 0x0B, 0x95, 0x01, 0xB1, 0x02,        // report 11: 1 byte
      0xC0,                    // End Collection
  };
  // The sizes match the default main_wants and bootloader_wants. The second entry ends at 129 +
  // 111 = 240 KiB, where the third starts.
  set_entry(0, 0xA1, 0, 127);
  set_entry(1, 0xA2, 129, 111);
  set_entry(9, 0xAB, 240, 12);
}

// An entry takes five bytes: the id, then start and size, low byte first. Entry 9 fills bytes 45
// to 49, by default AB F0 00 0C 00. With 255 bytes of info, n has to stay within 0 to 50.
void SimHidController::set_entry(int n, std::uint8_t id, std::uint16_t start_kib, std::uint16_t size_kib) {
  std::uint8_t* e = &info[5 * n];
  e[0] = id;
  e[1] = start_kib & 0xFF, e[2] = start_kib >> 8;
  e[3] = size_kib & 0xFF, e[4] = size_kib >> 8;
}

bool SimHidController::exists(const char* path) { return std::strcmp(path, "/dev/hidraw0") == 0; }

void SimHidController::log(touch::testing::Event::Kind kind, const void* bytes, std::size_t len, const char* path) {
  if (!transcript) return;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  transcript->push_back({kind, std::vector<std::uint8_t>(p, p + len), 0, path ? path : ""});
}

// The descriptor is a fixed number that the other calls ignore, so all opens share one controller
// state; open_fds shows whether opens and closes balance.
int SimHidController::open(const char* path, int) {
  log(touch::testing::Event::Kind::kOpen, nullptr, 0, path);
  ++open_fds;
  return 50;
}

int SimHidController::close(int) {
  log(touch::testing::Event::Kind::kClose, nullptr, 0);
  --open_fds;
  return 0;
}

ssize_t SimHidController::write(int, const void*, size_t) { return fail(EPIPE); }
ssize_t SimHidController::read(int, void*, size_t) { return fail(EAGAIN); }

int SimHidController::get_raw_info(int, hidraw_devinfo* raw) {
  log(touch::testing::Event::Kind::kRawInfo, nullptr, 0);
  raw->bustype = 0x18;
  raw->vendor = static_cast<__s16>(vendor);
  raw->product = static_cast<__s16>(product);
  return 0;
}

int SimHidController::get_report_descriptor_size(int, int* size) {
  log(touch::testing::Event::Kind::kReportDescriptorSize, nullptr, 0);
  if (descriptor_fails) return fail(EIO);
  *size = static_cast<int>(descriptor.size());
  return 0;
}

int SimHidController::get_report_descriptor(int, hidraw_report_descriptor* desc) {
  std::memcpy(desc->value, descriptor.data(), std::min<std::size_t>(desc->size, descriptor.size()));
  // Logged after the copy, so the transcript holds the bytes handed out, cut to the size the
  // caller set.
  log(touch::testing::Event::Kind::kReportDescriptor, desc->value, std::min<std::size_t>(desc->size, descriptor.size()));
  return 0;
}

int SimHidController::set_feature(int, const void* buf, size_t len) {
  log(touch::testing::Event::Kind::kSetFeature, buf, len);
  // The failing call is logged but does not reach take_feature, so the update state stays as it
  // was. Counting starts at 1, which makes a fail_at of 0 mean no failure.
  if (++feature_calls == fail_at) return fail(EIO);
  return take_feature(static_cast<const std::uint8_t*>(buf), len);
}

int SimHidController::get_feature(int, void* buf, size_t len) {
  auto* b = static_cast<std::uint8_t*>(buf);
  if (++feature_calls == fail_at) {
    log(touch::testing::Event::Kind::kGetFeature, b, 1);
    return fail(EIO);
  }
  // An unreadable report is not passed on, so it uses up no busy answer and leaves the update
  // where it is.
  int result = unreadable.count(b[0]) ? fail(EIO) : answer_feature(b, len);
  if (result > 0 && feature_calls == short_at) --result;
  // The limit excludes the id byte: with answer_len 4 for report 9, a 22-byte answer becomes 5 and
  // the rest of the buffer is cleared.
  if (auto it = answer_len.find(b[0]); it != answer_len.end() && result > static_cast<int>(it->second) + 1) {
    result = static_cast<int>(it->second) + 1;
    std::memset(b + result, 0, len - static_cast<std::size_t>(result));
  }
  log(touch::testing::Event::Kind::kGetFeature, b, result > 0 ? static_cast<std::size_t>(result) : 1);
  return result;
}

int SimHidController::take_feature(const std::uint8_t* b, size_t len) {
  // Only the two start values begin an update.
  if (b[0] == kReportStatus && len == 2 && b[1] != orvan::kHidStartMain && b[1] != orvan::kHidStartBootloader)
    return fail(EPIPE);
  if (b[0] == kReportStatus && len == 2) {
    starts.push_back(b[1]);
    bootloader_ = b[1] == orvan::kHidStartBootloader;
    // The wants are copied afresh, so a new start begins again at the first partition even in the
    // middle of an update. What was received before stays in received.
    wants_ = std::deque<Want>(bootloader_ ? bootloader_wants.begin() : main_wants.begin(),
                              bootloader_ ? bootloader_wants.end() : main_wants.end());
    busy_left_ = busy_polls;
    state_ = kWaiting;
    return static_cast<int>(len);
  }
  if (b[0] == kReportSelfTest && len > 1) {
    test_commands.push_back(b[1]);
    test_busy_left_ = test_busy_polls;
    return static_cast<int>(len);
  }
  // A refused chunk does not raise chunks, so sending it again is refused as well. The count runs
  // on across partitions and updates.
  if (b[0] == kReportData && state_ == kReceiving && len == chunk_size + 1 && chunks + 1 != refuse_chunk) {
    ++chunks;
    auto& data = received.back().second;
    data.insert(data.end(), b + 1, b + len);
    // The partition is whole when no further chunk fits in it.
    if (data.size() + chunk_size > wants_.front().size_kib * 1024) {
      wants_.pop_front();
      busy_left_ = busy_polls;
      state_ = kWaiting;
    }
    return static_cast<int>(len);
  }
  return fail(EPIPE);
}

int SimHidController::answer_feature(std::uint8_t* b, size_t len) {
  if (b[0] == kReportInfo) {
    if (info_fails) return fail(EIO);
    std::memcpy(b + 1, info.data(), std::min<std::size_t>(len - 1, info.size()));
    return static_cast<int>(std::min<std::size_t>(len, info.size() + 1));
  }
  if (b[0] == kReportStatus && len == 2) {
    const int byte = status();
    if (byte < 0) return fail(EIO);
    b[1] = static_cast<std::uint8_t>(byte);
    return 2;
  }
  if (b[0] == kReportPartial && len == kPartialLength + 1) {
    // A cycle index, a header, then values that count up from the read's number.
    const int n = partial_reads++;
    // partial_reads was already raised, so stop_after counts from 1. The read that clears the flag
    // is still answered in full.
    if (running && partial_reads == stop_after) *running = 0;
    std::memset(b + 1, 0, kPartialLength);
    b[1] = static_cast<std::uint8_t>(n % partial_cycles);
    b[2] = 0xAA;
    // Fills bytes 6 to 21 with eight 16-bit values, low byte first; the read with n = 3 carries 3
    // to 10.
    for (std::size_t at = 6, v = static_cast<std::size_t>(n); at + 1 < kPartialLength + 1; at += 2, ++v) {
      b[at] = static_cast<std::uint8_t>(v);
      b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    return static_cast<int>(len);
  }
  if (b[0] == kReportFrame && !frame.empty()) {
    std::memset(b + 1, 0, len - 1);
    std::memcpy(b + 1, frame.data(), std::min(len - 1, frame.size()));
    return static_cast<int>(len);
  }
  if (b[0] == kReportSelfTest && len > 1) {
    std::memset(b + 1, 0, len - 1);
    // With test_busy_polls at 2, a command is followed by two reads of 0xF2 and then test_status.
    b[1] = test_busy_left_ > 0 ? 0xF2 : test_status;
    if (test_busy_left_ > 0) --test_busy_left_;
    return static_cast<int>(len);
  }
  return fail(EPIPE);
}

// The order of the checks matters: a refusal comes before any partition is named and leaves the
// state alone, so it repeats on each poll until something changes it.
int SimHidController::status() {
  if (state_ == kIdle) return 0x00;
  if (state_ == kDone) return last_;
  if (!bootloader_ && refuse_main_without_bootloader && !bootloader_done_) return 0xC1;
  if (bootloader_ && refuse_bootloader) return 0xC2;
  // Checked before the busy count, so the final byte comes at once after the last partition,
  // without busy answers.
  if (wants_.empty()) {
    if (silent_after_last) return -1;
    state_ = kDone;
    last_ = final_byte;
    if (bootloader_ && final_byte == 0xB1) bootloader_done_ = true;
    return last_;
  }
  if (state_ == kWaiting && busy_left_ != 0) {
    // A count of -1 is not lowered, which keeps the controller busy until another start.
    if (busy_left_ > 0) --busy_left_;
    return busy_byte;
  }
  if (state_ == kWaiting) {
    state_ = kReceiving;
    // Opened once per partition, on the read that first names it; take_feature appends to this
    // last entry. Further reads while receiving return the same id and open nothing.
    received.push_back({wants_.front().id, {}});
  }
  return wants_.front().id;
}

}  // namespace panelwright::testing
