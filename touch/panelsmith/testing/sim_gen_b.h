#pragma once
// A simulated generation-B controller (KQT5330, KQT5332) on the simulated I2C bus; with
// `generation_c` set, the generation-C request set (a different report table, the mode query 0x08,
// 32-bit flash addresses, block access).
//
// Where the controller's side is not described, the simulator assumes:
// - Flash is 512 KiB of NOR flash (erase to 0xFF, writes AND the data in). Erases and writes take
//   effect only in the unlock mode while a protection word other than the lock-all word is set
//   (which range a word opens is not modelled); otherwise they are lost. A controller that runs its
//   ISP loader (generation C with "ISP" in its fourcc) takes them in any mode. Addresses and sector
//   numbers wrap around at the end of the flash, as the part's do.
// - Generation B keeps its recovery firmware from 0x60000 on; the ISP loader runs it from 0x61000.
//   The simulated flash holds one there (`kRecoveryImage`) until something overwrites it.
// - Commands take time on the simulated clock: an erase (`erase_ms`), a write data request
//   (`write_ms`), a checksum (`checksum_ms`), a mode change (the new mode holds `mode_ms` later) and
//   a restart (`restart_ms`). While one runs the busy status has bit 0 set, the current-mode query
//   still answers the old mode, and every other request is lost.
// - Answers wait in the controller until the next GET_REPORT of 0x06 or 0x07.
// - Requests of report ids outside the generation's table, or not of the table's length, are
//   refused.

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "chip_constants.h"
#include "containers.h"
#include "sim_hid_device.h"

namespace panelsmith::testing {

inline constexpr std::array<std::uint8_t, 8> kSig5330B = {0xa6, 0x97, 0x53, 0x11, 0xde, 0x7f, 0x2e, 0xd7};
inline constexpr std::array<std::uint8_t, 8> kSig5332A = {0x7f, 0xd0, 0x20, 0x00, 0xb8, 0x1d, 0xca, 0x54};
inline constexpr std::array<std::uint8_t, 8> kSig5332C = {0x6b, 0x6b, 0xa2, 0x08, 0xc6, 0x4c, 0x4d, 0xdd};

class SimGenB : public SimHidDevice {
 public:
  static constexpr std::size_t kFlashSize = 0x80000;
  static constexpr std::uint32_t kRecoveryStart = 0x60000;
  static constexpr std::uint32_t kRecoveryLength = 0x2000;

  // The recovery firmware a generation-B flash holds at 0x60000.
  static Bytes recovery_image() {
    Bytes image(kRecoveryLength);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(0x3D + i * 7 + (i >> 9));
    return image;
  }
  bool recovery_intact() const {
    const Bytes image = recovery_image();
    return std::equal(image.begin(), image.end(), flash.begin() + kRecoveryStart);
  }

  explicit SimGenB(bool generation_c = false) : flash(kFlashSize, 0xFF), f2(64, 0), generation_c_(generation_c) {
    f2[0] = 0xF2;
    set_firmware_id(generation_c ? 0x50005123 : 0x40004123);
    put(f2, 5, 0x01027401, 4);
    put(f2, 9, 0x0000BEEF, 4);
    if (generation_c) {
      f2[13] = 10;
      f2[14] = 0x07;
      f2[15] = 0x02;
      f2[16] = 0x03;
    } else {
      f2[13] = 10;
      f2[14] = 8;
      f2[15] = 0x5F;
      std::memcpy(f2.data() + 16, "PLAT5332", 8);
      set_signature(kSig5332C);
      f2[32] = 3;
      f2[33] = 0x05;
      put(f2, 34, 0x3C3D, 2);
      put(f2, 36, 0x3E3F, 2);
      std::memcpy(f2.data() + 38, "KQTF", 4);
      for (int i = 42; i < 50; ++i) f2[i] = static_cast<std::uint8_t>(0xA0 + i);
      const Bytes recovery = recovery_image();
      std::copy(recovery.begin(), recovery.end(), flash.begin() + kRecoveryStart);
    }
    params.assign(63, 0);
    for (int i = 0; i < 63; ++i) params[i] = static_cast<std::uint8_t>(0xC0 + i);
    params[1] = 0x40;
    params[2] = 0x80;
    for (int i = 4; i < 8; ++i) params[i] = static_cast<std::uint8_t>(i);
  }

  void set_firmware_id(std::uint32_t id) { put(f2, 1, id, 4); }
  void set_signature(const std::array<std::uint8_t, 8>& sig) { std::copy(sig.begin(), sig.end(), f2.begin() + 24); }

  Bytes flash;
  Bytes f2;      // the 0xF2 reply
  Bytes params;  // the 63-byte parameters answer
  std::uint8_t mode = 1;
  std::uint16_t protection = chip::kLockAll;
  // How long commands keep the controller busy (ms of the simulated clock).
  unsigned erase_ms = 12;
  unsigned write_ms = 2;
  unsigned checksum_ms = 3;
  unsigned mode_ms = 3;
  unsigned restart_ms = 1000;
  bool isp = false;  // the ISP loader: flash commands in any mode

  // Faults.
  bool stuck_mode = false;
  int wrong_checksums = 0;
  bool refuse_writes = false;  // write data requests are refused

  // What happened.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> erases;  // (first sector, count)
  std::vector<std::uint16_t> protections;                      // every protection word set
  std::vector<std::uint32_t> run_from;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> register_writes;
  int loader_unlocks = 0;
  int restarts = 0;
  int segments = 0;
  int lost = 0;     // requests that came while a command ran
  int ignored = 0;  // erases and writes outside the unlock mode or while locked

  // The mode the controller is in, or is switching to.
  std::uint8_t current_mode() const { return mode_pending_ ? pending_mode_ : mode; }

 protected:
  bool generation_c_;

  std::size_t report_size(std::uint8_t id) const {
    if (generation_c_) return id == 0x06 ? 10 : (id == 0x07 || id == 0x0B) ? 64 : 0;
    if (id == 0x06 || id == 0x0D) return 10;
    if (id == 0x07 || id == 0x0B || id == 0x0E || id == 0xF2) return 64;
    return 0;
  }

  Bytes get_report(std::uint8_t id) override {
    if (id == 0xF2) return f2;
    Bytes r(std::max<std::size_t>(report_size(id), 1), 0);
    r[0] = id;
    if (id == 0x06 || id == 0x07) {
      std::copy_n(answer_.begin(), std::min(answer_.size(), r.size() - 1), r.begin() + 1);
      answer_.clear();
    }
    return get_other_report(id, r);
  }

  virtual Bytes get_other_report(std::uint8_t, Bytes r) { return r; }
  virtual bool other_request(const Bytes&) { return false; }

  bool set_report(const Bytes& r) override {
    if (r.size() < 2 || r.size() != report_size(r[0])) return false;
    settle();
    const std::uint8_t cmd = r[1];
    if (cmd == 0xC9) {
      if (r[2] == 0x00 && r[3] == 0x01) {
        answer_ = {static_cast<std::uint8_t>(busy() ? 1 : 0)};
      } else if (r[2] == (generation_c_ ? 0x08 : 0x04) && r[3] == 0x01) {
        answer_ = {mode};
      }
      return true;
    }
    if (busy()) {
      ++lost;
      return true;
    }
    switch (cmd) {
      case 0xCA:
        if (!stuck_mode && r[2] != mode) {
          pending_mode_ = r[2];
          mode_pending_ = true;
          run_for_ms(mode_ms);
        }
        return true;
      case 0xD0:
        address_ = generation_c_ ? le(r, 2, 4) : le(r, 2, 3);
        return true;
      case 0xD2: {
        erases.emplace_back(r[2], r[3]);
        if (writable()) {
          for (std::size_t s = 0; s < r[3]; ++s) {
            const std::size_t from = (r[2] + s) * 4096 % kFlashSize;
            std::fill_n(flash.begin() + from, 4096, 0xFF);
          }
        }
        run_for_ms(erase_ms);
        return true;
      }
      case 0xD3: {
        const std::size_t n = r[2];
        if (n > 61 || refuse_writes) return false;
        ++segments;
        if (writable()) {
          for (std::size_t i = 0; i < n; ++i) flash[(address_ + i) % kFlashSize] &= r[3 + i];
        }
        address_ += static_cast<std::uint32_t>(n);
        run_for_ms(write_ms);
        return true;
      }
      case 0xD4: {
        const std::uint16_t word = static_cast<std::uint16_t>(le(r, 2, 2));
        if (static_cast<std::uint16_t>(~word) != le(r, 4, 2)) return false;
        protection = word;
        protections.push_back(word);
        return true;
      }
      case 0xD5: {
        const std::uint32_t at = le(r, 2, 3);
        const std::uint32_t n = le(r, 5, 3);
        const std::uint16_t seed = static_cast<std::uint16_t>(le(r, 8, 2));
        checksum_ = flash_signature(flash, seed, at, n);
        if (wrong_checksums > 0) --wrong_checksums, ++checksum_;
        run_for_ms(checksum_ms);
        return true;
      }
      case 0xC7:
        answer_ = {static_cast<std::uint8_t>(checksum_), static_cast<std::uint8_t>(checksum_ >> 8)};
        return true;
      case 0xB4:
        answer_ = params;
        return true;
      case 0xDF:
        register_writes.emplace_back(le(r, 2, 4), le(r, 6, 4));
        return true;
      case 0xCE:
        if (!std::equal(chip::kRestartGuard.begin(), chip::kRestartGuard.end(), r.begin() + 2)) return false;
        ++restarts;
        mode = 1;
        mode_pending_ = false;
        protection = chip::kLockAll;
        run_for_ms(restart_ms);
        return true;
      case 0xE5:
        run_from.push_back(le(r, 2, 4));
        return true;
      case 0xC0:
        if (le(r, 2, 4) == chip::kLoaderGuard) ++loader_unlocks;
        return true;
      case 0xC5:
        return true;
      default:
        return other_request(r);
    }
  }

  bool busy() const { return clock && now() < busy_until_; }
  void run_for_ms(unsigned ms) { busy_until_ = now() + std::chrono::milliseconds(ms); }
  void settle() {
    if (mode_pending_ && !busy()) {
      mode = pending_mode_;
      mode_pending_ = false;
    }
  }
  bool writable() {
    if (protection != chip::kLockAll && (isp || mode == chip::kUnlockMode)) return true;
    ++ignored;
    return false;
  }

  Bytes answer_;
  std::uint32_t address_ = 0;
  std::uint16_t checksum_ = 0;
  std::chrono::nanoseconds busy_until_{0};
  std::uint8_t pending_mode_ = 1;
  bool mode_pending_ = false;
};

}  // namespace panelsmith::testing
