#pragma once
// A simulated I2C-HID controller: the HID descriptor, GET_REPORT and SET_REPORT through the command
// and data registers it names, and the vendor descriptor opcode. The generation simulators answer
// the reports.
//
// Assumptions: a GET_REPORT reply's length field counts itself (report length + 2); a read that
// follows no request gets the generation's status bytes (generation A's plain status read).
//
// The controllers take time: with a simulated clock, what a command starts ends only once the clock
// has moved on (see each generation). Every message can be made to fail: one of them, or every one
// from some point on (a controller that stops answering).

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "containers.h"
#include "sim_clock.h"
#include "sim_i2c_bus.h"

namespace panelsmith::testing {

using Bytes = std::vector<std::uint8_t>;

class SimHidDevice : public touch::testing::SimI2cDevice {
 public:
  static constexpr std::uint16_t kCommandRegister = 0x0022;
  static constexpr std::uint16_t kDataRegister = 0x0023;

  std::uint16_t vendor_id = 0x2B4A;
  std::uint16_t product_id = 0x5A01;

  // The clock the controller's delays run on; without one, everything ends at once.
  touch::testing::SimClock* clock = nullptr;

  // Failure injection, counted in messages (each write and each read of a transfer is one): the
  // message numbered `fail_message` is refused, and so is every message from `dead_from` on.
  int fail_message = -1;
  int dead_from = -1;
  int messages = 0;  // messages seen so far

  bool on_write(std::span<const std::uint8_t> b) override {
    if (refuse_message()) return false;
    pending_.clear();
    if (b.size() == 2 && b[0] == 0x20 && b[1] == 0x00) {
      pending_ = hid_descriptor();
      return true;
    }
    if (b.size() < 6 || (b[0] | b[1] << 8) != kCommandRegister) return false;
    const std::uint8_t first = b[2];
    const std::uint8_t op = b[3];
    if (op == 0x0E) {
      pending_ = first == 0x13 ? string_descriptor(b[4]) : device_descriptor(first & 0x0F);
      return true;
    }
    if (op == 0x02) {
      // The id follows in its own byte when the command is 7 bytes long.
      const std::uint8_t id = b.size() == 7 ? b[4] : first & 0x0F;
      const Bytes report = get_report(id);
      const std::size_t length = report.size() + 2;
      pending_ = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8)};
      pending_.insert(pending_.end(), report.begin(), report.end());
      return true;
    }
    if (op == 0x03 && b.size() >= 8) {
      set_reports.emplace_back(b.begin() + 8, b.end());
      return set_report(Bytes(b.begin() + 8, b.end()));
    }
    return false;
  }

  bool on_read(std::span<std::uint8_t> bytes) override {
    if (refuse_message()) return false;
    Bytes reply = pending_.empty() ? status() : pending_;
    pending_.clear();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = i < reply.size() ? reply[i] : 0;
    return true;
  }

  // Every SET_REPORT's report bytes, in order.
  std::vector<Bytes> set_reports;

 protected:
  virtual Bytes get_report(std::uint8_t id) = 0;
  virtual bool set_report(const Bytes& report) = 0;
  virtual Bytes status() { return {}; }
  virtual Bytes device_descriptor(std::uint8_t) { return {}; }
  virtual Bytes string_descriptor(std::uint8_t) { return {0, 0}; }

  Bytes hid_descriptor() const {
    Bytes d(32, 0);
    d[0] = 0x1E;
    d[16] = kCommandRegister & 0xFF;
    d[18] = kDataRegister & 0xFF;
    d[20] = static_cast<std::uint8_t>(vendor_id);
    d[21] = static_cast<std::uint8_t>(vendor_id >> 8);
    d[22] = static_cast<std::uint8_t>(product_id);
    d[23] = static_cast<std::uint8_t>(product_id >> 8);
    return d;
  }

  std::chrono::nanoseconds now() const { return clock ? clock->now() : std::chrono::nanoseconds(0); }

  static std::uint32_t le(const Bytes& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<std::uint32_t>(at + i < b.size() ? b[at + i] : 0) << (8 * i);
    return v;
  }
  // The signature of n flash bytes from `at`, whose address wraps around at the end of the flash as
  // the parts' does (a range longer than twice the flash counts as none: 0).
  static std::uint16_t flash_signature(const Bytes& flash, std::uint16_t seed, std::uint32_t at, std::uint32_t n) {
    if (flash.empty() || n > 2 * flash.size()) return 0;
    Bytes range(n);
    for (std::uint32_t i = 0; i < n; ++i) range[i] = flash[(std::size_t{at} + i) % flash.size()];
    return kzf_signature(seed, range.data(), n);
  }
  static void put(Bytes& b, std::size_t at, std::uint32_t v, int n) {
    if (b.size() < at + n) b.resize(at + n);
    for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

 private:
  bool refuse_message() {
    const int n = messages++;
    return n == fail_message || (dead_from >= 0 && n >= dead_from);
  }

  Bytes pending_;
};

}  // namespace panelsmith::testing
