/*
 * Simulates a touchpad controller behind a hidraw node, with its registers, SRAM and flash.
 * Feature reports enter through set_feature and get_feature, which share one selected bank and
 * address: a select report must come before the read that uses it. Register writes go to
 * write_sys, where certain values start flash work in run_239 or run_serial, and polling through
 * read_sys moves the busy counters on. When strict is set, the CPU hold, flash mode and busy times
 * are enforced; faults makes chosen steps fail.
 */
#include "sim_controller.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "controller_values.h"
#include "image_files.h"

namespace lumetra::testing {
namespace {
using touch::testing::Event;
constexpr std::size_t kSector = 4096;
constexpr std::size_t kPage = 256;
constexpr std::int64_t kExitReadyMs = 520;
}  // namespace

SimController::SimController(int ic_type, touch::testing::Transcript* transcript)
    : SimHidrawNode(9, {"sim-node", "/hidraw0"}, transcript), flash(kFlashSize, 0xFF), ic_(ic_type),
      sram_(ic_type == 0x239 ? kSramSize : kPage, 0xFF) {
  // The type can be read back from bank 0: 0x239 puts 0x02 in register 121 and 0x39 in 120.
  sys_[0][121] = static_cast<std::uint8_t>(ic_type >> 8);
  sys_[0][120] = static_cast<std::uint8_t>(ic_type);
}

// Decides whether one feature call fails, and sets errno if so. Both directions call it once per
// valid call, so they share one count.
bool SimController::feature_call_fails(bool fault) {
  // From this point on the calls fail without being counted, and the first of them records the
  // time.
  if (faults.vanish_after >= 0 && feature_calls_ >= faults.vanish_after) {
    if (vanished_calls_++ == 0) vanished_at_ms_ = now_ms();
    errno = faults.vanish_errno;
    return true;
  }
  const long call = feature_calls_++;
  // fail_call counts from 0, while fail_every = 3 fails calls 2, 5, 8 and so on. Failed calls use
  // up a number too.
  if (fault || call == faults.fail_call || (faults.fail_every > 0 && (call + 1) % faults.fail_every == 0)) {
    ++failed_calls_;
    errno = call == faults.fail_call ? faults.fail_errno : EIO;
    return true;
  }
  return false;
}

ssize_t SimController::write(int fd, const void* buf, size_t len) {
  if (!check_fd(fd)) return -1;
  log(Event::Kind::kWrite, buf, len);
  return static_cast<ssize_t>(len);
}

ssize_t SimController::read(int fd, void* buf, size_t len) {
  if (!check_fd(fd)) return -1;
  // An empty input acts like a non-blocking node with nothing to read. Otherwise the input is not
  // consumed, so the next read returns the same bytes.
  if (input.empty()) {
    errno = EAGAIN;
    return -1;
  }
  const std::size_t n = std::min(len, input.size());
  std::memcpy(buf, input.data(), n);
  log(Event::Kind::kRead, buf, n);
  return static_cast<ssize_t>(n);
}

void SimController::erase_range(std::size_t start, std::size_t size) {
  // The request is recorded as asked, before clipping, so tests see even a range outside the
  // flash.
  erases.emplace_back(start, size);
  // Without this check the subtraction below would wrap around for a start past the end.
  if (start >= flash.size()) return;
  size = std::min(size, flash.size() - start);
  std::fill_n(flash.begin() + static_cast<long>(start), size, 0xFF);
}

// Runs one flash engine operation on whole sectors. Register 35 of bank 6 holds the first sector
// and 36 the count: with 2 and 1, an erase covers bytes 8192 to 12287. Bit 0x01 of the status
// means done and is cleared until the work ends.
void SimController::run_239(std::uint8_t op) {
  status_ &= ~0x01;
  const std::size_t first = sys_[6][35];
  switch (op) {
    case 0x11:
      sram_pos_ = 0;
      break;
    case 0x44:
      erase_range(first * kSector, std::size_t{sys_[6][36]} * kSector);
      break;
    case 0x77:
      for (std::size_t i = 0; i < std::size_t{sys_[6][36]} * kSector && i < sram_.size(); ++i) {
        sram_[i] = first * kSector + i < flash.size() ? flash[first * kSector + i] : 0xFF;
      }
      break;
    case 0x33: {
      const std::size_t start = first * kSector;
      // Programming covers one sector more than register 36 says, so 0 programs 4096 bytes.
      const std::size_t size = std::min((std::size_t{sys_[6][36]} + 1) * kSector, sram_.size());
      bool same = true;
      for (std::size_t i = 0; i < size; ++i) {
        if (start + i >= flash.size()) {
          same = false;
          break;
        }
        // Programming can only clear bits: 0x3C over a flash byte of 0xF0 leaves 0x30. That
        // differs from the SRAM, so the operation ends with error bit 0x08.
        flash[start + i] &= sram_[i];
        same = same && flash[start + i] == sram_[i];
      }
      programs.emplace_back(start, size);
      // The bad page counts if its first byte lies in the range: page 20 starts at 5120, inside a
      // sector that starts at 4096.
      const bool bad = faults.bad_page >= 0 && std::size_t(faults.bad_page) * kPage >= start &&
                       std::size_t(faults.bad_page) * kPage < start + size;
      if (!same || bad) status_ |= 0x08;
      break;
    }
    case 0xDD:
      // Drops both unlock bits and returns with the done bit still clear.
      status_ &= ~0x60;
      return;
    default:
      break;
  }
  // The memory has already changed at this point; a stuck engine just never reports done.
  if (faults.engine_stuck) return;
  // Opening the SRAM takes no time; erasing, programming and loading do.
  if (strict && busy_reads > 0 && op != 0x11) {
    busy_left_ = busy_reads;
  } else {
    status_ |= 0x01;
  }
}

// In strict mode the engine needs both a held CPU and its enable value in bank 4, register 24.
bool SimController::engine_may_run() const {
  return !strict || (cpu_halted_ && sys_[4][24] == values::kFlashEngineEnable);
}

std::int64_t SimController::now_ms() const {
  if (!clock) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock->now()).count();
}

// Sets the registers and the flag straight to the held state, without the write sequence that
// write_sys checks and without log entries.
void SimController::hold_cpu() {
  sys_[6][125] = values::kCpuHold;
  sys_[0][124] = values::kCpuControlKey;
  sys_[0][4] = 2;
  sys_[0][2] = 0xC0;
  sys_[4][24] = values::kFlashEngineEnable;
  sys_[6][16] = 0;
  cpu_halted_ = true;
}

// A 0x239 is ready once write_sys has seen a full restart and stored 0x0B. The other types need
// flash mode to be off and 520 ms to have passed since its exit.
bool SimController::regular_and_ready() const {
  if (ic_ == 0x239) return !cpu_halted_ && sys_[6][16] == 0x0B && sys_[4][24] == 0;
  return !flash_mode_ && now_ms() - exit_ms_ >= kExitReadyMs;
}

// The checksum is ready at once, but bit 0x01 in register 130 shows it as busy until get_feature
// has counted down. Code 0x02 covers the first 0xE000 bytes and 0x08 the next 0x1000; other codes
// give the checksum of no data. The result is stored low byte first: 0x11223344 puts 0x44 in
// register 132.
void SimController::start_crc(std::uint8_t code) {
  std::uint32_t crc = fletcher32(nullptr, 0);
  if (code == 0x02) crc = fletcher32(flash.data(), 0xE000);
  if (code == 0x08) crc = fletcher32(flash.data() + 0xE000, 0x1000);
  for (int i = 0; i < 4; ++i) user_[0][132 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  crc_busy_left_ = busy_reads;
  user_[0][130] = static_cast<std::uint8_t>(code | 0x01);
}

// Carries out one serial flash command: 0x06 write enable, 0x05 read status, 0x20 sector erase,
// 0x02 page program. Erase and program use up the write enable latch, so each needs a new 0x06
// before it. The result is false when the command never finishes, and write_sys then leaves the
// command register set.
bool SimController::run_serial(std::uint8_t opcode, std::uint32_t address) {
  const bool busy = faults.flash_busy || stuck_busy_ || flash_busy_left_ > 0;
  // A busy serial flash answers only the status read.
  if (strict && busy && opcode != 0x05) return true;
  switch (opcode) {
    case 0x06:
      if (faults.refused_write_enables > 0) {
        --faults.refused_write_enables;
      } else if (!faults.no_write_enable) {
        latch_ = true;
      }
      break;
    case 0x05:
      // Bit 0 is busy and bit 1 the latch. The count drops after the status is built, so a count
      // of 2 gives two busy reads and the third is clear.
      sys_[4][28] = static_cast<std::uint8_t>((busy ? 0x01 : 0) | (latch_ ? 0x02 : 0));
      if (flash_busy_left_ > 0) --flash_busy_left_;
      break;
    case 0x20:
      if (latch_ && !busy) {
        erase_range(address, kSector);
        if (strict) flash_busy_left_ = busy_reads;
      }
      latch_ = false;
      break;
    case 0x02:
      if (faults.bad_page >= 0 && address == std::size_t(faults.bad_page) * kPage) {
        // The flash stays busy from here on, so later status reads keep showing bit 0.
        stuck_busy_ = true;
        latch_ = false;
        return false;
      }
      if (latch_ && !busy && address + kPage <= flash.size()) {
        for (std::size_t i = 0; i < kPage; ++i) flash[address + i] &= sram_[i];
        programs.emplace_back(address, kPage);
        if (strict) flash_busy_left_ = busy_reads;
      } else {
        // A program without the latch, during a busy time or past the end changes nothing and is
        // counted.
        ++programs_without_latch;
      }
      latch_ = false;
      break;
    default:
      break;
  }
  return true;
}

// Stores the value first, then checks whether it completes a sequence. The checks look at the
// registers written earlier, so the order of writes matters.
void SimController::write_sys(int bank, int addr, std::uint8_t value) {
  // A command register that is still busy keeps its command.
  const bool command_register = (ic_ == 0x255 && bank == 4 && addr == 44) || (ic_ == 0x274 && bank == 4 && addr == 86);
  if (strict && command_register && busy_left_ > 0) return;
  sys_[bank][addr] = value;
  if (strict && ic_ == 0x239) {
    // The write of 0xC0 must come last: the CPU stops only if the key, the 2 in register 4 and the
    // hold value are already in place.
    if (bank == 0 && addr == 2 && value == 0xC0 && sys_[0][124] == values::kCpuControlKey && sys_[0][4] == 2 &&
        sys_[6][125] == values::kCpuHold) {
      cpu_halted_ = true;
      sys_[6][16] = 0;  // a held CPU reports nothing ready
    }
    if (bank == 0 && addr == 4 && value == 0 && sys_[0][0] == 2 && sys_[0][124] == values::kCpuControlKey) {
      // The release always lets the CPU run, but without the full restart setup it stores 0x10,
      // which regular_and_ready does not accept.
      const bool restarted = sys_[4][24] == 0 && sys_[6][125] == 1 && sys_[1][32] == values::kRestartKey[0] &&
                             sys_[1][33] == values::kRestartKey[1];
      cpu_halted_ = false;
      sys_[6][16] = restarted ? 0x0B : 0x10;
    }
  }
  if (strict && ic_ != 0x239 && bank == 1 && addr == 45) {
    // The key takes two writes, register 44 first, because only the write to 45 is checked.
    if (sys_[1][44] == values::kFlashModeEntry[0] && value == values::kFlashModeEntry[1]) flash_mode_ = true;
    if (sys_[1][44] == values::kFlashModeExit[0] && value == values::kFlashModeExit[1] && flash_mode_) {
      flash_mode_ = false;
      // The 520 ms wait before the controller is ready starts here.
      exit_ms_ = now_ms();
    }
  }
  if (ic_ == 0x239 && bank == 6) {
    const bool may_run = engine_may_run();
    if (addr == 32 && value == values::kLevel0Unlock && may_run) status_ |= 0x20;
    // The second unlock counts only after the first has set bit 0x20.
    if (addr == 34 && value == values::kLevel1Unlock && (status_ & 0x20) && may_run) status_ |= 0x40;
    // A busy engine, or one the CPU hold has not handed over, refuses an operation.
    if (addr == 37 && !(strict && (busy() || (!may_run && value != 0xDD)))) run_239(value);
    return;
  }
  // The command is already stored but does not run, so a caller that polls the register never sees
  // it return to 0.
  if (command_register && value != 0 && (strict && !flash_mode_)) return;
  if (ic_ == 0x255 && bank == 4 && addr == 44 && value != 0) {
    // The address is stored low byte first: 0x00, 0x10, 0x02 in registers 36 to 38 give 0x021000.
    const bool done =
        run_serial(sys_[4][32], static_cast<std::uint32_t>(sys_[4][36] | sys_[4][37] << 8 | sys_[4][38] << 16));
    // A command register of 0 means finished. With a busy time set, read_sys does the clearing
    // instead.
    if (done && !faults.engine_stuck && !(strict && busy_reads > 0)) sys_[4][44] = 0;
    if (done && !faults.engine_stuck && strict) busy_left_ = busy_reads;
    return;
  }
  if (ic_ == 0x274 && bank == 4 && addr == 86 && value == 1) {
    const bool done = run_serial(sys_[4][64], static_cast<std::uint32_t>(sys_[4][72] | sys_[4][73] << 8 |
                                                                         sys_[4][74] << 16 |
                                                                         static_cast<std::uint32_t>(sys_[4][75]) << 24));
    if (done && !faults.engine_stuck && !(strict && busy_reads > 0)) sys_[4][86] = 0;
    if (done && !faults.engine_stuck && strict) busy_left_ = busy_reads;
    return;
  }
  // Rewinds the SRAM and frame positions, so the next transfer starts at the first byte.
  if (ic_ != 0x239 && bank == sram_bank() && addr == 10 && value == 0) {
    sram_pos_ = 0;
    frame_pos_ = 0;
  }
}

// Reads can change state: polling a status or command register is what lets simulated work finish.
std::uint8_t SimController::read_sys(int bank, int addr) {
  if (ic_ == 0x239 && bank == 6 && (addr == 39 || addr == 40)) {
    // Taken before the countdown, so the read that ends the busy time still shows it: with a count
    // of 2, the third read is the first to report done.
    const int status = (status_ | faults.status_set) & ~faults.status_clear;
    // The low byte carries the done bit: each read of it while busy counts down.
    if (addr == 39 && busy_left_ > 0 && --busy_left_ == 0) status_ |= 0x01;
    return static_cast<std::uint8_t>(addr == 39 ? status : status >> 8);
  }
  if (strict && ic_ != 0x239 && bank == 4 && (addr == 44 || addr == 86) && busy_left_ > 0) {
    // Kept before the register is cleared, so the last busy read still returns the command.
    const std::uint8_t command = sys_[bank][addr];
    if (--busy_left_ == 0) sys_[bank][addr] = 0;
    return command;
  }
  if (strict && ic_ != 0x239 && bank == 6 && addr == 112) {
    const bool ready = !flash_mode_ && now_ms() - exit_ms_ >= kExitReadyMs;
    return static_cast<std::uint8_t>((sys_[6][112] & ~0x01) | (ready ? 0x01 : 0));
  }
  // With this fault the hold value never reads back, as if the CPU kept running.
  if (ic_ == 0x239 && bank == 0 && addr == 2 && faults.cpu_runs) return 0;
  return sys_[bank][addr];
}

// Takes one burst byte. It is dropped unless the data port is selected: bank 6, register 38 on a
// 0x239, otherwise register 11 of the SRAM bank with 8 in register 9.
void SimController::port_write(std::uint8_t value) {
  const bool port = ic_ == 0x239 ? sel_bank_ == 6 && sel_addr_ == 38
                                 : sel_bank_ == sram_bank() && sel_addr_ == 11 && sys_[sram_bank()][9] == 8;
  if (!port) return;
  if (sram_pos_ < sram_.size()) {
    sram_[sram_pos_++] = value;
  } else if (ic_ == 0x239) {
    // Writing past the end of the SRAM sets this bit on a 0x239; other types drop the byte without
    // a sign.
    status_ |= 0x02;
  }
}

std::uint8_t SimController::port_read() {
  if (ic_ == 0x239) {
    // Away from the data port, a burst reads the selected register again for each byte.
    if (sel_bank_ != 6 || sel_addr_ != 38) return read_sys(sel_bank_, sel_addr_);
    if (sram_pos_ < sram_.size()) return sram_[sram_pos_++];
    status_ |= 0x02;
    return 0xFF;
  }
  if (sel_bank_ != sram_bank() || sel_addr_ != 11) return read_sys(sel_bank_, sel_addr_);
  // Mode 5 streams the sensor frame, with zeros after its end. Other modes read the flash from a
  // running position that wraps at its end.
  if (sys_[sram_bank()][9] == 5) return frame_pos_ < frame.size() ? frame[frame_pos_++] : 0;
  const std::uint8_t b = flash[flash_read_pos_];
  flash_read_pos_ = (flash_read_pos_ + 1) % flash.size();
  return b;
}

int SimController::set_feature(int fd, const void* buf, size_t len) {
  if (!check_fd(fd)) return -1;
  log(Event::Kind::kSetFeature, buf, len);
  if (feature_call_fails(faults.fail_set_feature)) return -1;
  const auto* b = static_cast<const std::uint8_t*>(buf);
  if (len >= 4 && (b[0] == 0x42 || b[0] == 0x43)) {
    const int addr = b[1];
    const int bank = b[2];
    // Bit 0x10 marks a select: the bytes 0x42, 120, 0x10, 0 write nothing but make the next
    // get_feature return register 120 of bank 0.
    if (bank & 0x10) {
      sel_bank_ = bank & ~0x10;
      sel_addr_ = addr;
    } else if (b[0] == 0x42) {
      write_sys(bank, addr, b[3]);
    } else if (strict && ic_ == 0x255 && bank == 0 && addr == 130) {
      start_crc(b[3]);
    } else {
      user_[bank][addr] = b[3];
    }
    return static_cast<int>(len);
  }
  if (len >= 1 && b[0] == 0x41) {
    // Byte 0 is the report ID, so the data starts at 1.
    for (std::size_t i = 1; i < len; ++i) port_write(b[i]);
    return static_cast<int>(len);
  }
  errno = EINVAL;
  return -1;
}

int SimController::get_feature(int fd, void* buf, size_t len) {
  if (!check_fd(fd)) return -1;
  if (feature_call_fails(faults.fail_get_feature)) {
    log(Event::Kind::kGetFeature, buf, 1);
    return -1;
  }
  auto* b = static_cast<std::uint8_t*>(buf);
  int n = 0;
  if (len >= 1 && (b[0] == 0x42 || b[0] == 0x43)) {
    std::uint8_t value = b[0] == 0x42 ? read_sys(sel_bank_, sel_addr_) : user_[sel_bank_][sel_addr_];
    // The fault changes only the reply, not the stored register.
    if (b[0] == 0x43 && sel_bank_ == 0 && sel_addr_ == 130 && faults.crc_busy) value |= 0x01;
    // The reply value was read above, so the read that ends the countdown still shows the busy
    // bit.
    if (b[0] == 0x43 && sel_bank_ == 0 && sel_addr_ == 130 && crc_busy_left_ > 0 && --crc_busy_left_ == 0) {
      user_[0][130] &= static_cast<std::uint8_t>(~0x01);
    }
    const std::uint8_t reply[4] = {b[0], static_cast<std::uint8_t>(sel_addr_), static_cast<std::uint8_t>(sel_bank_),
                                   value};
    // A reply has at most 4 bytes, fewer if the caller's buffer or the fault setting is shorter.
    n = std::min({static_cast<int>(len), faults.reply_length, 4});
    std::memcpy(b, reply, static_cast<std::size_t>(n));
  } else if (len >= 1 && b[0] == 0x41) {
    n = faults.burst_reply_length >= 0 ? std::min(faults.burst_reply_length, static_cast<int>(len))
                                       : static_cast<int>(len);
    for (int i = 1; i < n; ++i) b[i] = port_read();
  } else {
    errno = EINVAL;
    return -1;
  }
  log(Event::Kind::kGetFeature, b, static_cast<std::size_t>(n));
  return n;
}

int SimController::get_raw_info(int fd, hidraw_devinfo* out) {
  if (!check_fd(fd)) return -1;
  log(Event::Kind::kRawInfo, nullptr, 0);
  if (faults.fail_raw_info) {
    errno = EIO;
    return -1;
  }
  *out = info;
  return 0;
}

int SimController::get_report_descriptor_size(int fd, int* size) {
  if (!check_fd(fd)) return -1;
  log(Event::Kind::kReportDescriptorSize, nullptr, 0);
  if (faults.fail_descriptor_size) {
    errno = EIO;
    return -1;
  }
  *size = static_cast<int>(descriptor.size());
  return 0;
}

int SimController::get_report_descriptor(int fd, hidraw_report_descriptor* desc) {
  if (!check_fd(fd)) return -1;
  if (faults.fail_descriptor) {
    log(Event::Kind::kReportDescriptor, nullptr, 0);
    errno = EIO;
    return -1;
  }
  // Copies no more than the caller asked for, the descriptor holds and the fixed buffer can take.
  const std::size_t n = std::min<std::size_t>(desc->size, std::min<std::size_t>(descriptor.size(), HID_MAX_DESCRIPTOR_SIZE));
  if (n > 0) std::memcpy(desc->value, descriptor.data(), n);
  log(Event::Kind::kReportDescriptor, desc->value, n);
  return 0;
}

}  // namespace lumetra::testing
