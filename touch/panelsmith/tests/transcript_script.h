#pragma once
// Whole transcripts of panelsmith's conversations with a controller: what happened, rendered one line
// per step (each open with its flags, each HID-over-I2C request with its bytes, each plain read, each
// sleep, each attribute write), and what should have happened, written out step by step from the
// controllers' protocols by the Script builders below. A test compares the two whole.
//
// The builders take the timing of the simulated controllers (how long an erase, a checksum, a mode
// change keeps them busy) and give the polls and sleeps the tool's waits must make of it.

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "container_builder.h"
#include "containers.h"
#include "transcript.h"

namespace panelsmith::testing {

using Lines = std::vector<std::string>;

inline std::string hex_bytes(const std::uint8_t* p, std::size_t n) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
    out += b;
  }
  return out;
}

inline std::string open_flags(int flags) {
  std::string out;
  switch (flags & O_ACCMODE) {
    case O_RDONLY: out = "rdonly"; break;
    case O_WRONLY: out = "wronly"; break;
    default: out = "rdwr"; break;
  }
  if (const int rest = flags & ~O_ACCMODE) {
    char b[16];
    std::snprintf(b, sizeof b, "|%#x", rest);
    out += b;
  }
  return out;
}

// The transcript, one line per step. Requests through the HID command register 0x0022 and data
// register 0x0023 of the simulated controllers are decoded:
//   "hid-desc"               the HID descriptor read (register 0x0020, 32 bytes)
//   "get f2 64"              GET_REPORT of report f2 (id in its own byte), 64 bytes asked for
//   "get 06 10"              GET_REPORT with the id in the command byte
//   "reget f4 56"            GET_REPORT repeated for the id that came back (0x30 with the id byte)
//   "set(12) 06 c9 00 01"    SET_REPORT: its length field, then the report (trailing zeros cut)
//   "desc 1 18", "string 81 38"  the vendor descriptor reads
//   "read@2c 3"              a plain read
// Paths below `root` are shown as the system's own.
inline Lines render(const touch::testing::Transcript& t, const std::string& root = "") {
  using Kind = touch::testing::Event::Kind;
  Lines out;
  auto path = [&](const std::string& p) { return !root.empty() && p.rfind(root, 0) == 0 ? p.substr(root.size()) : p; };
  auto at = [](std::uint16_t addr) {
    char b[8];
    std::snprintf(b, sizeof b, "@%02x", addr);
    return addr == 0x2C ? std::string() : std::string(" ") + b;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const touch::testing::Event& e = t[i];
    const std::vector<std::uint8_t>& b = e.bytes;
    char line[64];
    switch (e.kind) {
      case Kind::kOpen:
        out.push_back("open " + path(e.path) + " " + open_flags(e.flags));
        break;
      case Kind::kClose:
        out.push_back(e.path.empty() ? "close" : "close " + path(e.path));
        break;
      case Kind::kAttrWrite:
        out.push_back("write " + path(e.path) + " " + std::string(b.begin(), b.end()));
        break;
      case Kind::kSleep:
        out.push_back("sleep " + std::to_string(e.ms));
        break;
      case Kind::kSleepUs:
        out.push_back("usleep " + std::to_string(e.us));
        break;
      case Kind::kI2cRead:
        std::snprintf(line, sizeof line, "read@%02x %zu", e.addr, b.size());
        out.push_back(line);
        break;
      case Kind::kI2cWrite: {
        const bool read_follows = i + 1 < t.size() && t[i + 1].kind == Kind::kI2cRead && t[i + 1].addr == e.addr;
        const std::size_t n = read_follows ? t[i + 1].bytes.size() : 0;
        const bool cmd_reg = b.size() >= 6 && b[0] == 0x22 && b[1] == 0x00;
        std::string text;
        if (read_follows && b == std::vector<std::uint8_t>{0x20, 0x00} && n == 32) {
          text = "hid-desc";
        } else if (read_follows && cmd_reg && b[3] == 0x02 && b.size() == 7 && b[2] == 0x3F) {
          std::snprintf(line, sizeof line, "get %02x %zu", b[4], n - 2);
          text = line;
        } else if (read_follows && cmd_reg && b[3] == 0x02 && b.size() == 7 && b[2] == 0x30) {
          std::snprintf(line, sizeof line, "reget %02x %zu", b[4], n - 2);
          text = line;
        } else if (read_follows && cmd_reg && b[3] == 0x02 && b.size() == 6 && (b[2] & 0xF0) == 0x30) {
          std::snprintf(line, sizeof line, "get %02x %zu", b[2] & 0x0F, n - 2);
          text = line;
        } else if (read_follows && cmd_reg && b[3] == 0x0E && b[2] == 0x13 && b.size() == 7) {
          std::snprintf(line, sizeof line, "string %02x %zu", b[4], n - 2);
          text = line;
        } else if (read_follows && cmd_reg && b[3] == 0x0E && (b[2] & 0xF0) == 0x10 && b.size() == 6) {
          std::snprintf(line, sizeof line, "desc %d %zu", b[2] & 0x0F, n);
          text = line;
        } else if (!read_follows && cmd_reg && b.size() >= 9 && b[3] == 0x03 && b[4] == 0x23 && b[5] == 0x00 &&
                   b[2] == (0x30 | (b[8] & 0x0F))) {
          std::size_t used = b.size();
          while (used > 9 && b[used - 1] == 0) --used;
          std::snprintf(line, sizeof line, "set(%d) ", b[6] | b[7] << 8);
          text = line + hex_bytes(b.data() + 8, used - 8);
        } else {
          text = "write " + hex_bytes(b.data(), b.size());
          if (read_follows) text += " read " + std::to_string(n);
        }
        out.push_back(text + at(e.addr));
        if (read_follows) ++i;
        break;
      }
      default:
        out.push_back("event " + std::to_string(static_cast<int>(e.kind)));
        break;
    }
  }
  return out;
}

// The first line where two transcripts part, with some context, for a failure message.
inline std::string first_difference(const Lines& actual, const Lines& expected) {
  std::size_t i = 0;
  while (i < actual.size() && i < expected.size() && actual[i] == expected[i]) ++i;
  std::string out = "first difference at line " + std::to_string(i) + " of " + std::to_string(actual.size()) +
                    " (expected " + std::to_string(expected.size()) + " lines)\n";
  const std::size_t from = i >= 6 ? i - 6 : 0;
  for (std::size_t k = from; k < i + 6; ++k) {
    const std::string a = k < actual.size() ? actual[k] : "(end)";
    const std::string x = k < expected.size() ? expected[k] : "(end)";
    out += (a == x ? "    " : "  ! ") + a + (a == x ? "" : "    <> expected: " + x) + "\n";
    if (k >= actual.size() && k >= expected.size()) break;
  }
  return out;
}

// The lines every script shares.
struct Script {
  Lines lines;
  bool programming = false;  // phase 3: a SET_REPORT's length field no longer counts itself
  bool long_lengths = false;  // generation A above protocol 0x1000006: the length field always does

  void line(std::string text) { lines.push_back(std::move(text)); }
  void open(const std::string& node = "/dev/i2c-7") { line("open " + node + " rdwr"); }
  void close() { line("close"); }
  void sleep(unsigned ms) { line("sleep " + std::to_string(ms)); }
  void usleep(unsigned us) { line("usleep " + std::to_string(us)); }
  void hid_desc() { line("hid-desc"); }
  void get(std::uint8_t id, std::size_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "get %02x %zu", id, n);
    line(b);
  }
  // A SET_REPORT of these report bytes, zero-filled to `size` bytes.
  void set(Bytes report, std::size_t size = 0) {
    if (report.size() < size) report.resize(size, 0);
    const std::size_t n = report.size();
    const std::size_t length = programming && !long_lengths ? n : n + 2;
    std::size_t used = n;
    while (used > 1 && report[used - 1] == 0) --used;
    line("set(" + std::to_string(length) + ") " + hex_bytes(report.data(), used));
  }
  // Identification up to the firmware id: the descriptor and report 0xF2.
  void probe_start() {
    hid_desc();
    get(0xF2, 64);
  }
  // After an update's restart request: the 2 s the controller is given, the close (not on
  // generation C's path) and the rebind.
  void after_restart(bool close_device = true) {
    sleep(2000);
    if (close_device) close();
    rebind();
  }
  // The rebind of the controller of the simulated sysfs tree.
  void rebind(const std::string& driver = "/sys/bus/i2c/drivers/i2c_hid_acpi/",
              const std::string& device = "i2c-KSLE2001:00") {
    for (const char* attr : {"unbind", "bind"}) {
      line("open " + driver + attr + " wronly");
      line("write " + driver + attr + " " + device);
      line("close " + driver + attr);
      sleep(300);
    }
  }
};

inline Bytes le_bytes(std::uint32_t v, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return out;
}
inline Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Generation A: a 4-byte command report 0x06, a data report 0x08, the reply report 0x07; waits by
// the status byte of a plain read from 0x2C.
struct GenAScript : Script {
  std::uint32_t protocol = 0x01000006;
  // The simulated controller's times (SimGenA's defaults).
  unsigned erase_ms = 25;
  unsigned checksum_ms_per_kib = 3;
  // A controller whose status read never says that a command ended, and whose mode read never
  // answers the mode asked for: every wait and every mode change runs to its bound.
  bool silent_status = false;
  bool unconfirmed_mode = false;
  // The time each wait that ran past its bound reports ("timeout %d occured").
  std::vector<unsigned> timeouts;

  void cmd(std::uint8_t c, std::uint16_t v) { set({0x06, c, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}); }
  void data(std::uint8_t c, const Bytes& d) { set(cat({0x08, c, static_cast<std::uint8_t>(d.size()), 0x00}, d)); }
  void reply() { get(0x07, 64); }
  void exec_read(std::uint8_t c, std::uint16_t v) {
    cmd(c, v);
    reply();
  }
  void set_mode(std::uint8_t m) { data(0x91, {0x82, m}); }
  // Switches mode and reads it back, 5 ms later, up to 21 times; the new mode holds 5 ms later, so
  // once is enough unless the mode read never confirms it.
  void change_mode(std::uint8_t m) {
    for (int attempt = 0; attempt < (unconfirmed_mode ? 21 : 1); ++attempt) {
      set_mode(m);
      sleep(5);
      exec_read(0x73, 12);
    }
  }
  void enter_program() { change_mode(0x5A); }
  void leave_program() { change_mode(0x01); }
  // Waits for a command that keeps the controller busy for busy_ms: a fixed sleep of the timeout up
  // to protocol 0x1000005, else status reads 5 ms (timeout below 100 ms) or 10 ms apart for at most
  // the timeout and 100 ms; past the timeout and 50 ms the wait reports its time.
  void wait(unsigned timeout, unsigned busy_ms) {
    if (protocol <= 0x01000005) {
      sleep(timeout);
      return;
    }
    const unsigned poll = timeout < 100 ? 5 : 10;
    const unsigned ends = silent_status ? ~0u : busy_ms;
    unsigned waited = 0;
    do {
      sleep(poll);
      waited += poll;
      line("read@2c 3");
    } while (waited < ends && waited < timeout + 100);
    if (waited > timeout + 50) timeouts.push_back(waited);
  }
  void protect() {
    data(0x85, {0x00, 0xA5});
    sleep(20);
  }
  void unprotect() {
    data(0x85, {0x01, 0x5C});
    sleep(20);
  }
  void lock() {
    protect();
    sleep(20);
  }
  void unlock() {
    unprotect();
    sleep(20);
  }
  void erase(std::uint8_t sub, std::uint32_t address, unsigned timeout) {
    data(0x85, cat({sub}, le_bytes(address, 4)));
    wait(timeout, erase_ms);
  }
  void erase_4k(std::uint32_t address) { erase(0x03, address, 500); }
  void reset() { data(0x85, {0x02}); }
  // Pages end on 256-byte boundaries; each goes out as its address, then 60-byte pieces.
  void write_flash(const std::uint8_t* d, std::uint32_t address, std::uint32_t length) {
    for (std::uint32_t off = 0; off < length;) {
      const std::uint32_t at = address + off;
      const std::uint32_t n = std::min<std::uint32_t>(256 - at % 256, length - off);
      data(0x87, le_bytes(at, 4));
      for (std::uint32_t p = 0; p < n; p += 60) {
        const std::uint32_t k = std::min<std::uint32_t>(60, n - p);
        data(0x83, Bytes(d + off + p, d + off + p + k));
        usleep(100);
      }
      off += n;
    }
  }
  void checksum(std::uint32_t address, std::uint32_t length) {
    data(0x88, cat(le_bytes(address, 4), le_bytes(length, 4)));
    wait((length + 1023) / 1024 * 4, (length + 1023) / 1024 * checksum_ms_per_kib);
    exec_read(0x65, 60);
  }
  void piece(const std::uint8_t* d, std::uint32_t address, std::uint32_t length) {
    erase_4k(address);
    write_flash(d, address, length);
    checksum(address, length);
  }
  void sector_program(const Bytes& payload, std::uint32_t address, std::int64_t temp_erase = -1) {
    programming = true;
    enter_program();
    unlock();
    if (temp_erase >= 0) erase_4k(static_cast<std::uint32_t>(temp_erase));
    const auto length = static_cast<std::uint32_t>(payload.size());
    const std::uint32_t first = length > 4096 ? 4096 : 0;
    for (std::uint32_t off = first; off < length; off += 4096) {
      piece(payload.data() + off, address + off, std::min<std::uint32_t>(4096, length - off));
    }
    if (first) piece(payload.data(), address, 4096);
    lock();
    leave_program();
  }
  void block_program(const Bytes& payload, std::uint32_t address) {
    enter_program();
    unlock();
    std::int64_t remaining = static_cast<std::int64_t>(payload.size());
    for (std::uint32_t at = address; remaining > 0;) {
      std::uint32_t size = 0x1000;
      std::uint8_t sub = 0x03;
      unsigned timeout = 500;
      if (at % 0x10000 == 0 && remaining >= 0x10000) {
        size = 0x10000, sub = 0x05, timeout = 3000;
      } else if (at % 0x10000 == 0 && remaining >= 0x8000) {
        size = 0x8000, sub = 0x04, timeout = 2500;
      }
      erase(sub, at, timeout);
      at += size;
      remaining -= size;
    }
    write_flash(payload.data(), address, static_cast<std::uint32_t>(payload.size()));
    enter_program();
    checksum(address, static_cast<std::uint32_t>(payload.size()));
    leave_program();
    lock();
    leave_program();
  }
  // The generation's identification after the probe's start: report 0xF4, the descriptor again, the
  // device information and the address table (the secondary table too for boot partition 2).
  void identify(bool secondary = false) {
    get(0xF4, 56);
    hid_desc();
    exec_read(0x73, 0);
    enter_program();
    data(0x87, le_bytes(0x90, 4));
    exec_read(0x63, 48);
    if (secondary) {
      data(0x87, le_bytes(0x1F0, 4));
      exec_read(0x63, 32);
    }
    set_mode(0x01);
  }
};

// Generations B and C: command reports of 10 bytes, data reports of 64, answers through report 0x06
// or 0x07, a busy bit polled.
struct GenBScript : Script {
  bool generation_c = false;
  // The simulated controller's times (SimGenB's defaults) and its mode.
  unsigned erase_ms = 12;
  unsigned write_ms = 2;
  unsigned checksum_ms = 3;
  std::uint8_t mode = 1;
  bool isp = false;

  unsigned poll() const { return generation_c ? 10 : 5; }
  void send(const Bytes& r) { set(r, r[0] == 0x07 || r[0] == 0x0B ? 64 : 10); }
  void query(const Bytes& r, std::size_t n) {
    send(r);
    if (n <= 9) {
      get(0x06, 10);
    } else {
      get(0x07, 64);
    }
  }
  void busy_query() { query({0x06, 0xC9, 0x00, 0x01}, 1); }
  // Waits with the default poll for a command that keeps the controller busy for busy_ms.
  void wait(unsigned busy_ms) {
    busy_query();
    for (unsigned waited = 0; waited < busy_ms; waited += poll()) {
      sleep(poll());
      busy_query();
    }
  }
  // A wait for a command that never ends: the busy bit read and a poll slept until 5000 ms have
  // passed, then the wait fails.
  void wait_in_vain() {
    for (unsigned waited = 0; waited < 5000; waited += poll()) {
      busy_query();
      sleep(poll());
    }
  }
  // A mode change: the new mode holds 3 ms later, so the first read-back sees the old one.
  void set_mode(std::uint8_t m) {
    if (isp) return;
    const Bytes request = {0x06, 0xCA, m};
    const Bytes mode_query = {0x06, 0xC9, static_cast<std::uint8_t>(generation_c ? 0x08 : 0x04), 0x01};
    send(request);
    query(mode_query, 1);
    if (m != mode) {
      sleep(5);
      send(request);
      query(mode_query, 1);
    }
    mode = m;
  }
  void protect(std::uint16_t word) {
    send(cat(cat({0x06, 0xD4}, le_bytes(word, 2)), le_bytes(static_cast<std::uint16_t>(~word), 2)));
  }
  void erase(std::uint32_t address, std::uint32_t size) {
    send({0x06, 0xD2, static_cast<std::uint8_t>(address / 4096),
          static_cast<std::uint8_t>((size + (address & 0xFFF) + 4095) / 4096)});
    wait(erase_ms);
  }
  void set_address(std::uint32_t address) {
    send(cat({0x06, 0xD0}, generation_c ? le_bytes(address, 4) : cat(le_bytes(address, 3), {0x00})));
  }
  void segment(const std::uint8_t* d, std::size_t n) {
    send(cat({0x07, 0xD3, static_cast<std::uint8_t>(n)}, Bytes(d, d + n)));
    wait(write_ms);
  }
  // Pages ending on 256-byte boundaries in 61-byte segments, all-0xFF full segments skipped.
  void write_flash(const std::uint8_t* d, std::uint32_t address, std::uint32_t length) {
    std::int64_t next = -1;
    if (!generation_c) {
      set_address(address);
      next = address;
    }
    for (std::uint32_t off = 0; off < length;) {
      const std::uint32_t at = address + off;
      const std::uint32_t n = std::min<std::uint32_t>(256 - at % 256, length - off);
      std::uint32_t p = 0;
      for (; p + 61 <= n; p += 61) {
        if (std::all_of(d + off + p, d + off + p + 61, [](std::uint8_t b) { return b == 0xFF; })) continue;
        if (next != at + p) set_address(at + p);
        segment(d + off + p, 61);
        next = at + p + 61;
      }
      if (next != at + p) set_address(at + p);
      next = at + p;
      if (p < n) {
        segment(d + off + p, n - p);
        next = at + n;
      }
      off += n;
    }
  }
  void checksum(std::uint32_t address, std::uint32_t length, std::uint16_t seed = 0) {
    send(cat(cat(cat({0x06, 0xD5}, le_bytes(address, 3)), le_bytes(length, 3)), le_bytes(seed, 2)));
    wait(checksum_ms);
    query({0x06, 0xC7, 0x02}, 2);
  }
  void restart() {
    send(cat({0x06, 0xCE}, {0x52, 0x53, 0x54, 0x21}));
    mode = 1;
  }
  void register_write(std::uint32_t reg, std::uint32_t value) {
    send(cat(cat({0x06, 0xDF}, le_bytes(reg, 4)), le_bytes(value, 4)));
  }
};

}  // namespace panelsmith::testing
