#pragma once
// A simulated controller at 0x48: its I2C registers in front of the internal bus, the SPI master in
// front of a NOR flash, the CRC engine, the firmware's stop handshake, safe mode, reset and reload.
// Faults are injected through the public fields.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "clock.h"
#include "sim_i2c_bus.h"

namespace panelwright::testing {

class SimOrvan final : public touch::testing::SimI2cDevice {
 public:
  // With a clock the controller takes time as a real one does (the durations below); without one
  // every step is done at once.
  explicit SimOrvan(touch::Clock* clock = nullptr);

  bool on_write(std::span<const std::uint8_t> bytes) override;
  bool on_read(std::span<std::uint8_t> bytes) override;

  // The NOR flash (256 KiB, holding an older firmware at first) and what was done to it.
  std::vector<std::uint8_t> flash;
  // What the flash should hold: the CRC engine compares the CRC-32 of the flash with that of these
  // bytes over the length it is given, and reads 0 when they agree. Empty: the engine reads 0.
  std::vector<std::uint8_t> reference;
  int sectors_erased = 0;
  int pages_programmed = 0;
  int spi_refused = 0;  // SPI instructions given outside safe mode or without flash access

  // Internal-bus words that read back what was written, preset with the controller's identity.
  std::map<std::uint32_t, std::uint32_t> words;
  void set_bytes(std::uint32_t addr, std::span<const std::uint8_t> bytes);
  std::uint16_t ic_version = 0x0100;  // bytes 2-3 of 0x10007000, big-endian

  // Durations in simulated milliseconds (with a clock).
  unsigned reset_ms = 10;   // the reset-done pair shows this long after the reset
  unsigned boot_ms = 8;     // the firmware runs this long after a reset
  unsigned stop_ms = 5;     // it acknowledges a stop request this long after it (once running)
  unsigned reload_ms = 25;  // it stores its reload-done marker this long after a reset
  unsigned erase_ms = 150;  // a sector erase keeps the flash busy this long
  unsigned program_ms = 1;  // a page program keeps the flash busy this long
  unsigned crc_ms = 3;      // the CRC engine is busy this long after its command
  std::uint8_t power_saving = 2;  // level at 0x900000A0; the flash is reached only at level 0

  // Faults.
  int busy_status_reads = 0;   // each erase or program keeps the flash busy for this many reads
  bool flash_stuck = false;    // the flash never becomes idle
  int crc_busy_reads = 0;      // the CRC engine is busy for this many reads
  std::uint32_t crc_bad = 0;   // non-zero: the CRC engine reports this word, a mismatch
  bool never_reloads = false;  // the firmware never sets its reload-done marker
  bool never_stops = false;    // the firmware never acknowledges the stop request
  int dropped_stop_requests = 0;  // this many stop requests are dropped: 0x33 is read in their place
  bool reset_unconfirmed = false;  // a reset happens, but its status never shows the reset-done pair
  int reload_after_reads = 0;  // reads of the reload flag before the marker shows
  bool refuse_reads = false;   // every read message fails
  int refuse_data_write = 0;   // the write to the SPI data port with this number (from 1) fails
  int data_writes = 0;

  // State.
  bool safe_mode = false;
  bool safe_mode_acked = false;  // 0x80020020 written 0 once in safe mode
  bool stopped = false;
  int resets = 0;
  int lost_while_busy = 0;  // SPI instructions or data that came while the flash was busy
  // Whether the controller runs its firmware again: not stopped, not in safe mode, booted.
  bool running();

 private:
  long long now_ms() const;
  std::uint32_t read_word(std::uint32_t addr);
  void write_word(std::uint32_t addr, std::uint32_t value);
  void spi_instruction(std::uint8_t instruction);
  void reset();

  std::uint32_t address_ = 0;
  bool auto_increment_ = false;
  std::uint8_t last_register_ = 0xFF;
  bool key1_ = false, key2_ = false;
  std::uint8_t state_ = 0x05;
  std::uint32_t spi_format_ = 0, spi_address_ = 0;
  bool write_enabled_ = false;
  int busy_ = 0;
  bool status_pending_ = false;
  // The page being programmed: its address and the bytes received so far.
  bool programming_ = false;
  std::vector<std::uint8_t> page_data_;
  std::vector<std::uint8_t> pre_data_;
  int crc_busy_ = 0;
  int reload_reads_ = 0;
  bool reload_armed_ = false;
  touch::Clock* clock_;
  long long reset_at_ = -1000000;     // when the last reset came (ms)
  bool reset_shown_ = false;          // the reset status holds the reset-done pair
  long long stop_at_ = -1;            // when the pending stop request came
  long long busy_until_ = 0;          // the flash is busy until then
  long long crc_until_ = 0;           // the CRC engine is busy until then
};

}  // namespace panelwright::testing
