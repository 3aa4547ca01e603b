#pragma once
// A simulated touchpad controller of one of the three IC types behind the hidraw seam, answering
// padforge's register protocol at the byte level.
//
// What the tool sends is fixed; what the controller answers is left open in places, and the simulator
// assumes the following. Tests rely on these answers only to steer the tool down a path.
//
// - Registers: two plain register files, system and user, 256 banks of 256 bytes; a register never
//   written reads 0 (the IC type, versions and flags are set by the test). A report 0x42 or 0x43 whose
//   bank byte has 0x10 set selects the register (bank without the bit) for the next reply and the next
//   burst; the reply to a get of 0x42 comes from the system file, of 0x43 from the user file, always
//   as 0x42/0x43, addr, bank, value (cut to reply_length bytes when a fault asks for that).
// - Burst: the data of a set-feature 0x41 go byte by byte to the selected register; a get-feature 0x41
//   of n bytes answers the id and n - 1 bytes read from it. Only the data ports below do anything with
//   them.
// - Flash: 61440 bytes of NOR flash: an erase sets a sector to 0xFF, programming ANDs the new bytes
//   into what is there, so programming without an erase shows.
// - 0x239 engine (system bank 6): the placeholder unlock values in 32 and 34 set the level bits 0x20
//   and 0x40 of the status word (39, 40); 37 starts an operation at once and sets the done bit 0x01:
//   0x11 rewinds the SRAM pointer, 0x44 erases sectors 35 .. 35 + 36 - 1, 0x77 loads sectors into the
//   SRAM, 0x33 programs 36 + 1 sectors from 35 out of the SRAM and sets 0x08 when the flash then
//   differs from the SRAM, 0xDD clears the level bits. Register 38 is the SRAM port (40960 bytes);
//   running past its end sets 0x02.
// - Serial-flash engines: 0x255 runs op-code 32 with length 34/35 and address 36-38 when a non-zero
//   command is written to 44 (then 44 reads 0); 0x274 runs the frame in 64-71 with the address 72-75
//   when 86 is written 1 (then 86 reads 0). 06 sets the write-enable latch, 05 puts the flash status
//   (0x01 busy, 0x02 write enabled) into register 28, 20 erases the sector at the address and 02
//   programs the 256-byte SRAM window at the address; erase and program need the latch and clear it.
//   The SRAM window is register 11 of system bank 2 (0x255) or 6 (0x274), filled while register 9
//   holds 8; writing 0 to register 10 rewinds it. While register 9 of that bank holds 5 the port
//   reads the sensor frame instead.
// - Raw info: bus I2C, vendor 0x06CB, product 0x7E7E unless changed.
//
// With `strict` set the controller also takes time and modes, as the hardware does:
// - 0x239: the flash engine runs an operation (register 37) only while the CPU is held and the
//   engine enabled: the CPU-hold value in (6,125), then the CPU-control key in (0,124), 2 in (0,4)
//   and 0xC0 in (0,2) halt it; the enable value in (4,24) enables the engine. An erase, a load or a
//   program stays busy (status bit 0x01 clear) for `busy_reads` reads of the status word and
//   refuses a new operation (the close too) meanwhile; opening the SRAM (0x11) takes no time.
//   A held CPU reports no flags in (6,16). The CPU runs again after the key in (0,124), 2 in (0,0) and 0 in (0,4);
//   (6,16) then reads 0x0B (hardware ready, code and checksum passed) when the engine was disabled
//   ((4,24) = 0, (6,125) = 1) and the restart key pair was written to (1,32) and (1,33), else 0x10
//   (the watchdog fired).
// - 0x255 and 0x274: the command engine runs only in flash mode, between the entry pair and the
//   exit pair in (1,44) and (1,45); a command keeps its register (44 or 86) non-zero for
//   `busy_reads` reads and refuses a new command meanwhile. After an erase or a page program the
//   flash reports busy for `busy_reads` status reads and ignores every op-code but 05 meanwhile, as
//   a serial flash does. (6,112) shows the ready bit 0x01 only from 520 ms after the exit pair on
//   (on the simulated clock, when one is given).
// - 0x255 CRC report: a start code in user (0,130) keeps its busy bit 0x01 for `busy_reads` reads
//   of it; then user (0,132..135) hold the Fletcher-32 (as the image files use it) of the flash
//   bytes 0 .. 0xE000 (0x02), 0xE000 .. 0xF000 (0x08), or of the default images, which the
//   simulator takes as empty (0x10, 0x20).

#include <linux/hidraw.h>

#include <cerrno>
#include <cstdint>
#include <utility>
#include <vector>

#include "clock.h"
#include "sim_hidraw_node.h"
#include "transcript.h"

namespace lumetra::testing {

struct SimFaults {
  // Bytes a register reply (0x42, 0x43) carries.
  int reply_length = 4;
  // Every HIDIOCSFEATURE / HIDIOCGFEATURE fails with EIO.
  bool fail_set_feature = false;
  bool fail_get_feature = false;
  // After this many feature ioctls every further one fails with vanish_errno (-1: never): the node
  // is gone (ENODEV: removed; ENOTCONN: its server ended) or no longer answers (EIO).
  long vanish_after = -1;
  int vanish_errno = ENODEV;
  // A get-feature 0x41 answers this many bytes (-1: as asked).
  int burst_reply_length = -1;
  // The serial flash stays busy; the write-enable latch never sets; the engine never finishes.
  bool flash_busy = false;
  bool no_write_enable = false;
  // The next this many write enables leave the latch clear.
  int refused_write_enables = 0;
  bool engine_stuck = false;
  // 0x239: status bits always set, and bits never set.
  int status_set = 0;
  int status_clear = 0;
  // Programming this page fails: 0x239 reports a failed verify; the serial engines never finish
  // the page program and leave the flash busy (-1: no such page).
  int bad_page = -1;
  // User register (0,130) keeps its busy bit 0x01 (the CRC report never finishes).
  bool crc_busy = false;
  // 0x239: the CPU keeps running, so system register (0,2) never reads back the halt value.
  bool cpu_runs = false;
  bool fail_raw_info = false;
  bool fail_descriptor_size = false;
  bool fail_descriptor = false;
  // The feature ioctl of this number (from 0, both directions, in order) fails with fail_errno (EIO,
  // or the ENXIO of a NACK), once; the write it carried never reaches the controller (-1: none).
  long fail_call = -1;
  int fail_errno = EIO;
  // Every fail_every-th feature ioctl fails with EIO (0: none), as a flaky bus fails one now and
  // then; failed_calls counts them.
  long fail_every = 0;
};

class SimController final : public touch::testing::SimHidrawNode {
 public:
  static constexpr std::size_t kFlashSize = 61440;
  static constexpr std::size_t kSramSize = 40960;

  SimController(int ic_type, touch::testing::Transcript* transcript);

  SimFaults faults;
  // Time and modes as described above; `busy_reads` is how long an operation keeps busy.
  bool strict = false;
  int busy_reads = 2;
  touch::Clock* clock = nullptr;
  // Feature ioctls so far, and those that came once the node had vanished, the first of them at
  // vanished_at_ms on the simulated clock.
  long feature_calls() const { return feature_calls_; }
  long vanished_calls() const { return vanished_calls_; }
  long failed_calls() const { return failed_calls_; }
  std::int64_t vanished_at_ms() const { return vanished_at_ms_; }
  std::int64_t now_ms() const;
  // 0x239: whether the CPU runs; 0x255 and 0x274: whether the controller is in flash mode, and
  // whether it is back in its regular mode and ready.
  bool cpu_halted() const { return cpu_halted_; }
  bool in_flash_mode() const { return flash_mode_; }
  bool regular_and_ready() const;
  // 0x239: puts the controller in the test mode the reset into it leaves (CPU held, engine enabled).
  void hold_cpu();
  std::vector<std::uint8_t> flash;
  std::vector<std::uint8_t> descriptor;
  std::vector<std::uint8_t> frame;  // what the frame port reads
  hidraw_devinfo info{0x18, 0x06CB, 0x7E7E};
  std::vector<std::uint8_t> input;  // what read(2) returns; empty: EAGAIN

  std::uint8_t sys(int bank, int addr) const { return sys_[bank][addr]; }
  std::uint8_t user(int bank, int addr) const { return user_[bank][addr]; }
  void set_sys(int bank, int addr, std::uint8_t v) { sys_[bank][addr] = v; }
  void set_user(int bank, int addr, std::uint8_t v) { user_[bank][addr] = v; }
  int status() const { return status_; }

  // Sectors erased (as asked, also beyond the flash) and operations that wrote the flash, in order: (first byte, byte count).
  std::vector<std::pair<std::size_t, std::size_t>> erases;
  std::vector<std::pair<std::size_t, std::size_t>> programs;
  int programs_without_latch = 0;

  ssize_t write(int fd, const void* buf, size_t len) override;
  ssize_t read(int fd, void* buf, size_t len) override;
  int set_feature(int fd, const void* buf, size_t len) override;
  int get_feature(int fd, void* buf, size_t len) override;
  int get_raw_info(int fd, hidraw_devinfo* info) override;
  int get_report_descriptor_size(int fd, int* size) override;
  int get_report_descriptor(int fd, hidraw_report_descriptor* desc) override;

 private:
  bool feature_call_fails(bool fault);
  void write_sys(int bank, int addr, std::uint8_t value);
  std::uint8_t read_sys(int bank, int addr);
  void port_write(std::uint8_t value);
  std::uint8_t port_read();
  void run_239(std::uint8_t op);
  // Returns whether the engine finished the command.
  bool run_serial(std::uint8_t opcode, std::uint32_t address);
  void erase_range(std::size_t start, std::size_t size);
  int sram_bank() const { return ic_ == 0x255 ? 2 : 6; }

  bool engine_may_run() const;
  // Whether an operation is still busy; a read of the status counts down.
  bool busy() const { return busy_left_ > 0; }
  void start_crc(std::uint8_t code);

  int ic_;
  long feature_calls_ = 0;
  long vanished_calls_ = 0;
  long failed_calls_ = 0;
  std::int64_t vanished_at_ms_ = -1;
  bool cpu_halted_ = false;
  bool cpu_restarted_ = false;
  bool flash_mode_ = false;
  std::int64_t exit_ms_ = -1000000;
  int busy_left_ = 0;        // status reads (0x239), command register reads (serial)
  int flash_busy_left_ = 0;  // serial flash status reads
  int crc_busy_left_ = 0;
  std::uint8_t sys_[256][256] = {};
  std::uint8_t user_[256][256] = {};
  int sel_bank_ = 0;
  int sel_addr_ = 0;
  int status_ = 0;  // 0x239 engine
  std::vector<std::uint8_t> sram_;
  std::size_t sram_pos_ = 0;
  bool latch_ = false;
  bool stuck_busy_ = false;
  std::size_t frame_pos_ = 0;
  std::size_t flash_read_pos_ = 0;
};

}  // namespace lumetra::testing
