// Register access over I2C, the firmware image, flash programming and the I2C commands.

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bytes.h"
#include "orvan_protocol.h"
#include "panelwright.h"
#include "regular_file.h"

namespace panelwright {

using namespace orvan;

namespace {

// Chooses and opens the controller's node; false when it does not open.
bool open_device(Env& env, const OrvanOptions& opts) {
  // The result of choosing a node is ignored here, because open alone decides whether there is a
  // device to talk to.
  env.i2c.choose_device(opts.device_path);
  return env.i2c.open() == 0;
}

// The controller's I2C messages. A failure is counted while a step whose failure nothing repeats
// runs, so that an update can tell whether each such step reached the controller.
int bus_write(Env& env, const std::uint8_t* buf, std::size_t len) {
  // The result goes back unchanged, so callers still see the negative code. The counter moves only
  // while a CountedStep is alive, which keeps failures in repeated or purely informative accesses
  // out of the update's verdict.
  const int result = env.i2c.write(buf, len);
  if (result < 0 && env.count_bus_failures) ++env.bus_failures;
  return result;
}

// One combined transfer: it sends wlen bytes, usually a register number, then reads rlen bytes
// into rbuf. Failures are counted under the same rule as in bus_write.
int bus_read(Env& env, const std::uint8_t* wbuf, std::size_t wlen, std::uint8_t* rbuf, std::size_t rlen) {
  const int result = env.i2c.read(wbuf, wlen, rbuf, rlen);
  if (result < 0 && env.count_bus_failures) ++env.bus_failures;
  return result;
}

// Counts the bus failures of one step of an update that is done once: the erase with its set-up,
// the programming, the CRC and the writes after them. The attempts of the reset handshake, of
// stopping the firmware and of entering safe mode, and the reads of the reload flag, are repeated
// when they fail, and the reads that only show the controller's state decide nothing: they are
// not counted.
class CountedStep {
 public:
  // The flag found on entry is saved and put back by the destructor rather than simply cleared, so
  // an inner scope that ends does not switch off counting for an outer one. Every way out of the
  // scope, including an early return, restores it.
  explicit CountedStep(Env& env) : env_(env), was_(env.count_bus_failures) { env.count_bus_failures = true; }
  ~CountedStep() { env_.count_bus_failures = was_; }
  CountedStep(const CountedStep&) = delete;
  CountedStep& operator=(const CountedStep&) = delete;

 private:
  Env& env_;
  bool was_;
};

// Adds a message naming the caller to a failed word write. The negative result is handed back, so
// the caller decides whether to stop.
int write_word_or_fail(Env& env, std::uint32_t addr, std::uint32_t value, const char* who) {
  const int result = orvan_register_write_word(env, addr, value);
  if (result < 0) env.print("%s: bus access fail!\n", who);
  return result;
}

}  // namespace

// Two register writes, the second sent only if the first got through. Auto-increment travels in
// bit 0 of the control value: with it set, the controller steps the address during a long
// transfer; with it clear, the address stays put. Returns 0 or the negative bus result.
int orvan_burst_enable(Env& env, int auto_increment) {
  const std::uint8_t enable[] = {kRegBurstEnable, kBurstEnableValue};
  int result = bus_write(env, enable, sizeof enable);
  if (result >= 0) {
    const std::uint8_t ctrl[] = {kRegBurstCtrl, static_cast<std::uint8_t>(kBurstCtrlValue | (auto_increment ? 1 : 0))};
    result = bus_write(env, ctrl, sizeof ctrl);
  }
  if (result < 0) {
    env.error("%s: bus access fail!\n", "orvan_burst_enable");
    return result;
  }
  return 0;
}

// Picks the burst mode for the next transfer. A 4-byte register access gets no increment and a
// 12-byte ID read does. The flash data port never does, however long the transfer, since every
// byte of a page must go to that same address. A failure here does not stop the access that
// follows, but bus_write has seen it and counts it when counting is on.
static void set_burst(Env& env, std::uint32_t addr, std::size_t len) {
  orvan_burst_enable(env, len >= 5 && addr != kAhbSpiData ? 1 : 0);
}

// An indirect read in four steps whose order matters: set the burst mode, write the target
// address, write the direction, then read from the data register, which delivers what the address
// points to. If the address or direction write fails, the function returns before buf is touched,
// so callers that ignore the result start with a zeroed buffer or keep its earlier content.
int orvan_register_read(Env& env, std::uint32_t addr, std::uint8_t* buf, std::size_t len) {
  set_burst(env, addr, len);
  // The address goes out lowest byte first: 0x12345678 is sent as 78 56 34 12 after the register
  // number.
  const std::uint8_t set_addr[] = {kRegAddress, static_cast<std::uint8_t>(addr), static_cast<std::uint8_t>(addr >> 8),
                                   static_cast<std::uint8_t>(addr >> 16), static_cast<std::uint8_t>(addr >> 24)};
  int result = bus_write(env, set_addr, sizeof set_addr);
  if (result < 0) {
    env.error("set address fail\n");
    return result;
  }
  const std::uint8_t direction[] = {kRegDirection, 0x00};
  result = bus_write(env, direction, sizeof direction);
  if (result < 0) {
    env.error("set direction fail\n");
    return result;
  }
  const std::uint8_t data_reg[] = {kRegData};
  result = bus_read(env, data_reg, sizeof data_reg, buf, len);
  if (result < 0) {
    env.error("read data fail\n");
    return result;
  }
  return 0;
}

// Unlike a read, this needs one transfer after the burst set-up: register number, four address
// bytes and the data follow each other in a single message. A word write is therefore 9 bytes
// long.
int orvan_register_write(Env& env, std::uint32_t addr, const std::uint8_t* data, std::size_t len) {
  // The check protects the fixed stack buffer below. It returns before any bus access, so a
  // refusal here is not added to the bus failure count.
  if (len > kMaxRegisterWrite) {
    env.error("%s: write i2c fail!\n", "orvan_register_write");
    return -EINVAL;
  }
  set_burst(env, addr, len);
  std::uint8_t buf[5 + kMaxRegisterWrite];
  buf[0] = kRegAddress;
  for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<std::uint8_t>(addr >> (8 * i));
  // With a length of 0, data may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (len) std::memcpy(buf + 5, data, len);
  const int result = bus_write(env, buf, len + 5);
  if (result < 0) {
    env.error("%s: write i2c fail!\n", "orvan_register_write");
    return result;
  }
  return 0;
}

// Sends the value lowest byte first, so 0x10000000 goes out as 00 00 00 10. Four bytes stay below
// the burst threshold, so the address does not advance.
int orvan_register_write_word(Env& env, std::uint32_t addr, std::uint32_t value) {
  const std::uint8_t data[] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                               static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return orvan_register_write(env, addr, data, sizeof data);
}

// Reads the whole image into fw and returns 0, or prints the reason and returns 1. An empty file
// loads successfully with len 0, so callers have to check the length themselves. The buffer is 32
// zero bytes longer than len.
int orvan_load_fw(Env& env, const char* path, orvan_fw* fw) {
  if (!path || !fw) {
    env.print("%s: parameters error!!\n", "orvan_load_fw");
    return 1;
  }
  // Only a regular file is an image: a FIFO or a device would block or never end.
  const int fd = touch::open_regular_file(path);
  // Once fdopen succeeds, the stream owns the descriptor and fclose closes both. Only when fdopen
  // fails does the descriptor have to be closed by hand.
  std::FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    env.print("open firmware fail\n");
    return 1;
  }
  // The size stays -1 if seeking to the end fails, so one test below catches a failed seek, a
  // failed ftell and an oversized file. The upper limit leaves 1024 bytes of headroom, so adding
  // the spare bytes cannot overflow and the length still prints as a signed int.
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || size > 0x7FFFFFFF - 1024 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    env.print("open firmware fail\n");
    return 1;
  }
  fw->len = static_cast<std::uint32_t>(size);
  env.print("fw len = %d\n", static_cast<int>(fw->len));
  try {
    fw->data.assign(fw->len + 32, 0);
  } catch (const std::bad_alloc&) {
    std::fclose(file);
    env.print("alloc memory fail\n");
    return 1;
  }
  const std::size_t got = std::fread(fw->data.data(), 1, fw->len, file);
  std::fclose(file);
  // A short read, for instance because the file shrank after it was measured, leaves no
  // half-filled image behind: the buffer is released and the length set to 0.
  if (got != fw->len) {
    env.print("read fw data error\n");
    fw->data.clear();
    fw->data.shrink_to_fit();
    fw->len = 0;
    return 1;
  }
  return 0;
}

// Releases the image buffer. clear alone would keep the memory, so shrink_to_fit follows it. Only
// data is released; len keeps its value.
int orvan_free_fw(Env& env, orvan_fw* fw) {
  if (!fw) {
    env.print("fwp is NULL\n");
    return 1;
  }
  fw->data.clear();
  fw->data.shrink_to_fit();
  env.print("free fw data\n");
  return 0;
}

// Returns 1 when the image should be written and 0 when it is not newer. With info, the
// controller's version comes from bytes 52 and 53, high byte first, so the buffer must hold at
// least 54 bytes. Without info, it is read over the bus, which is done only while the firmware
// reports the running state; any other state asks for the update.
int fw_ver_compare(Env& env, const orvan_fw& fw, const std::uint8_t* info) {
  std::uint32_t ic_version = 0;
  if (info) {
    ic_version = (info[52] << 8) | info[53];
  } else {
    std::uint8_t b[4] = {};
    orvan_register_read(env, kAhbState, b, 4);
    if (b[0] != kStateRunning) {
      env.print("ic state = %X\n", b[0]);
      return 1;
    }
    orvan_register_read(env, kAhbIcVersion, b, 4);
    ic_version = be16(b + 2);
  }

  const std::uint8_t* image = fw.data.data();
  const std::uint32_t len = fw.len;
  // A header needs eight leading zero bytes and the marker in byte 14. The length test comes
  // first, so a shorter image is never indexed here. An image without a header has no version to
  // compare and counts as needing the update.
  bool header = len >= 16;
  for (int i = 0; header && i < 8; ++i) header = image[i] == 0;
  if (!header || image[14] != 0x87) {
    env.print("there is no fw header, force update\n");
    return 1;
  }

  // Stays 0 unless a valid version record is found, and 0 is never greater than the controller's
  // version, so such an image gives the result 0.
  std::uint32_t bin_version = 0;
  // Walks 16-byte records through the first 1024 bytes, at most 64 of them, and only those that
  // lie wholly inside the image.
  for (std::uint32_t offset = 0; offset < 1024 && offset + 16 <= len; offset += 16) {
    const std::uint8_t* record = image + offset;
    std::uint8_t sum = 0;
    bool zero = true;
    for (int i = 0; i < 16; ++i) {
      sum = static_cast<std::uint8_t>(sum + record[i]);
      zero = zero && record[i] == 0;
    }
    // This test has to come before the checksum test: an all-zero record also sums to 0 and would
    // pass as valid, yet it marks the end of the header.
    if (zero) {
      env.print("header end in %d, did not find version\n", static_cast<int>(offset));
      return 1;
    }
    // The 16 bytes of a valid record add up to 0 modulo 256. A bad record is skipped and the
    // search goes on with the next one.
    if (sum != 0) {
      env.print("checksum fail in %d\n", static_cast<int>(offset));
      continue;
    }
    if (le32(record) == 0x10000000) {
      // A version outside the image counts as none.
      const std::uint32_t at = le32(record + 4);
      // Testing at < len first keeps the unsigned subtraction from wrapping. With len 0x20000 and
      // at 0x1FFFF only one byte is left, so no version is read.
      if (at < len && len - at >= 2) bin_version = be16(image + at);
      break;
    }
  }
  env.print("fw_ver_bin = %08X; fw_ver_ic = %08X\n", bin_version, ic_version);
  // Equal versions give 0: image 0x0102 against controller 0x0102 is no update, while 0x0103 is.
  return bin_version > ic_version ? 1 : 0;
}

// Polls the flash status until its busy bit, bit 0, clears. There are at most 101 reads with 100
// pauses between them, so an interval of 100 ms waits about 10 seconds and one of 1 ms about a
// tenth of a second, plus bus time. Returns false if the flash is still busy at the last read.
bool orvan_wait_wip(Env& env, unsigned interval_ms) {
  orvan_register_write_word(env, kAhbSpiCtrl, kSpiCtrlValue);
  std::uint8_t bf[4] = {};
  for (int attempt = 1; attempt <= 101; ++attempt) {
    // The read-status command is issued anew in every attempt, so each read shows the current
    // state and not an old answer.
    orvan_register_write_word(env, kAhbSpiFormat, kFormatReadStatus);
    orvan_register_write_word(env, kAhbSpiInstruction, kSpiReadStatus);
    orvan_register_read(env, kAhbSpiData, bf, 4);
    if ((bf[0] & 1) == 0) return true;
    env.print("%s: retry:%d, bf[0]=%d, bf[1]=%d,bf[2]=%d, bf[3]=%d\n", "orvan_wait_wip", attempt, bf[0], bf[1], bf[2],
              bf[3]);
    if (attempt == 101) break;
    env.sleep_ms(interval_ms);
  }
  env.print("%s: Wait wip error!\n", "orvan_wait_wip");
  return false;
}

// Writes the two keys in order; the short-circuit stops the sequence at the first failed write.
// With then_reset, a zero to the first key register follows, as orvan_system_reset needs. Without
// it, the keys alone request safe mode.
static bool write_key(Env& env, const char* who, bool then_reset) {
  const std::uint8_t key1[] = {kRegKey1, kSafeModeKey1};
  const std::uint8_t key2[] = {kRegKey2, kSafeModeKey2};
  const std::uint8_t reset[] = {kRegKey1, 0x00};
  bool ok = bus_write(env, key1, 2) >= 0 && bus_write(env, key2, 2) >= 0;
  if (ok && then_reset) ok = bus_write(env, reset, 2) >= 0;
  if (!ok) env.print("%s: bus access fail!\n", who);
  return ok;
}

// Clears the stop request first, so that the firmware is not held after the reset, then repeats
// the key sequence up to six times until both status bytes show completion. It returns nothing:
// when the attempts run out, the caller simply carries on.
void orvan_system_reset(Env& env) {
  orvan_register_write_word(env, kAhbStop, 0);
  std::uint8_t b[4] = {};
  for (int attempt = 0; attempt < 6; ++attempt) {
    write_key(env, "orvan_system_reset", true);
    env.sleep_ms(10);
    orvan_register_read(env, kAhbResetStatus, b, 4);
    env.print("%s:Read status from IC = %X,%X\n", "orvan_system_reset", b[0], b[1]);
    if (b[0] == kResetDone0 && b[1] == kResetDone1) break;
  }
}

// Flash memory drops its write-enable state after each erase or program operation, so this has to
// run before every sector and every page, not once per update.
static void write_enable(Env& env) {
  orvan_register_write_word(env, kAhbSpiFormat, kFormatWriteEnable);
  orvan_register_write_word(env, kAhbSpiInstruction, kSpiWriteEnable);
}

// Lets the controller compute a CRC over its own flash from address 0, and returns 0 only for a
// finished computation with a zero result. Nothing is compared with the file: the flashed content
// must itself bring the CRC to zero.
static int check_crc(Env& env, std::uint32_t len) {
  const char* who = "orvan_check_CRC";
  if (write_word_or_fail(env, kAhbCrcStart, 0, who) < 0) return -1;
  // The low 16 bits of the command carry the length in 4-byte words: 0x20000 bytes become 0x8000.
  // For a whole image, burn_firmware has already refused lengths that would not fit the mask.
  if (write_word_or_fail(env, kAhbCrcCommand, kCrcCommand | ((len / 4) & 0xFFFF), who) < 0) return -1;
  std::uint8_t b[4] = {};
  for (int attempt = 0; attempt < 101; ++attempt) {
    if (orvan_register_read(env, kAhbCrcBusy, b, 4) < 0) {
      env.print("%s: bus access fail!\n", who);
      return -1;
    }
    // Bit 0 means the engine is still working. The result register is read only after it clears.
    if (b[0] & 1) {
      env.print("Waiting for HW ready!\n");
      env.sleep_ms(1);
      continue;
    }
    if (orvan_register_read(env, kAhbCrcResult, b, 4) < 0) {
      env.print("%s: bus access fail!\n", who);
      return -1;
    }
    env.print("%s: data[3]=%X,data[2]=%X,data[1]=%X,data[0]=%X\n", who, b[3], b[2], b[1], b[0]);
    return le32(b) != 0 ? -1 : 0;
  }
  // An engine still busy after all its reads gave no result: nothing says the flash is good.
  env.print("%s: no result, the CRC engine is still busy!\n", who);
  return -1;
}

// Runs reset, firmware stop, safe mode, erase, programming and CRC in that order. data must be
// readable up to len rounded up to a whole page, because the last page is sent in full. Failures
// in the middle do not end the sequence; the return value is 0 only if safe mode was confirmed and
// the CRC came out as zero.
int orvan_program_flash(Env& env, const std::uint8_t* data, std::uint32_t len) {
  orvan_system_reset(env);

  // Stop the firmware. A request that did not reach the controller is sent again in the next
  // attempt, and a state that could not be read decides nothing: the attempt is over.
  std::uint8_t b[4] = {};
  // Last stop register value read. Zero here means that nothing was read yet or that the register
  // holds zero, and neither causes a new request.
  std::uint8_t stop_byte = 0;
  bool request_lost = false;
  for (int attempt = 0; attempt < 35; ++attempt) {
    // The request is sent on the first attempt, after a lost write, or when the register shows
    // something other than zero and the request itself. While it still reads back kStopRequest,
    // the firmware has not answered yet and the loop only waits, for 35 attempts of 10 ms at most.
    if (attempt == 0 || request_lost || (stop_byte != 0 && stop_byte != kStopRequest))
      request_lost = orvan_register_write_word(env, kAhbStop, kStopRequest) < 0;
    env.sleep_ms(10);
    if (orvan_register_read(env, kAhbState, b, 4) < 0) continue;
    // Firmware that is not running cannot acknowledge a stop, so there is nothing to wait for.
    if (b[0] != kStateRunning) {
      env.print("%s: Do not need wait FW, Status = 0x%02X!\n", "orvan_sense_off", b[0]);
      break;
    }
    if (orvan_register_read(env, kAhbStop, b, 4) < 0) continue;
    stop_byte = b[0];
    env.print("%s: cnt = %d, data[0] = 0x%02X!\n", "orvan_sense_off", attempt, b[0]);
    if (b[0] == kStopAck) break;
  }

  // Safe mode. Outside it the controller refuses the flash commands without failing a transfer, so
  // an update whose safe mode was never confirmed wrote nothing, whatever follows.
  bool safe_mode = false;
  for (int attempt = 0; attempt < 6; ++attempt) {
    // A failed key write ends the attempts at once and leaves safe_mode false, which makes the
    // whole function return -1.
    if (!write_key(env, "orvan_sense_off", false)) break;
    orvan_register_read(env, kAhbState, b, 4);
    env.print("%s: Check enter_save_mode data[0]=%X\n", "orvan_sense_off", b[0]);
    if (b[0] == kStateSafeMode) {
      safe_mode = true;
      orvan_register_write_word(env, kAhbSafeModeAck, 0);
      env.sleep_ms(1);
      break;
    }
    env.sleep_ms(5);
  }
  if (!safe_mode) env.print("%s: safe mode not entered!\n", "orvan_sense_off");

  // From the erase's set-up to the CRC every failed access counts.
  CountedStep counted(env);
  // The counting object above lives to the end of the function, so these set-up writes, the erase,
  // the programming and check_crc are all covered.
  orvan_register_write_word(env, kAhbFlashAccess, 1);
  orvan_register_write_word(env, kAhbPowerSaving, 0);
  env.print("%s: power saving level reset OK!\n", "orvan_flash_sector_erase");
  orvan_register_write_word(env, kAhbSpiCtrl, kSpiCtrlValue);

  if (len > 0) {
    // Erase.
    bool erased = true;
    // Erases whole sectors from address 0. A length one byte past a sector boundary takes the
    // following sector with it.
    for (std::uint32_t addr = 0; addr < len; addr += kSectorSize) {
      write_enable(env);
      orvan_register_write_word(env, kAhbSpiAddress, addr);
      orvan_register_write_word(env, kAhbSpiFormat, kFormatSectorErase);
      orvan_register_write_word(env, kAhbSpiInstruction, kSpiSectorErase);
      // A fixed pause comes before the first status poll, which then adds up to 100 further pauses
      // of 100 ms for each sector.
      env.sleep_ms(100);
      if (!orvan_wait_wip(env, 100)) {
        env.print("%s: Erase Fail\n", "orvan_flash_sector_erase");
        // A timeout ends the erase but not the function: programming still runs, and the CRC
        // judges what the flash holds.
        erased = false;
        break;
      }
    }
    if (erased) {
      env.print("%s: END\n", "orvan_flash_sector_erase");
      orvan_register_write_word(env, kAhbSpiCtrl, kSpiCtrlValue);
    }

    // Program, one page in two bursts.
    for (std::uint32_t page = 0; page < len; page += kPageSize) {
      write_enable(env);
      orvan_register_write_word(env, kAhbSpiFormat, kFormatPageProgram);
      orvan_register_write_word(env, kAhbSpiAddress, page);
      // The order is fixed: the first part of the page goes to the data port before the program
      // instruction is issued, and the rest follows after it. If either burst fails, the remaining
      // pages are left out, since that page is already incomplete.
      if (orvan_register_write(env, kAhbSpiData, data + page, kPageHead) < 0) {
        env.print("%s: bus access fail!\n", "orvan_flash_programming");
        break;
      }
      orvan_register_write_word(env, kAhbSpiInstruction, kSpiPageProgram);
      if (orvan_register_write(env, kAhbSpiData, data + page + kPageHead, kPageSize - kPageHead) < 0) {
        env.print("%s: bus access fail!\n", "orvan_flash_programming");
        break;
      }
      // A page that stays busy is only reported and the loop moves on; the CRC shows whether the
      // content is right.
      if (!orvan_wait_wip(env, 1)) env.print("%s:Flash_Programming Fail\n", "orvan_flash_programming");
    }
  }

  const int crc = check_crc(env, len);
  // Without safe mode, a good CRC could merely describe the image that was in the flash before, so
  // it must not count as success.
  return safe_mode ? crc : -1;
}

// Purely for display, so read results are not checked. Versions are cut from single bytes: b[1] =
// 0x12 and b[2] = 0x34 print as 1234. The two ID texts are 12-byte reads and so use
// auto-increment.
void orvan_show_versions(Env& env) {
  std::uint8_t b[12] = {};
  orvan_register_read(env, kAhbPanelFwVersion, b, 4);
  env.print("PANEL_VER : %X\n", b[0]);
  env.print("FW_VER : %X\n", (b[1] << 8) | b[2]);
  orvan_register_read(env, kAhbTouchDisplay, b, 4);
  env.print("TOUCH_VER : %X\n", b[2]);
  env.print("DISPLAY_VER : %X\n", b[3]);
  orvan_register_read(env, kAhbIcVersion, b, 4);
  env.print("CID_VER : %X\n", be16(b + 2));
  orvan_register_read(env, kAhbCustomerId, b, 12);
  env.print("Cusomer ID = %s\n", text12(b).c_str());
  orvan_register_read(env, kAhbProjectId, b, 12);
  env.print("Project ID = %s\n", text12(b).c_str());
}

// Prints four raw state registers in address and byte order as read. burn_firmware calls it on
// each pass while waiting for the reload.
void orvan_dump_status(Env& env) {
  std::uint8_t b[4] = {};
  for (std::uint32_t addr : {kAhbStatus0, kAhbState, kAhbStatus1, kAhbResetStatus}) {
    orvan_register_read(env, addr, b, 4);
    env.print("0x%08X = 0x%02X, 0x%02X, 0x%02X, 0x%02X\n", addr, b[0], b[1], b[2], b[3]);
  }
}

// One 4-byte register holds the vendor ID in its first half and the product ID in its second; both
// are stored in ids, which must not be null. The firmware ID and version are only printed. An
// update calls this before and after flashing, so ids ends up describing the new firmware.
static void print_ids(Env& env, OrvanDeviceIds* ids) {
  std::uint8_t b[4] = {};
  orvan_register_read(env, kAhbVidPid, b, 4);
  ids->vendor_id = be16(b);
  ids->product_id = be16(b + 2);
  env.print("vid = %X\n", ids->vendor_id);
  env.print("pid = %X\n", ids->product_id);
  orvan_register_read(env, kAhbFwIdVersion, b, 4);
  env.print("fwid = %X\n", be16(b));
  env.print("fwver = %X\n", be16(b + 2));
}

// Returns 1 when the update stops before any flash work, which includes an image that is not
// newer, -1 when flashing was tried and failed, and 0 on success. Each exit after loading frees
// the image, and each exit after the open attempt closes the port.
int burn_firmware(Env& env, OrvanDeviceIds* ids, OrvanOptions* opts) {
  if (!ids || !opts) {
    env.print("%s: parameter error\n", "burn_firmware");
    return 1;
  }
  orvan_fw fw;
  if (orvan_load_fw(env, opts->fw_path, &fw) != 0) {
    env.print("load firmware fail\n");
    return 1;
  }

  // The flash is written in whole pages and the CRC engine counts at most 0xFFFF words: an image
  // that cannot be burnt as asked is refused before the controller is touched.
  std::uint32_t burn_len = kDefaultBurnLength;
  // With FLAG_ALL the whole file is written. Otherwise only its first kDefaultBurnLength bytes
  // are, and a longer file is accepted.
  if (opts->flags & FLAG_ALL) {
    if (fw.len == 0) {
      env.print("firmware is empty\n");
      orvan_free_fw(env, &fw);
      return 1;
    }
    // A file of 262143 bytes gives 65535 words and passes; 262144 bytes give 65536 and are
    // refused.
    if (fw.len / 4 > 0xFFFF) {
      env.print("firmware is too large: %u bytes, at most %u\n", fw.len, kMaxCrcLength);
      orvan_free_fw(env, &fw);
      return 1;
    }
    burn_len = fw.len;
    // Rounds up to a page boundary: a length already on one stays as it is, one byte more adds a
    // page. The loader's spare bytes may not reach that far, hence the resize.
    const std::uint32_t padded = (fw.len + kPageSize - 1) / kPageSize * kPageSize;
    if (fw.data.size() < padded) fw.data.resize(padded);
    // 0xFF is what erased flash holds, so programming the padding changes nothing. burn_len itself
    // stays unpadded and the CRC length is taken from it.
    std::fill(fw.data.begin() + fw.len, fw.data.begin() + padded, 0xFF);
  } else if (fw.len < kDefaultBurnLength) {
    env.print("firmware is too short: %u bytes, %u needed\n", fw.len, kDefaultBurnLength);
    orvan_free_fw(env, &fw);
    return 1;
  }

  env.i2c.choose_device(opts->device_path);
  if (env.i2c.open() != 0) {
    env.print("scan device fail\n");
    env.i2c.close();
    orvan_free_fw(env, &fw);
    return 1;
  }
  // From here on every step goes on whatever the bus says, so that the controller is brought back
  // to running firmware; a step done once that did not reach it fails the update at the end.
  const int failures_before = env.bus_failures;
  const std::uint8_t check[] = {kRegBurstEnable};
  std::uint8_t answer = 0;
  // A one-byte read proves that the controller answers before anything is changed. It is the last
  // bus failure that can stop the update early.
  if (bus_read(env, check, 1, &answer, 1) < 0) {
    env.print("communication check fail\n");
    env.i2c.close();
    orvan_free_fw(env, &fw);
    return 1;
  }
  print_ids(env, ids);

  if ((opts->flags & FLAG_COMPARE) && fw_ver_compare(env, fw, nullptr) == 0) {
    env.print("don't need update\n");
    env.i2c.close();
    orvan_free_fw(env, &fw);
    return 1;
  }

  env.print("burn length is %d\n", static_cast<int>(burn_len));
  const int crc = orvan_program_flash(env, fw.data.data(), burn_len);

  {
    // The inner block ends the counting before the reset handshake below, whose attempts are
    // repeated anyway.
    CountedStep counted(env);
    orvan_register_write_word(env, kAhbPost0, 0);
    orvan_register_write_word(env, kAhbPost1, 0);
    orvan_register_write_word(env, kAhbPost2, 0);
    orvan_register_write_word(env, kAhbPost3, 1);
    // The reload flag is cleared before the reset, so that a kReloadDone seen later comes from the
    // new start and not from an earlier one.
    orvan_register_write_word(env, kAhbReloadFlag, 0);
  }

  // The reset that follows releases the firmware with the same write first.
  env.print("Enter %s\n", "orvan_sense_on");
  orvan_register_write_word(env, kAhbStop, 0);
  env.sleep_ms(10);
  orvan_system_reset(env);

  env.print("%s: waiting for FW reload data\n", "orvan_power_on_init");
  // Up to 30 passes with 10 ms pauses, stretched by the status dump. Only when the flag reads
  // kReloadDone can the update succeed.
  for (int attempt = 1; attempt <= 30; ++attempt) {
    std::uint8_t b[4] = {};
    orvan_register_read(env, kAhbReloadFlag, b, 4);
    if (le32(b) == kReloadDone) {
      env.print("\n%s: FW reload done\n", "orvan_power_on_init");
      orvan_show_versions(env);
      print_ids(env, ids);
      const int failures = env.bus_failures - failures_before;
      if (failures > 0) env.print("%s: %d bus accesses failed during the update!\n", "burn_firmware", failures);
      env.i2c.close();
      orvan_free_fw(env, &fw);
      // Flash not known good (no safe mode, no good CRC) or a lost step fails the update even
      // though the firmware came back.
      return crc < 0 || failures > 0 ? -1 : 0;
    }
    env.print("%s: wait FW reload %d times\n", "orvan_power_on_init", attempt);
    orvan_dump_status(env);
    env.sleep_ms(10);
  }
  // The firmware never reported its reload, so the update fails whatever the CRC said.
  env.i2c.close();
  orvan_free_fw(env, &fw);
  return -1;
}

// Prints one kind of information per call. FLAG_PID wins over FLAG_FW_VER, and either of them wins
// over FLAG_INFO, so a request for a single value yields just four hex digits and a newline.
int show_info(Env& env, OrvanDeviceIds* ids, OrvanOptions* opts) {
  if (!ids || !opts) {
    env.error("%s: parameter fail\n", "show_info");
    return -1;
  }
  if (!open_device(env, *opts)) return -1;
  std::uint8_t b[4] = {};
  // This read also serves as the check that the controller answers; on failure its bus code is
  // returned and nothing is printed.
  const int result = orvan_register_read(env, kAhbFwIdVersion, b, 4);
  if (result < 0) {
    env.i2c.close();
    return result;
  }
  if (opts->flags & FLAG_PID)
    env.print("%04X", be16(b));
  else if (opts->flags & FLAG_FW_VER)
    env.print("%04X", be16(b + 2));
  if (opts->flags & (FLAG_PID | FLAG_FW_VER))
    env.print("\n");
  else if (opts->flags & FLAG_INFO)
    orvan_show_versions(env);
  env.i2c.close();
  return 0;
}

int show_status(Env& env, OrvanOptions* opts) {
  if (!opts) {
    env.print("%s: parameter fail\n", "show_status");
    return -1;
  }
  if (!open_device(env, *opts)) return -1;
  orvan_dump_status(env);
  env.i2c.close();
  return 0;
}

// Reads one word at the address from the command line. kErrNoDevice reports a node that did not
// open; otherwise the bus result is returned, after the port is closed.
int ahb_read_reg(Env& env, OrvanOptions* opts) {
  if (!open_device(env, *opts)) return kErrNoDevice;
  std::uint8_t b[4] = {};
  const int result = orvan_register_read(env, opts->read_addr, b, 4);
  if (result < 0)
    env.debug("%s %08X\n", "Read failed", opts->read_addr);
  else
    env.debug("%s %08X:%08X\n", "Read done", opts->read_addr, le32(b));
  env.i2c.close();
  return result;
}

// The counterpart for writing: one word goes to write_addr, and the message shows address and data
// for success and failure alike.
int ahb_write_reg(Env& env, OrvanOptions* opts) {
  if (!open_device(env, *opts)) return kErrNoDevice;
  const int result = orvan_register_write_word(env, opts->write_addr, opts->write_data);
  env.debug("%s %08X:%08X\n", result < 0 ? "Write failed" : "Write done", opts->write_addr, opts->write_data);
  env.i2c.close();
  return result;
}

}  // namespace panelwright
