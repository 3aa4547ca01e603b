#pragma once
// A simulated generation-A controller (KQT5310, KQT5315) on the simulated I2C bus.
//
// The reports and commands are those the tool sends; where the controller's side is not described,
// the simulator assumes:
// - Flash is 512 KiB of NOR flash: erasing sets bytes to 0xFF, writing ANDs the data in. Erases and
//   writes only take effect in the program mode with the protection removed (guard bytes of
//   chip_constants.h); otherwise they are ignored.
// - The address table lives in flash at 0x90 (eight 16-bit words, addresses / 256) and 0x1F0.
// - Every command ends at once: the plain 3-byte status read always has 0x80 in byte 2.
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
    put(info, 4, firmware_id, 4);
    info[22] = 10;
    set_table({0x00, 0x10, 0x20, 0x60, 0x70, 0x78, 0x50, 0x40});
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
  bool f4_marker = true;
  bool legacy_descriptors = false;
  Bytes f4_params = Bytes(46, 0x11);
  int f4_count = -1;  // the parameter count report 0xF4 names; -1: the size of f4_params

  // Faults.
  int zero_firmware_ids = 0;     // this many 0xF2 replies carry a zero firmware id
  int bad_sums = 0;              // this many 0x07 replies carry a wrong sum
  int wrong_reply_ids = 0;       // this many 0x07 replies carry report id 0x08
  bool refuse_protect = false;   // the write protection command is refused
  int wrong_checksums = 0;       // this many checksum results are off by one
  bool stuck_mode = false;       // set mode has no effect
  std::uint32_t failing_read_at = 0xFFFFFFFF;  // a flash read at this address is refused

  // What happened.
  std::vector<std::pair<std::uint8_t, std::uint32_t>> erases;  // (sub-command, address)
  std::vector<std::uint32_t> addresses;                         // every 0x87
  int resets = 0;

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
    if (r.size() >= 4 && r[0] == 0x06) return command(r[1], static_cast<std::uint16_t>(le(r, 2, 2)));
    if (r.size() >= 4 && r[0] == 0x08) {
      const std::size_t n = le(r, 2, 2);
      return data_command(r[1], Bytes(r.begin() + 4, r.begin() + 4 + std::min(n, r.size() - 4)));
    }
    return false;
  }

  Bytes status() override { return {0x00, 0x00, 0x80}; }

  Bytes device_descriptor(std::uint8_t type) override {
    if (!legacy_descriptors || type != 1) return {0xFF};
    Bytes d(18, 0x01);
    d[0] = 18;
    return d;
  }
  Bytes string_descriptor(std::uint8_t) override {
    if (!legacy_descriptors) return {0, 0};
    Bytes d(40, 0x33);
    d[0] = 40;
    d[1] = 3;
    return d;
  }

 private:
  bool writable() const { return !protect && mode == chip::kGenAProgramMode; }

  bool command(std::uint8_t cmd, std::uint16_t value) {
    if (cmd == 0x73) {
      reply_ = value == 12 ? Bytes{mode} : info;
      return true;
    }
    if (cmd == 0x63) {
      if (address_ == failing_read_at) return false;
      reply_.assign(flash.begin() + address_, flash.begin() + address_ + value);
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
        if (d.size() == 2 && d[0] == 0x82 && !stuck_mode) mode = d[1];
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
        return true;
      case 0x88: {
        const std::uint32_t at = le(d, 0, 4);
        const std::uint32_t n = le(d, 4, 4);
        checksum_ = at + n <= kFlashSize ? kzf_signature(0, flash.data() + at, n) : 0;
        if (wrong_checksums > 0) --wrong_checksums, ++checksum_;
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
        return true;
      case 0x00:
        if (refuse_protect) return false;
        if (d.size() == 2 && d[1] == chip::kGenALockGuard) protect = true;
        return true;
      case 0x01:
        if (d.size() == 2 && d[1] == chip::kGenAUnlockGuard) protect = false;
        return true;
      case 0x03:
      case 0x04:
      case 0x05:
      case 0x06: {
        const std::uint32_t at = le(d, 1, 4);
        erases.emplace_back(d[0], at);
        const std::uint32_t size = d[0] == 0x03 ? 0x1000 : d[0] == 0x04 ? 0x8000 : d[0] == 0x05 ? 0x10000 : kFlashSize;
        if (writable() && at + size <= kFlashSize) std::fill_n(flash.begin() + at, size, 0xFF);
        return true;
      }
      default:
        return false;
    }
  }

  Bytes reply_;
  std::uint32_t address_ = 0;
  std::uint16_t checksum_ = 0;
};

}  // namespace panelsmith::testing
