#pragma once
// A simulated touchpad controller behind the hidraw seam, answering padmender's register protocol at
// the byte level.
//
// What the tool sends is fixed (output report 6 with sub-commands 0x00, 0x04 and 0x10, feature report 6
// for register reads, feature report 4 for the mode byte). What the controller answers is not, and the
// simulator assumes the following. Tests check the bytes the tool sends and what it prints; they rely on
// these answers only to steer the tool down a path.
//
// - Registers: a plain register file; a register never written reads 0.
// - Versions: at start and after each restart the controller loads its version registers from the image
//   in its flash, at the offsets the tool reads in an image file: 0x12 the bootloader version (0x34),
//   0x121 the major version (0x38), 0x13 the minor version (0x26 into section 4), 0xE4..0xE7 the two
//   identity words (0x20, 0x24; low half in the lower register), and 0x12C reads 0x55AA.
// - Bootloader version check: while register 0x25F0 holds 1 or 2, register 0x13 reads 0xBD01.
// - Page pointer: writing page p to 0x29F0 points the chunk writes at byte p * 1024 of the flash; each
//   data chunk (sub-command 0x10) is stored there and the pointer moves on by its length. Chunks need no
//   prior erase and overwrite what is there.
// - Read-back port: writing 0x20F0 points the read-back at the start of the page in 0x29F0; each block
//   read of register 0x22F0 returns the next flash bytes and moves on.
// - Erase (0x2AF0, four data bytes): [0x00, 0x00, p, 0x00] fills page p with 0xFF; [0x01, 0x00, q, 0x00]
//   is only recorded.
// - Register read replies: the request (feature report 6, sub-command 0x01) selects the register; a
//   6-byte reply is 06 01, the register (LE) and the value (LE); a reply for register 0x22F0 carries the
//   flash bytes from byte 2 on; longer replies are padded with zeros.
// - Restart (0 written to 0x04F0): reloads the versions as above, clears 0x25F0, and sets the mode byte
//   (feature report 4) back to 0.
// - Raw info: bus I2C, vendor 0x14E5, product 0xE650; the report descriptor is empty.
//
// With `strict` set the controller also takes time and has a NOR flash, as the hardware does:
// - Chunks program the flash: they clear bits and set none, so a page that was not erased shows.
//   0x28F0 = 0 erases the first 32 KiB (the bootloader block); [0x00, 0x00, p, 0x00] to 0x2AF0
//   erases page p, [0x01, 0x00, q, 0x00] the 32 KiB block q.
// - Chunks and register writes need the flash opened first: 1 in 0x10F0, 0x12F0 and 0x13F0.
// - A page erase keeps the controller busy for 60 ms, the bootloader-block erase for 120 ms, a
//   block erase for 60 ms and the programming of each filled 1 KiB page for 15 ms; a restart
//   (0x04F0) for 1500 ms. Output reports that arrive while it is busy are lost, and register reads
//   fail then.
// - The bootloader version check answers 0xBD01 only 50 ms after 0x25F0 was written.
// - After a restart 0x12C reads 0x55AA only when the op-code region in the flash (from the section
//   sizes in the flash's header) ends with the 32-bit sum of its 16-bit little-endian words before
//   those last four bytes (build_image puts it there), else 0x0BAD.
// - `fail_call`: the output report or feature ioctl of this number (from 0, in order) fails with
//   `fail_errno` (EIO, or the ENXIO of a NACK), once, and never reaches the controller.
// - `vanish_after`: once this many output reports and feature ioctls were made, every further one
//   fails with `vanish_errno`: the node is gone (ENODEV: removed; ENOTCONN: its server ended) or no
//   longer answers (EIO).
// - `fail_every`: every fail_every-th output report or feature ioctl fails with EIO and never
//   reaches the controller, as a flaky bus fails one now and then.

#include <cerrno>
#include <cstdint>
#include <vector>

#include "clock.h"
#include "sim_hidraw_node.h"
#include "transcript.h"

namespace padmender::testing {

struct Faults {
  // This many verify passes read back one wrong byte in their first block.
  int corrupt_readback_passes = 0;
  // After a restart 0x12C reads 0x0BAD instead of 0x55AA.
  bool bad_checksum = false;
  // After a restart the minor version reads one more than the flashed image says.
  bool wrong_versions = false;
  // What register 0x13 answers during the bootloader version check.
  std::uint16_t bootloader_check_answer = 0xBD01;
  // Reading feature report 4 fails with EIO.
  bool fail_mode_read = false;
  // Register read requests (HIDIOCSFEATURE of report 6) fail with EIO.
  bool fail_read_requests = false;
  // Register read replies (HIDIOCGFEATURE of report 6) fail with EIO.
  bool fail_read_replies = false;
  long fail_call = -1;
  int fail_errno = EIO;
  long vanish_after = -1;
  int vanish_errno = ENODEV;
  long fail_every = 0;
};

class SimController final : public touch::testing::SimHidrawNode {
 public:
  static constexpr std::size_t kFlashSize = 128 * 1024;

  // `installed` is the image already in the controller's flash.
  SimController(const std::vector<std::uint8_t>& installed, touch::testing::Transcript* transcript);

  Faults faults;
  std::uint8_t mode_byte = 0;
  bool strict = false;
  touch::Clock* clock = nullptr;
  // Output reports and feature ioctls so far, and those made once the node had vanished, the first
  // of them at vanished_at_ms on the simulated clock.
  long calls() const { return calls_; }
  long vanished_calls() const { return vanished_calls_; }
  std::int64_t vanished_at_ms() const { return vanished_at_ms_; }
  std::int64_t now_ms() const;

  std::vector<std::uint8_t> flash;
  std::uint16_t reg(std::uint16_t r) const;
  int restarts = 0;
  int erased_pages = 0;
  int out_of_range_chunks = 0;  // chunks that would have landed past the flash

  ssize_t write(int fd, const void* buf, size_t len) override;
  ssize_t read(int fd, void* buf, size_t len) override;
  int set_feature(int fd, const void* buf, size_t len) override;
  int get_feature(int fd, void* buf, size_t len) override;
  int get_raw_info(int fd, hidraw_devinfo* info) override;
  int get_report_descriptor_size(int fd, int* size) override;
  int get_report_descriptor(int fd, hidraw_report_descriptor* desc) override;

 private:
  void write_register(std::uint16_t r, std::uint16_t value);
  // Whether this call is the one that fails; counts it.
  bool call_fails();
  bool busy() const { return strict && now_ms() < busy_until_; }
  void erase(std::size_t at, std::size_t size, int ms);
  bool checksum_good() const;
  bool flash_open() const {
    return registers_[0x10F0] == 1 && registers_[0x12F0] == 1 && registers_[0x13F0] == 1;
  }
  void load_versions();
  std::uint16_t read_value(std::uint16_t r) const;

  std::uint16_t registers_[0x10000] = {};
  std::size_t write_pos_ = 0;
  std::size_t read_pos_ = 0;
  bool pass_start_ = false;
  int pending_read_ = -1;
  long calls_ = 0;
  long vanished_calls_ = 0;
  std::int64_t vanished_at_ms_ = -1;
  std::int64_t busy_until_ = 0;
  std::int64_t check_since_ = 0;
  std::size_t page_bytes_ = 0;
};

}  // namespace padmender::testing
