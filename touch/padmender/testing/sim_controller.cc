/*
 * Plays the controller's side of the register protocol over a register array and a flash buffer.
 * Output reports change registers, or erase and program the flash at a write position; a register
 * read takes two calls, set_feature to choose the register and get_feature to fetch the answer.
 * The version registers are copies, refreshed from the flash only at construction and on a
 * restart, so newly written firmware shows its versions only after 0x04F0. Injected faults are
 * decided before a report takes effect, and in strict mode a deadline on the simulated clock
 * decides whether the controller is listening.
 */
#include "sim_controller.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

namespace padmender::testing {
namespace {

using touch::testing::Event;

// Reads 0 past the end, so a minor version offset computed from a damaged header stays harmless.
std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t off) {
  if (off + 2 > b.size()) return 0;
  return static_cast<std::uint16_t>(b[off] | b[off + 1] << 8);
}

std::size_t be24(const std::vector<std::uint8_t>& b, std::size_t off) {
  return std::size_t{b[off]} << 16 | std::size_t{b[off + 1]} << 8 | b[off + 2];
}

}  // namespace

// Versions are loaded before a caller can set faults or strict, so those settings affect the
// version registers only from the next restart. An image shorter than the flash leaves zeros
// behind it.
SimController::SimController(const std::vector<std::uint8_t>& installed,
                             touch::testing::Transcript* transcript)
    : SimHidrawNode(7, {"/dev/hidraw0", "sim-node"}, transcript), flash(kFlashSize) {
  std::copy_n(installed.begin(), std::min(installed.size(), kFlashSize), flash.begin());
  load_versions();
}

// Gives the stored value, without the substitute answer that read_value gives during the
// bootloader check.
std::uint16_t SimController::reg(std::uint16_t r) const { return registers_[r]; }

// Calls after the vanishing point are counted apart, so calls_ stops at vanish_after. With
// fail_every = 3 the calls numbered 2, 5 and 8 fail.
bool SimController::call_fails() {
  if (faults.vanish_after >= 0 && calls_ >= faults.vanish_after) {
    if (vanished_calls_++ == 0) vanished_at_ms_ = now_ms();
    errno = faults.vanish_errno;
    return true;
  }
  const long call = calls_++;
  if (call == faults.fail_call) {
    errno = faults.fail_errno;
    return true;
  }
  if (faults.fail_every <= 0 || (call + 1) % faults.fail_every != 0) return false;
  errno = EIO;
  return true;
}

// Strict mode needs a clock: without one the time stays 0, and the first busy period never ends.
std::int64_t SimController::now_ms() const {
  if (!clock) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now()).count();
}

void SimController::erase(std::size_t at, std::size_t size, int ms) {
  if (at + size <= flash.size()) std::fill_n(flash.begin() + static_cast<long>(at), size, 0xFF);
  busy_until_ = now_ms() + ms;
}

// Takes the section sizes from the flash itself, so it must pair the words exactly as build_image
// does. An erased header gives sizes of 0xFFFFFF, which put the end past the flash and fail the
// check.
bool SimController::checksum_good() const {
  const std::size_t begin = be24(flash, 0x59) + be24(flash, 0x5D);
  const std::size_t end = begin + be24(flash, 0x61) + be24(flash, 0x65);
  if (end < begin + 4 || end > flash.size()) return false;
  std::uint32_t sum = 0;
  for (std::size_t i = begin; i < end - 4; i += 2) sum += i + 1 < end - 4 ? le16(flash, i) : flash[i];
  return sum == (le16(flash, end - 4) | static_cast<std::uint32_t>(le16(flash, end - 2)) << 16);
}

void SimController::load_versions() {
  registers_[0x12] = le16(flash, 0x34);
  registers_[0x121] = le16(flash, 0x38);
  // Same rounding to an even address as in build_image; the two must agree, or the minor version
  // is read from the wrong word.
  const std::size_t minor_offset = 0x26 + ((be24(flash, 0x59) + be24(flash, 0x5D) + be24(flash, 0x61)) & ~std::size_t{1});
  registers_[0x13] = static_cast<std::uint16_t>(le16(flash, minor_offset) + (faults.wrong_versions ? 1 : 0));
  for (std::uint16_t i = 0; i < 4; ++i) registers_[0xE4 + i] = le16(flash, 0x20 + 2 * i);
  registers_[0x12C] = faults.bad_checksum || (strict && !checksum_good()) ? 0x0BAD : 0x55AA;
}

void SimController::write_register(std::uint16_t r, std::uint16_t value) {
  // Stored before the switch, so that the restart case can clear registers and reload versions
  // over it.
  registers_[r] = value;
  switch (r) {
    case 0x29F0:
      write_pos_ = std::size_t{value} * 1024;
      break;
    case 0x20F0:
      // The page is taken from 0x29F0 at this moment; a later write there moves the write position
      // but not the read-back.
      read_pos_ = std::size_t{registers_[0x29F0]} * 1024;
      pass_start_ = true;
      break;
    case 0x04F0:
      ++restarts;
      registers_[0x25F0] = 0;
      mode_byte = 0;
      load_versions();
      if (strict) {
        // A restart closes the flash again, so the three opening writes must be repeated before
        // any further programming.
        registers_[0x10F0] = registers_[0x12F0] = registers_[0x13F0] = 0;
        busy_until_ = now_ms() + 1500;
      }
      break;
    case 0x25F0:
      check_since_ = now_ms();
      break;
    case 0x28F0:
      if (strict && flash_open()) erase(0, 32 * 1024, 120);
      break;
    default:
      break;
  }
}

ssize_t SimController::write(int fd, const void* buf, size_t len) {
  if (!check_fd(fd)) return -1;
  log(Event::Kind::kWrite, buf, len);
  if (call_fails()) return -1;
  // A busy controller loses what comes meanwhile.
  if (busy()) return static_cast<ssize_t>(len);
  const auto* b = static_cast<const std::uint8_t*>(buf);
  if (len < 2 || b[0] != 0x06) {
    errno = EINVAL;
    return -1;
  }
  const std::uint16_t r = len >= 4 ? static_cast<std::uint16_t>(b[2] | b[3] << 8) : 0;
  if (b[1] == 0x00 && len >= 6) {
    write_register(r, static_cast<std::uint16_t>(b[4] | b[5] << 8));
  } else if (b[1] == 0x04 && len >= 8) {
    // The four data bytes start at b[4], which puts the page or block number in b[6]: 06 04 F0 2A
    // 00 00 03 00 erases page 3, bytes 0xC00 to 0xFFF.
    const std::size_t page = b[6];
    if (strict && r == 0x2AF0 && flash_open()) {
      if (b[4] == 0x00) erase(page * 1024, 1024, 60), ++erased_pages;
      if (b[4] == 0x01) erase(page * 32 * 1024, 32 * 1024, 60);
    } else if (!strict && r == 0x2AF0 && b[4] == 0x00 && (page + 1) * 1024 <= flash.size()) {
      std::fill_n(flash.begin() + page * 1024, 1024, 0xFF);
      ++erased_pages;
    }
  } else if (b[1] == 0x10) {
    const std::size_t n = len - 2;
    if (strict && !flash_open()) return static_cast<ssize_t>(len);
    if (write_pos_ + n > flash.size()) {
      ++out_of_range_chunks;
    } else if (strict) {
      // Programming can only clear bits: 0x0F written over 0xF0 leaves 0x00, while over an erased
      // 0xFF it leaves 0x0F.
      for (std::size_t i = 0; i < n; ++i) flash[write_pos_ + i] &= b[2 + i];
    } else {
      std::copy_n(b + 2, n, flash.begin() + write_pos_);
    }
    // Moves on even when the chunk did not fit, so the chunks after it count as out of range too,
    // until 0x29F0 is written again.
    write_pos_ += n;
    // A filled page goes into the flash.
    if (strict && write_pos_ % 1024 == 0) busy_until_ = now_ms() + 15;
  }
  return static_cast<ssize_t>(len);
}

ssize_t SimController::read(int fd, void*, size_t) {
  if (!check_fd(fd)) return -1;
  errno = EAGAIN;
  return -1;
}

std::uint16_t SimController::read_value(std::uint16_t r) const {
  // In strict mode, a read within 50 ms of the write to 0x25F0 still gets the ordinary minor
  // version.
  if (r == 0x13 && (registers_[0x25F0] == 1 || registers_[0x25F0] == 2) &&
      !(strict && now_ms() - check_since_ < 50)) {
    return faults.bootloader_check_answer;
  }
  return registers_[r];
}

int SimController::set_feature(int fd, const void* buf, size_t len) {
  if (!check_fd(fd)) return -1;
  log(Event::Kind::kSetFeature, buf, len);
  if (call_fails()) return -1;
  const auto* b = static_cast<const std::uint8_t*>(buf);
  if (len >= 2 && b[0] == 0x04) {
    mode_byte = b[1];
    return static_cast<int>(len);
  }
  if (len >= 4 && b[0] == 0x06 && b[1] == 0x01) {
    if (faults.fail_read_requests) {
      errno = EIO;
      return -1;
    }
    // Only the choice is kept; the value is looked up when the reply is fetched, and the choice
    // holds for repeated fetches.
    pending_read_ = b[2] | b[3] << 8;
    return static_cast<int>(len);
  }
  errno = EINVAL;
  return -1;
}

int SimController::get_feature(int fd, void* buf, size_t len) {
  if (!check_fd(fd)) return -1;
  auto* b = static_cast<std::uint8_t*>(buf);
  if (call_fails()) return -1;
  // Fails before the read position moves, so a retried block read loses no bytes.
  if (busy()) {
    errno = EIO;
    return -1;
  }
  if (len >= 2 && b[0] == 0x04) {
    if (faults.fail_mode_read) {
      errno = EIO;
      return -1;
    }
    b[1] = mode_byte;
    log(Event::Kind::kGetFeature, b, 2);
    return 2;
  }
  if (len < 2 || b[0] != 0x06 || faults.fail_read_replies) {
    errno = EIO;
    return -1;
  }
  // Byte 0 keeps the report number the caller put there; the zeros serve as padding and as the
  // answer when no register was chosen yet.
  std::memset(b + 1, 0, len - 1);
  b[1] = 0x01;
  if (pending_read_ == 0x22F0) {
    const std::size_t n = len - 2;
    for (std::size_t i = 0; i < n; ++i) {
      b[2 + i] = read_pos_ + i < flash.size() ? flash[read_pos_ + i] : 0;
    }
    if (pass_start_ && faults.corrupt_readback_passes > 0 && n > 0) {
      // Alters the reply and not the flash, so a later pass over the same page reads back
      // correctly once the counter is used up.
      b[2] ^= 0x5A;
      --faults.corrupt_readback_passes;
    }
    pass_start_ = false;
    read_pos_ += n;
  } else if (pending_read_ >= 0 && len >= 6) {
    const std::uint16_t value = read_value(static_cast<std::uint16_t>(pending_read_));
    b[2] = static_cast<std::uint8_t>(pending_read_);
    b[3] = static_cast<std::uint8_t>(pending_read_ >> 8);
    b[4] = static_cast<std::uint8_t>(value);
    b[5] = static_cast<std::uint8_t>(value >> 8);
  }
  log(Event::Kind::kGetFeature, b, len);
  return static_cast<int>(len);
}

// This and the two descriptor calls bypass call_fails, so they are not counted and keep answering
// after the node has vanished.
int SimController::get_raw_info(int fd, hidraw_devinfo* info) {
  if (!check_fd(fd)) return -1;
  log(Event::Kind::kRawInfo, nullptr, 0);
  info->bustype = 0x18;  // BUS_I2C
  info->vendor = 0x14E5;
  // The field is signed: 0xE650 is stored as -6576, and a reader must convert it back to unsigned
  // before comparing.
  info->product = static_cast<__s16>(0xE650);
  return 0;
}

int SimController::get_report_descriptor_size(int fd, int* size) {
  if (!check_fd(fd)) return -1;
  log(Event::Kind::kReportDescriptorSize, nullptr, 0);
  *size = 0;
  return 0;
}

int SimController::get_report_descriptor(int fd, hidraw_report_descriptor*) {
  if (!check_fd(fd)) return -1;
  log(Event::Kind::kReportDescriptor, nullptr, 0);
  return 0;
}

}  // namespace padmender::testing
