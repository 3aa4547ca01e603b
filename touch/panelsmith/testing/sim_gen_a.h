#pragma once
// A simulated generation-A controller (KQT5310, KQT5315) on the simulated I2C bus.
//
// The reports and commands are those the tool sends; where the controller's side is not described,
// the simulator assumes:
// - Flash is 512 KiB of NOR flash: erasing sets bytes to 0xFF, writing ANDs the data in. Erases,
//   writes, flash reads and checksums only take effect in the program mode; erases and writes also
//   need the protection removed (guard bytes of chip_constants.h). Otherwise they are lost (a flash
//   read is refused). Addresses wrap around at the end of the flash, as the part's do: a write or
//   an erase past 0x7FFFF lands at 0x0 on.
// - Commands take time on the simulated clock: an erase (`erase_ms`), a checksum (per KiB),
//   a write protection change (`protect_ms`), a write data report (100 µs) and a reset
//   (`reset_ms`). While one runs the plain 3-byte status read has 0 in byte 2 (0x80 once it
//   ended), and every report sent is lost. A mode change holds `mode_ms` later; until then the
//   mode read answers the old mode.
// - The address table lives in flash at 0x90 (eight 16-bit words, addresses / 256) and 0x1F0.
// - Report 0xF4 carries the 0x154F marker unless `f4_marker` is off; legacy descriptors answer only
//   when `legacy_descriptors` is on.

#include <algorithm>
#include <cstring>
#include <string>

#include "chip_constants.h"
#include "containers.h"
#include "sim_hid_device.h"

namespace panelsmith::testing {

class SimGenA : public SimHidDevice {
 public:
  static constexpr std::size_t kFlashSize = 0x80000;

  SimGenA() : flash(kFlashSize, 0xFF), info(32, 0) {
    put(info, 0, 0x01000006, 4);  // protocol version
    put(info, 4, 0x3A5B3C4D, 4);  // the block's own firmware id
    put(info, 8, 0x0BADF00D, 4);
    put(info, 16, 0x0E21, 2);     // config size
    put(info, 18, 0x5A17, 2);     // parameter map sum
    put(info, 20, 0x0123, 2);     // firmware revision
    info[22] = 10;
    info[23] = 0x7D;
    put(info, 24, 0x00C1D2E3, 4);  // customer config id
    set_table({0x01, 0x10, 0x20, 0x60, 0x70, 0x78, 0x50, 0x40});
  }

  // Writes the address table (addresses / 256) at 0x90.
  void set_table(const std::vector<std::uint16_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) put(flash, 0x90 + 2 * i, words[i], 2);
  }
  void set_protocol_version(std::uint32_t v) { put(info, 0, v, 4); }

  Bytes flash;
  Bytes info;  // the 32-byte device information
  std::uint32_t firmware_id = 0x30003123;  // family nibble (bits 12-15) 3, revision 0x123
  std::uint32_t hardware_id = 0x01027401;
  std::uint32_t config_checksum = 0x00C0FFEE;
  std::uint8_t mode = 1;
  bool protect = true;

  // How long commands keep the controller busy (ms of the simulated clock).
  unsigned erase_ms = 25;
  unsigned checksum_ms_per_kib = 3;  // for each KiB begun
  unsigned protect_ms = 15;
  unsigned mode_ms = 5;
  unsigned reset_ms = 1500;
  bool f4_marker = true;
  bool legacy_descriptors = false;
  // The parameter block of report 0xF4: xml_id1 0x1111, then bytes that differ from each other.
  Bytes f4_params = [] {
    Bytes p(46);
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(0x40 + i);
    p[4] = p[5] = 0x11;
    return p;
  }();
  int f4_count = -1;  // the parameter count report 0xF4 names; -1: the size of f4_params

  // Faults.
  int zero_firmware_ids = 0;     // this many 0xF2 replies carry a zero firmware id
  int bad_sums = 0;              // this many 0x07 replies carry a wrong sum
  int wrong_reply_ids = 0;       // this many 0x07 replies carry report id 0x08
  bool refuse_protect = false;   // the write protection command is refused
  int wrong_checksums = 0;       // this many checksum results are off by one
  bool stuck_mode = false;       // set mode has no effect
  std::uint32_t failing_read_at = 0xFFFFFFFF;  // a flash read at this address is refused
  bool silent_status = false;    // the status read never says that a command ended
  bool unconfirmed_mode = false;  // the mode read never answers the mode (the mode changes all the same)

  // What happened.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> erases;  // (sub-command, address)
  std::vector<std::uint32_t> addresses;                         // every 0x87
  int resets = 0;
  int lost = 0;     // reports that came while a command ran
  int ignored = 0;  // erases, writes and checksums outside the program mode or while protected

  // The mode the controller is in, or is switching to.
  std::uint8_t current_mode() const { return mode_pending_ ? pending_mode_ : mode; }

 protected:
  Bytes get_report(std::uint8_t id) override {
    if (id == 0xF2) {
      Bytes r(64, 0);
      r[0] = 0xF2;
      put(r, 1, zero_firmware_ids > 0 ? (--zero_firmware_ids, 0u) : firmware_id, 4);
      put(r, 5, hardware_id, 4);
      put(r, 9, config_checksum, 4);
      return r;
    }
    if (id == 0xF4) {
      Bytes r(56, 0);
      r[0] = 0xF4;
      if (f4_marker) put(r, 2, 0x154F, 2);
      r[5] = 0x42;
      std::copy_n(f4_params.begin(), std::min<std::size_t>(f4_params.size(), 46), r.begin() + 10);
      put(r, 12, f4_count < 0 ? static_cast<std::uint32_t>(f4_params.size()) : static_cast<std::uint32_t>(f4_count), 2);
      return r;
    }
    if (id == 0x07) {
      Bytes r(64, 0);
      r[0] = 0x07;
      std::copy_n(reply_.begin(), std::min<std::size_t>(60, reply_.size()), r.begin() + 4);
      unsigned sum = 0;
      for (std::size_t i = 4; i < 64; ++i) sum += r[i];
      if (bad_sums > 0) --bad_sums, ++sum;
      put(r, 2, sum, 2);
      if (wrong_reply_ids > 0) --wrong_reply_ids, r[0] = 0x08;
      return r;
    }
    return {id};
  }

  bool set_report(const Bytes& r) override {
    settle();
    if (busy()) {
      ++lost;
      return true;
    }
    if (r.size() >= 4 && r[0] == 0x06) return command(r[1], static_cast<std::uint16_t>(le(r, 2, 2)));
    if (r.size() >= 4 && r[0] == 0x08) {
      const std::size_t n = le(r, 2, 2);
      return data_command(r[1], Bytes(r.begin() + 4, r.begin() + 4 + std::min(n, r.size() - 4)));
    }
    return false;
  }

  Bytes status() override {
    return {0x00, 0x00, static_cast<std::uint8_t>(busy() || silent_status ? 0x00 : 0x80)};
  }

  Bytes device_descriptor(std::uint8_t type) override {
    if (!legacy_descriptors || type != 1) return {0xFF};
    Bytes d(18, 0x01);
    d[0] = 18;
    return d;
  }
  Bytes string_descriptor(std::uint8_t) override {
    if (!legacy_descriptors) return {0, 0};
    Bytes d(40);
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0x90 + i);
    d[0] = 40;
    d[1] = 3;
    return d;
  }

 private:
  bool busy() const { return clock && now() < busy_until_; }
  void run_for(std::chrono::nanoseconds t) { busy_until_ = now() + t; }
  void run_for_ms(unsigned ms) { run_for(std::chrono::milliseconds(ms)); }
  void settle() {
    if (mode_pending_ && (!clock || now() >= mode_at_)) {
      mode = pending_mode_;
      mode_pending_ = false;
    }
  }
  bool programming() const { return mode == chip::kGenAProgramMode; }
  bool writable() {
    if (!protect && programming()) return true;
    ++ignored;
    return false;
  }

  bool command(std::uint8_t cmd, std::uint16_t value) {
    if (cmd == 0x73) {
      reply_ = value == 12 ? Bytes{static_cast<std::uint8_t>(unconfirmed_mode ? 0xEE : mode)} : info;
      return true;
    }
    if (cmd == 0x63) {
      if (address_ == failing_read_at || !programming()) return false;
      reply_.resize(value);
      for (std::uint16_t i = 0; i < value; ++i) reply_[i] = flash[(std::size_t{address_} + i) % kFlashSize];
      address_ += value;
      return true;
    }
    if (cmd == 0x65) {
      reply_ = {static_cast<std::uint8_t>(checksum_), static_cast<std::uint8_t>(checksum_ >> 8)};
      return true;
    }
    return false;
  }

  bool data_command(std::uint8_t cmd, const Bytes& d) {
    switch (cmd) {
      case 0x85:
        return system_command(d);
      case 0x91:
        if (d.size() == 2 && d[0] == 0x82 && !stuck_mode && !(mode_pending_ && pending_mode_ == d[1])) {
          pending_mode_ = d[1];
          mode_pending_ = true;
          mode_at_ = now() + std::chrono::milliseconds(mode_ms);
        }
        return true;
      case 0x87:
        address_ = le(d, 0, 4);
        addresses.push_back(address_);
        return true;
      case 0x83:
        if (writable()) {
          for (std::size_t i = 0; i < d.size(); ++i) flash[(address_ + i) % kFlashSize] &= d[i];
        }
        address_ += static_cast<std::uint32_t>(d.size());
        run_for(std::chrono::microseconds(100));
        return true;
      case 0x88: {
        if (!programming()) {
          ++ignored;
          return true;
        }
        const std::uint32_t at = le(d, 0, 4);
        const std::uint32_t n = le(d, 4, 4);
        checksum_ = flash_signature(flash, 0, at, n);
        if (wrong_checksums > 0) --wrong_checksums, ++checksum_;
        run_for_ms((n + 1023) / 1024 * checksum_ms_per_kib);
        return true;
      }
      default:
        return false;
    }
  }

  bool system_command(const Bytes& d) {
    if (d.empty()) return false;
    switch (d[0]) {
      case 0x02:
        ++resets;
        mode = 1;
        mode_pending_ = false;
        protect = true;
        run_for_ms(reset_ms);
        return true;
      case 0x00:
        if (refuse_protect) return false;
        if (d.size() == 2 && d[1] == chip::kGenALockGuard) protect = true;
        run_for_ms(protect_ms);
        return true;
      case 0x01:
        if (d.size() == 2 && d[1] == chip::kGenAUnlockGuard) protect = false;
        run_for_ms(protect_ms);
        return true;
      case 0x03:
      case 0x04:
      case 0x05:
      case 0x06: {
        const std::uint32_t address = le(d, 1, 4);
        erases.emplace_back(d[0], address);
        const std::uint32_t size = d[0] == 0x03 ? 0x1000 : d[0] == 0x04 ? 0x8000 : d[0] == 0x05 ? 0x10000 : kFlashSize;
        const std::uint32_t at = (address % kFlashSize) & ~(size - 1);  // the block that holds the address
        if (writable()) std::fill_n(flash.begin() + at, size, 0xFF);
        run_for_ms(erase_ms);
        return true;
      }
      default:
        return false;
    }
  }

  Bytes reply_;
  std::uint32_t address_ = 0;
  std::uint16_t checksum_ = 0;
  std::chrono::nanoseconds busy_until_{0};
  std::chrono::nanoseconds mode_at_{0};
  std::uint8_t pending_mode_ = 1;
  bool mode_pending_ = false;
};

}  // namespace panelsmith::testing
