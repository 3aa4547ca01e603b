#pragma once
// A simulated controller at 0x48: its I2C registers in front of the internal bus, the SPI master in
// front of a NOR flash, the CRC engine, the firmware's stop handshake, safe mode, reset and reload.
// Faults are injected through the public fields.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "sim_i2c_bus.h"

namespace panelwright::testing {

class SimOrvan final : public touch::testing::SimI2cDevice {
 public:
  SimOrvan();

  bool on_write(std::span<const std::uint8_t> bytes) override;
  bool on_read(std::span<std::uint8_t> bytes) override;

  // The NOR flash (256 KiB, erased to 0xFF) and what was done to it.
  std::vector<std::uint8_t> flash;
  int sectors_erased = 0;
  int pages_programmed = 0;
  int spi_refused = 0;  // SPI instructions given outside safe mode or without flash access

  // Internal-bus words that read back what was written, preset with the controller's identity.
  std::map<std::uint32_t, std::uint32_t> words;
  void set_bytes(std::uint32_t addr, std::span<const std::uint8_t> bytes);
  std::uint16_t ic_version = 0x0100;  // bytes 2-3 of 0x10007000, big-endian

  // Faults.
  int busy_status_reads = 0;   // each erase or program keeps the flash busy for this many reads
  bool flash_stuck = false;    // the flash never becomes idle
  int crc_busy_reads = 0;      // the CRC engine is busy for this many reads
  bool crc_bad = false;        // the CRC engine reports a mismatch
  bool never_reloads = false;  // the firmware never sets its reload-done marker
  bool never_stops = false;    // the firmware never acknowledges the stop request
  int reload_after_reads = 0;  // reads of the reload flag before the marker shows
  bool refuse_reads = false;   // every read message fails
  int refuse_data_write = 0;   // the write to the SPI data port with this number (from 1) fails
  int data_writes = 0;

  // State.
  bool safe_mode = false;
  bool stopped = false;
  int resets = 0;

 private:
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
};

}  // namespace panelwright::testing
