/*
 * Models the controller as a register machine that moves only when the host touches it. on_write
 * and on_read decode I2C messages into 32-bit bus words, which write_word and read_word either
 * keep in the `words` map or turn into actions; writes to the SPI instruction word go on to
 * spi_instruction. Time is not driven by events: commands store a deadline or a read count, and
 * later accesses compare against it. Reaching the flash takes a fixed order: stop the firmware,
 * send both keys, acknowledge safe mode, open flash access, then give a write enable before each
 * erase or page program.
 */
#include "sim_orvan.h"

#include <algorithm>
#include <chrono>

#include "orvan_protocol.h"

namespace panelwright::testing {

using namespace orvan;

namespace {

// Bitwise reflected CRC-32. `0 - (crc & 1)` is all ones when the low bit is set and zero
// otherwise, so the polynomial is mixed in without a branch. A length of zero gives 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t len) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i < len; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

}  // namespace

SimOrvan::SimOrvan(touch::Clock* clock) : flash(256 * 1024), clock_(clock) {
  // An older firmware: erasing is needed before programming.
  for (std::size_t i = 0; i < flash.size(); ++i) flash[i] = static_cast<std::uint8_t>(0x5C ^ (i * 13) ^ (i >> 9));
  // Copied here and in reset(), so a test that changes `power_saving` after construction sees it
  // on the bus only after the next reset.
  words[kAhbPowerSaving] = power_saving;
  const std::uint8_t vid_pid[] = {0x48, 0x58, 0x12, 0x08};
  set_bytes(kAhbVidPid, vid_pid);
  const std::uint8_t fw[] = {0x00, 0x07, 0x01, 0x00};
  set_bytes(kAhbFwIdVersion, fw);
  const std::uint8_t panel[] = {0x03, 0x01, 0x00, 0x00};
  set_bytes(kAhbPanelFwVersion, panel);
  const std::uint8_t touch[] = {0x00, 0x00, 0x21, 0x22};
  set_bytes(kAhbTouchDisplay, touch);
  const char customer[12] = "CUSTOMER-A";
  set_bytes(kAhbCustomerId, std::span(reinterpret_cast<const std::uint8_t*>(customer), 12));
  const char project[12] = {'P', 'R', 'O', 'J', 'E', 'C', 'T', '-', 'L', 'O', 'N', 'G'};  // no NUL
  set_bytes(kAhbProjectId, std::span(reinterpret_cast<const std::uint8_t*>(project), 12));
  words[kAhbReloadFlag] = kReloadDone;
}

// Packs bytes little-endian, one map entry per four bytes: {0x48, 0x58, 0x12, 0x08} becomes
// 0x08125848. A tail shorter than four bytes is filled up with zeros, overwriting the whole last
// word.
void SimOrvan::set_bytes(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t j = 0; j < 4 && i + j < bytes.size(); ++j) word |= std::uint32_t(bytes[i + j]) << (8 * j);
    words[addr + static_cast<std::uint32_t>(i)] = word;
  }
}

long long SimOrvan::now_ms() const {
  return clock_ ? std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now()).count() : 0;
}

// reset_at_ starts far in the past, so a new controller on a clock at 0 has already booted.
bool SimOrvan::running() { return !stopped && !safe_mode && (!clock_ || now_ms() >= reset_at_ + boot_ms); }

// Flash contents, busy deadlines and the reload flag word survive a reset. The flag keeps its last
// value until read_word stores the marker again, which arming it here permits once.
void SimOrvan::reset() {
  ++resets;
  safe_mode = false;
  safe_mode_acked = false;
  stopped = false;
  stop_at_ = -1;
  state_ = kStateRunning;
  reset_at_ = now_ms();
  reset_shown_ = true;
  // The firmware sets up its power saving again; the SPI master and flash access start closed.
  words[kAhbPowerSaving] = power_saving;
  words[kAhbFlashAccess] = 0;
  words[kAhbSpiCtrl] = 0;
  write_enabled_ = false;
  programming_ = false;
  reload_reads_ = 0;
  reload_armed_ = true;
}

bool SimOrvan::on_write(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return false;
  const std::uint8_t reg = bytes[0];
  last_register_ = reg;
  switch (reg) {
    case kRegAddress: {
      if (bytes.size() < 5) return false;
      address_ = bytes[1] | (bytes[2] << 8) | (bytes[3] << 16) | (std::uint32_t(bytes[4]) << 24);
      const auto data = bytes.subspan(5);
      // Only messages that carry data to the SPI data port are counted. The count is raised before
      // the comparison, so a refuse_data_write of 0 never matches, and a refused message delivers
      // none of its words.
      if (address_ == kAhbSpiData && !data.empty() && ++data_writes == refuse_data_write) return false;
      if (data.size() % 4 != 0) return false;
      // Advances a copy: address_ stays at the start, so a later read through the data register
      // begins there, not after the words written.
      std::uint32_t addr = address_;
      for (std::size_t i = 0; i < data.size(); i += 4) {
        write_word(addr, data[i] | (data[i + 1] << 8) | (data[i + 2] << 16) | (std::uint32_t(data[i + 3]) << 24));
        if (auto_increment_) addr += 4;
      }
      return true;
    }
    case kRegDirection:
    case kRegData:
      return true;
    case kRegBurstCtrl:
      // Bit 0 selects auto-increment; the remaining bits must match the fixed value.
      if (bytes.size() != 2 || (bytes[1] & ~1) != kBurstCtrlValue) return false;
      auto_increment_ = bytes[1] & 1;
      return true;
    case kRegBurstEnable:
      return bytes.size() == 1 || (bytes.size() == 2 && bytes[1] == kBurstEnableValue);
    case kRegKey1:
      if (bytes.size() != 2) return false;
      if (bytes[1] == kSafeModeKey1) {
        key1_ = true;
        key2_ = false;
      } else if (bytes[1] == 0x00 && key1_ && key2_) {
        key1_ = key2_ = false;
        reset();
      } else {
        key1_ = key2_ = false;
      }
      return true;
    case kRegKey2:
      if (bytes.size() != 2) return false;
      key2_ = key1_ && bytes[1] == kSafeModeKey2;
      // Safe mode is entered only once the firmware no longer runs.
      if (key2_ && !safe_mode && (stopped || !running())) {
        safe_mode = true;
        safe_mode_acked = false;
        reset_shown_ = false;
      }
      return true;
    default:
      return false;
  }
}

bool SimOrvan::on_read(std::span<std::uint8_t> bytes) {
  if (refuse_reads) return false;
  if (last_register_ == kRegBurstEnable) {
    if (bytes.size() != 1) return false;
    bytes[0] = kBurstEnableValue;
    return true;
  }
  if (last_register_ != kRegData) return false;
  // Without auto-increment each group of four bytes reads the same word again. Reads have side
  // effects, since several words count down their faults, so the number of words fetched matters.
  std::uint32_t addr = address_;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = read_word(addr);
    for (std::size_t j = 0; j < 4 && i + j < bytes.size(); ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    if (auto_increment_) addr += 4;
  }
  return true;
}

std::uint32_t SimOrvan::read_word(std::uint32_t addr) {
  const long long now = now_ms();
  switch (addr) {
    case kAhbState:
      if (safe_mode) return kStateSafeMode;
      if (clock_ && now < reset_at_ + boot_ms) return 0x02;  // booting
      return state_;
    // The firmware stops only when this word is read; time passing alone does not set `stopped`.
    // With a reset at 100 ms and a request at 102, booting ends at 108 and a read from 113 on gets
    // the acknowledgement.
    case kAhbStop:
      if (!stopped && stop_at_ >= 0 && dropped_stop_requests > 0) {
        --dropped_stop_requests;
        // Forgets the request, so the host must write it again to be acknowledged.
        stop_at_ = -1;
        words[kAhbStop] = 0x33;
      }
      // The running firmware acknowledges a stop request after a while.
      if (!stopped && stop_at_ >= 0 && !never_stops && !safe_mode &&
          (!clock_ || now >= std::max(stop_at_, reset_at_ + boot_ms) + stop_ms))
        stopped = true;
      return stopped ? kStopAck : (words.count(kAhbStop) ? words[kAhbStop] & 0xFF : 0);
    case kAhbResetStatus:
      // The reset-done pair shows after a reset, until safe mode is entered.
      if (!reset_shown_ || reset_unconfirmed) return 0;
      if (clock_ && now < reset_at_ + reset_ms) return 0xFFFF;  // still resetting
      return kResetDone0 | (kResetDone1 << 8);
    case kAhbIcVersion:
      // Swaps the two bytes into the upper half: 0x0100 gives 0x00010000, which goes out as 00 00
      // 01 00.
      return std::uint32_t(ic_version >> 8) << 16 | std::uint32_t(ic_version & 0xFF) << 24;
    case kAhbSpiData:
      if (status_pending_) {
        // Both the read count and the deadline must run out. With busy_ at 2, two reads show busy
        // and the third shows idle once the time is over. Bit 0 of the status means busy, bit 1
        // write enabled.
        const bool busy = flash_stuck || busy_ > 0 || now < busy_until_;
        if (busy_ > 0) --busy_;
        return busy ? 0x03 : (write_enabled_ ? 0x02 : 0x00);
      }
      return 0;
    case kAhbCrcBusy:
      if (crc_busy_ > 0) {
        --crc_busy_;
        return 1;
      }
      return now < crc_until_ ? 1 : 0;
    case kAhbCrcResult:
      if (now < crc_until_) return 0xFFFFFFFF;
      return crc_bad ? crc_bad : words[kAhbCrcResult];
    // The count rises only while the marker is due: with reload_after_reads at 2, two reads return
    // the old word and the third may store the marker.
    case kAhbReloadFlag:
      // The firmware stores its marker once it runs again, a while after the reset.
      if (reload_armed_ && !never_reloads && reload_reads_++ >= reload_after_reads && running() &&
          (!clock_ || now >= reset_at_ + reload_ms)) {
        words[kAhbReloadFlag] = kReloadDone;
        reload_armed_ = false;
      }
      return words[kAhbReloadFlag];
    default: {
      auto it = words.find(addr);
      return it == words.end() ? 0 : it->second;
    }
  }
}

void SimOrvan::write_word(std::uint32_t addr, std::uint32_t value) {
  switch (addr) {
    case kAhbStop:
      words[kAhbStop] = value;
      // Repeating a pending request does not restart its wait.
      if ((value & 0xFF) == kStopRequest && stop_at_ < 0) stop_at_ = now_ms();
      if (value == 0) stopped = false, stop_at_ = -1;
      return;
    case kAhbSafeModeAck:
      words[addr] = value;
      if (safe_mode && value == 0) safe_mode_acked = true;
      return;
    case kAhbSpiFormat:
      spi_format_ = value;
      // Ends status polling, so the data port reads 0 until the next read-status instruction.
      status_pending_ = false;
      return;
    case kAhbSpiAddress:
      spi_address_ = value;
      return;
    case kAhbSpiInstruction:
      spi_instruction(static_cast<std::uint8_t>(value));
      return;
    case kAhbSpiData:
      // busy_ falls only through status reads, so a host that does not poll keeps losing its data
      // here.
      if (now_ms() < busy_until_ || busy_ > 0) {
        ++lost_while_busy;
        return;
      }
      if (programming_) {
        for (int i = 0; i < 4; ++i) page_data_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        if (page_data_.size() == kPageSize) {
          // Programming can only clear bits: 0xF0 over 0x5C leaves 0x50, while an erased 0xFF
          // takes the byte as given.
          for (std::size_t i = 0; i < kPageSize; ++i) flash[spi_address_ + i] &= page_data_[i];
          ++pages_programmed;
          programming_ = false;
          busy_ = busy_status_reads;
          busy_until_ = now_ms() + (clock_ ? program_ms : 0);
        }
      } else {
        // Data sent before the program instruction is the head of the page. Write enable empties
        // this buffer, so the head must follow it.
        for (int i = 0; i < 4; ++i) pre_data_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
      }
      return;
    case kAhbCrcCommand: {
      words[addr] = value;
      crc_busy_ = crc_busy_reads;
      crc_until_ = now_ms() + (clock_ ? crc_ms : 0);
      // The engine runs over the flash from the start address, for the words of the command.
      const std::size_t start = words[kAhbCrcStart], len = (value & 0xFFFF) * 4u;
      std::uint32_t result = 0xFFFFFFFF;
      if ((value >> 16) == 0x99 && start + len <= flash.size()) {
        std::vector<std::uint8_t> want(reference);
        // Pads the reference with 0xFF, the erased state, so flash beyond the image must be blank
        // to match. The XOR below is 0 exactly when both CRCs agree.
        want.resize(std::max(want.size(), start + len), 0xFF);
        result = reference.empty() ? 0 : crc32(flash.data() + start, len) ^ crc32(want.data() + start, len);
      }
      words[kAhbCrcResult] = result;
      return;
    }
    default:
      words[addr] = value;
  }
}

void SimOrvan::spi_instruction(std::uint8_t instruction) {
  status_pending_ = false;
  // The flash is reached in acknowledged safe mode, with flash access on, power saving off and the
  // SPI master set up.
  const bool allowed = safe_mode && safe_mode_acked && words[kAhbFlashAccess] == 1 && words[kAhbPowerSaving] == 0 &&
                       words[kAhbSpiCtrl] == kSpiCtrlValue;
  // Read status must pass while busy, as it is the only way to count busy_ down.
  if (instruction != kSpiReadStatus && (now_ms() < busy_until_ || busy_ > 0)) {
    ++lost_while_busy;
    return;
  }
  switch (instruction) {
    case kSpiReadStatus:
      status_pending_ = spi_format_ == kFormatReadStatus;
      return;
    case kSpiWriteEnable:
      if (!allowed || spi_format_ != kFormatWriteEnable) {
        ++spi_refused;
        return;
      }
      write_enabled_ = true;
      pre_data_.clear();
      return;
    case kSpiSectorErase:
      if (!allowed || !write_enabled_ || spi_format_ != kFormatSectorErase || spi_address_ % kSectorSize ||
          spi_address_ + kSectorSize > flash.size()) {
        ++spi_refused;
        return;
      }
      std::fill_n(flash.begin() + spi_address_, kSectorSize, 0xFF);
      ++sectors_erased;
      // Each erase or program uses up the write enable, so the next one needs its own.
      write_enabled_ = false;
      busy_ = busy_status_reads;
      busy_until_ = now_ms() + (clock_ ? erase_ms : 0);
      return;
    case kSpiPageProgram:
      if (!allowed || !write_enabled_ || spi_format_ != kFormatPageProgram || spi_address_ % kPageSize ||
          spi_address_ + kPageSize > flash.size() || pre_data_.size() != kPageHead) {
        ++spi_refused;
        return;
      }
      write_enabled_ = false;
      programming_ = true;
      // The page starts with the head already received; write_word appends the rest and programs
      // the flash once kPageSize bytes are there.
      page_data_ = pre_data_;
      pre_data_.clear();
      return;
    default:
      ++spi_refused;
  }
}

}  // namespace panelwright::testing
