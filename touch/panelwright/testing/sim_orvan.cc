#include "sim_orvan.h"

#include <algorithm>

#include "orvan_protocol.h"

namespace panelwright::testing {

using namespace orvan;

SimOrvan::SimOrvan() : flash(256 * 1024, 0xFF) {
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

void SimOrvan::set_bytes(std::uint32_t addr, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t j = 0; j < 4 && i + j < bytes.size(); ++j) word |= std::uint32_t(bytes[i + j]) << (8 * j);
    words[addr + static_cast<std::uint32_t>(i)] = word;
  }
}

void SimOrvan::reset() {
  ++resets;
  safe_mode = false;
  stopped = false;
  state_ = kStateRunning;
  words[kAhbResetStatus] = kResetDone0 | (kResetDone1 << 8);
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
      if (address_ == kAhbSpiData && !data.empty() && ++data_writes == refuse_data_write) return false;
      if (data.size() % 4 != 0) return false;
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
      if (key2_ && (stopped || state_ != kStateRunning)) {
        safe_mode = true;
        state_ = kStateSafeMode;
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
  std::uint32_t addr = address_;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = read_word(addr);
    for (std::size_t j = 0; j < 4 && i + j < bytes.size(); ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    if (auto_increment_) addr += 4;
  }
  return true;
}

std::uint32_t SimOrvan::read_word(std::uint32_t addr) {
  switch (addr) {
    case kAhbState:
      return state_;
    case kAhbStop:
      return stopped ? kStopAck : (words.count(kAhbStop) ? words[kAhbStop] & 0xFF : 0);
    case kAhbIcVersion:
      return std::uint32_t(ic_version >> 8) << 16 | std::uint32_t(ic_version & 0xFF) << 24;
    case kAhbSpiData:
      if (status_pending_) {
        const bool busy = flash_stuck || busy_ > 0;
        if (busy_ > 0) --busy_;
        return busy ? 0x03 : (write_enabled_ ? 0x02 : 0x00);
      }
      return 0;
    case kAhbCrcBusy:
      if (crc_busy_ > 0) {
        --crc_busy_;
        return 1;
      }
      return 0;
    case kAhbCrcResult:
      return crc_bad ? 0xDEADBEEF : 0;
    case kAhbReloadFlag:
      if (reload_armed_ && !never_reloads && reload_reads_++ >= reload_after_reads) {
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
      if ((value & 0xFF) == kStopRequest && !never_stops) stopped = true;
      if (value == 0) stopped = false;
      return;
    case kAhbSpiFormat:
      spi_format_ = value;
      status_pending_ = false;
      return;
    case kAhbSpiAddress:
      spi_address_ = value;
      return;
    case kAhbSpiInstruction:
      spi_instruction(static_cast<std::uint8_t>(value));
      return;
    case kAhbSpiData:
      if (programming_) {
        for (int i = 0; i < 4; ++i) page_data_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        if (page_data_.size() == kPageSize) {
          for (std::size_t i = 0; i < kPageSize; ++i) flash[spi_address_ + i] &= page_data_[i];
          ++pages_programmed;
          programming_ = false;
          busy_ = busy_status_reads;
        }
      } else {
        for (int i = 0; i < 4; ++i) pre_data_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
      }
      return;
    case kAhbCrcCommand:
      words[addr] = value;
      crc_busy_ = crc_busy_reads;
      return;
    default:
      words[addr] = value;
  }
}

void SimOrvan::spi_instruction(std::uint8_t instruction) {
  status_pending_ = false;
  const bool allowed = safe_mode && words[kAhbFlashAccess] == 1;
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
      write_enabled_ = false;
      busy_ = busy_status_reads;
      return;
    case kSpiPageProgram:
      if (!allowed || !write_enabled_ || spi_format_ != kFormatPageProgram || spi_address_ % kPageSize ||
          spi_address_ + kPageSize > flash.size() || pre_data_.size() != kPageHead) {
        ++spi_refused;
        return;
      }
      write_enabled_ = false;
      programming_ = true;
      page_data_ = pre_data_;
      pre_data_.clear();
      return;
    default:
      ++spi_refused;
  }
}

}  // namespace panelwright::testing
