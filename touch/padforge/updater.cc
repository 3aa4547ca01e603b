/*
 * Moves the controllers into and out of the mode in which their flash can be written, programs the
 * images and prints diagnostic reads. The caller fills the image members and then calls upgrade(),
 * which refuses without I/O if a required image is empty. Registers are reached through the
 * accessor and flash through flash_, which each concrete constructor sets for its IC. 0x255 and
 * 0x274 share SerialUpdater and differ in frame bank, flash controller and upgrade order, while
 * 0x239 has its own mode sequences. Output goes to the device record's stream.
 */
#include "updater.h"

#include <cstdarg>
#include <vector>

#include "controller_values.h"

namespace lumetra {
namespace {

// Page numbers, not byte offsets. With 256-byte pages 176 is 0xB000 and 224 is 0xE000, which is
// also the room for firmware below the parameters.
constexpr int kFirmwarePage = 0;
constexpr int kParameterPage239 = 176;
constexpr int kParameterPage = 224;

struct RegValue {
  std::uint8_t reg;
  std::uint8_t value;
};

// The flash-engine set-up of 0x239's test mode: system bank 4, in this order.
constexpr RegValue kEngineSetup[] = {
    {24, values::kFlashEngineEnable}, {25, 1}, {47, 16}, {30, 1}, {31, 0}, {32, 0}, {33, 0}, {34, 0},
    {48, 0}, {49, 0}, {50, 0}, {44, 4},
    {47, 65}, {26, 255}, {30, 0}, {31, 0}, {44, 2},
    {47, 65}, {26, 255}, {30, 0}, {31, 0}, {44, 2},
    {47, 0}, {26, 255}, {30, 0}, {31, 0}, {44, 2},
    {47, 65}, {26, 255}, {30, 0}, {31, 0}, {44, 2},
    {47, 65}, {26, 255}, {30, 0}, {31, 0}, {44, 2},
    {47, 0}, {26, 255}, {30, 0}, {31, 0}, {44, 2},
    {47, 0}, {26, 1}, {30, 2}, {31, 0}, {36, 0}, {37, 0}, {38, 0}, {39, 0}, {44, 2},
    {47, 0}, {26, 255}, {30, 1}, {31, 0}, {36, 255}, {37, 255}, {38, 255}, {39, 255}, {44, 2},
    {47, 0}, {26, 171}, {30, 1}, {31, 0}, {32, 0}, {33, 0}, {34, 0}, {44, 4},
};
// Catches a row lost or added by accident. Registers repeat on purpose, so the table must not be
// sorted or merged.
static_assert(sizeof kEngineSetup / sizeof kEngineSetup[0] == 68);

// The regular-mode flags of system register (6,16): bit, whether it must be set, message.
struct FlagCheck {
  int bit;
  bool set;
  const char* message;
};
// Checked from the top, and the first mismatch alone is reported: flags of 0x13 pass the first two
// rows and stop at 0x08, before the 0x10 row is looked at.
constexpr FlagCheck kRegularFlags[] = {
    {0x01, true, "HwReady flag bit is not set.\n"},
    {0x02, true, "FwCodePass flag bit is not set.\n"},
    {0x08, true, "IfbCheckSumPass flag bit is not set.\n"},
    {0x10, false, "WDog flag bit is not clear.\n"},
};

}  // namespace

UpdaterBase::UpdaterBase(DevHelper& device, RegisterAccessor& accr) : device_(device), accr_(accr) {
  // Without this the accessor would send burst data as single register accesses.
  accr_.initBurst();
}

// High byte from register 121, low byte from 120: 0x02 and 0x55 give 0x255.
int UpdaterBase::getIcType() { return accr_.readSysReg(0, 121) << 8 | accr_.readSysReg(0, 120); }

void UpdaterBase::out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(dev().out, format, args);
  va_end(args);
}

// The result is printed on success too. `name` is the calling method's name, so the output tells
// which image a code belongs to.
bool UpdaterBase::programImage(const Image& image, int page, bool erase, const char* name) {
  const int result = flash_->program(image.data(), static_cast<int>(image.size()), page, erase);
  out("%s() result: %d\n", name, result);
  return result == FlashController::kOk;
}

// ---- 0x239 ----

Vrm610Updater::Vrm610Updater(DevHelper& device, Vrm610RegAccr& accr) : UpdaterBase(device, accr) {
  flash_ = std::make_shared<Vrm610FlashCtrlr>(accr);
}

int Vrm610Updater::getFirmwareVersion() { return accr_.readSysReg(0, 24) << 8 | accr_.readSysReg(0, 22); }

bool Vrm610Updater::reset(int mode) {
  if (mode == 1) return enterTestMode();
  if (mode == 0) return enterRegularMode();
  return false;
}

bool Vrm610Updater::enterTestMode() {
  accr_.writeSysReg(8, 104, 0);
  dev().clock.sleep_ms(200);
  accr_.writeSysReg(6, 125, values::kCpuHold);
  bool halted = false;
  // Each attempt repeats the key and both writes, then reads them back. The CPU counts as halted
  // only when 0xC0 and 2 are both seen in the same attempt, and the flash engine is not touched
  // before that.
  for (int attempt = 0; attempt < 10 && !halted; ++attempt) {
    accr_.writeSysReg(0, 124, values::kCpuControlKey);
    accr_.writeSysReg(0, 4, 2);
    accr_.writeSysReg(0, 2, 0xC0);
    const std::uint8_t r2 = accr_.readSysReg(0, 2);
    const std::uint8_t r4 = accr_.readSysReg(0, 4);
    halted = r2 == 0xC0 && r4 == 2;
  }
  if (!halted) {
    out("Failed to disable CPU");
    return false;
  }
  // The table begins with the same write, so the enable value is sent twice in a row.
  accr_.writeSysReg(4, 24, values::kFlashEngineEnable);
  for (const auto& step : kEngineSetup) accr_.writeSysReg(4, step.reg, step.value);
  return true;
}

bool Vrm610Updater::enterRegularMode() {
  accr_.writeSysReg(4, 24, 0);
  accr_.writeSysReg(6, 125, 1);
  accr_.writeSysReg(1, 32, values::kRestartKey[0]);
  accr_.writeSysReg(1, 33, values::kRestartKey[1]);
  dev().clock.sleep_ms(50);
  accr_.writeSysReg(0, 124, values::kCpuControlKey);
  accr_.writeSysReg(0, 0, 2);
  dev().clock.sleep_ms(20);
  accr_.writeSysReg(0, 4, 0);
  dev().clock.sleep_ms(20);
  const std::uint8_t flags = accr_.readSysReg(6, 16);
  for (const auto& check : kRegularFlags) {
    // The masked bit is turned into a bool first, because 0x08 would otherwise never compare equal
    // to true.
    if (((flags & check.bit) != 0) != check.set) {
      out("%s", check.message);
      return false;
    }
  }
  return true;
}

bool Vrm610Updater::writeFirmware(bool erase) {
  // An image that is not there counts as done, so a caller that needs it must test for it first,
  // as upgrade() does.
  if (firmware.empty()) return true;
  return programImage(firmware, kFirmwarePage, erase, "writeFirmware");
}

bool Vrm610Updater::writeParameter() {
  if (parameter.empty()) return true;
  return programImage(parameter, kParameterPage239, true, "writeParameter");
}

bool Vrm610Updater::writeHidDesc() {
  if (hid.empty()) return true;
  return programImage(hid, kHidPage239, true, "writeHidDesc");
}

bool Vrm610Updater::upgrade() {
  if (firmware.empty() || parameter.empty() || hid.empty()) return false;
  // Clears pages 0 to 175, everything below the parameters. The firmware area then stays blank
  // until the other two images have been written.
  if (!flash_->erase(kFirmwarePage, kParameterPage239)) {
    out("Erase firmware failed.");
    return false;
  }
  // Each result is stored before they are combined, so a failed image does not keep the later ones
  // from being tried; && on the calls would.
  const bool parameterOk = writeParameter();
  const bool hidOk = writeHidDesc();
  // No erase here, since the whole area was cleared above.
  const bool firmwareOk = writeFirmware(false);
  return parameterOk && hidOk && firmwareOk;
}

// ---- 0x255 and 0x274 ----

int SerialUpdater::getFirmwareVersion() { return accr_.readUserReg(0, 179) << 8 | accr_.readUserReg(0, 178); }

bool SerialUpdater::reset(int mode) {
  if (mode == 1) {
    accr_.writeSysReg(1, 44, values::kFlashModeEntry[0]);
    accr_.writeSysReg(1, 45, values::kFlashModeEntry[1]);
    dev().clock.sleep_ms(10);
    return true;
  }
  if (mode != 0) return false;
  accr_.writeSysReg(1, 44, values::kFlashModeExit[0]);
  accr_.writeSysReg(1, 45, values::kFlashModeExit[1]);
  dev().clock.sleep_ms(500);
  // A read that fails is no ready bit, though its 0xFF has the bit set.
  const auto ready = [&] {
    const auto flags = accr_.tryReadSysReg(6, 112);
    return flags && (*flags & 0x01);
  };
  if (ready()) return true;
  // Together with the first wait, giving up takes 500 + 51 * 10 = 1010 ms.
  for (int i = 0; i < 50; ++i) {
    dev().clock.sleep_ms(10);
    if (ready()) return true;
  }
  dev().clock.sleep_ms(10);
  return false;
}

bool SerialUpdater::writeFirmware(bool erase) {
  if (firmware.empty()) return true;
  reset(1);
  const bool ok = programImage(firmware, kFirmwarePage, erase, "writeFirmware");
  // Runs whether or not programming succeeded, so a failed image still gets the exit sequence. The
  // return value is the programming result alone.
  reset(0);
  return ok;
}

bool SerialUpdater::writeParameter() {
  if (parameter.empty()) return true;
  reset(1);
  const bool ok = programImage(parameter, kParameterPage, true, "writeParameter");
  reset(0);
  return ok;
}

void SerialUpdater::batchRead(RegSpace space, int bank, int count, bool loop) {
  // A negative count converted to size_t would ask for an enormous buffer.
  if (count < 0) count = 0;
  const auto b = static_cast<std::uint8_t>(bank);
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(count));
  for (int pass = 1;; ++pass) {
    if (space == RegSpace::kSystem) {
      accr_.readSysRegs(buffer.data(), b, 0, count);
      out("sysbank=%d", bank);
    } else {
      accr_.readUserRegs(buffer.data(), b, 0, count);
      out("userbank=%d", bank);
    }
    for (auto b : buffer) out(",%d", b);
    // Passes count from 1, so a limit of 0 is never met and the loop runs on.
    if (!loop || pass == passLimit) return;
    dev().clock.sleep_us(100);
  }
}

void SerialUpdater::dumpFrames() {
  const std::uint8_t b = frameBank_;
  for (int pass = 1;; ++pass) {
    accr_.writeUserReg(2, 7, 16);
    const int drive = accr_.readSysReg(9, 1);
    const int sense = accr_.readSysReg(9, 2);
    accr_.writeSysReg(b, 14, static_cast<std::uint8_t>(drive));
    accr_.writeSysReg(b, 15, static_cast<std::uint8_t>(sense));
    accr_.writeSysReg(b, 8, 0);
    accr_.writeSysReg(b, 9, 5);
    accr_.writeSysReg(b, 10, 0);
    accr_.writeSysReg(4, 28, 0);
    accr_.writeSysReg(4, 29, 0);
    // Bytes per row: drive + 1 values of two bytes each. There are sense + 1 rows, so 2 and 1 give
    // 6 * 2 = 12 bytes.
    const int row = 2 * drive + 2;
    const int size = (sense + 1) * row;
    out("\n NumDrive=%d,NumSense=%d,dataSize=%d\n,", drive, sense, size);
    // Zero-filled, so bytes that a short page read does not deliver print as 0 after the message
    // below.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(size));
    for (int at = 0; at < size; at += kPageSize) {
      const int piece = std::min(kPageSize, size - at);
      const int got = serialFlash().readPage(frame.data() + at, piece);
      if (got < piece) out("readFlash() !! Try to read %d bytes, but only read %d bytes.\n", piece, got);
    }
    out("[");
    for (int at = 0; at + 1 < size; at += 2) {
      if (at != 0 && at % row == 0) out("\n");
      // The low byte comes first, and the cast restores the sign: FF FF prints as -1 and not
      // 65535.
      out("%2d,", static_cast<std::int16_t>(frame[at] | frame[at + 1] << 8));
    }
    out("]");
    // Undoes the 0 written to this register before the read. It comes ahead of the limit check so
    // that the last pass does it too.
    accr_.writeSysReg(b, 10, 1);
    if (pass == passLimit) return;
    dev().clock.sleep_us(10);
  }
}

vrq625Updater::vrq625Updater(DevHelper& device, vrq625RegAccr& accr) : SerialUpdater(device, accr, 2) {
  flash_ = std::make_shared<vrq625FlashCtrlr>(accr);
}

bool vrq625Updater::upgrade() {
  if (firmware.empty()) return false;
  const bool firmwareOk = writeFirmware(true);
  dev().clock.sleep_ms(100);
  // Tried even if the firmware failed, and an empty parameter image counts as success.
  const bool parameterOk = writeParameter();
  return firmwareOk && parameterOk;
}

void vrq625Updater::reportCrc(int kind) {
  static constexpr std::uint8_t kStartCodes[] = {0x02, 0x08, 0x10, 0x20};
  static constexpr const char* kNames[] = {"FW", "PARAM", "DEFAULT FW", "DEFAULT PARAM"};
  const bool known = kind >= 0 && kind <= 3;
  accr_.writeUserReg(0, 130, known ? kStartCodes[kind] : 0x02);
  // Polls until bit 0 clears, for at most 50 ms, and then reads the result registers either way.
  for (int i = 0; i < 50; ++i) {
    dev().clock.sleep_ms(1);
    if (!(accr_.readUserReg(0, 130) & 0x01)) break;
  }
  std::uint8_t bytes[4];
  accr_.readUserRegs(bytes, 0, 132, 4);
  // Only the top byte needs the cast: from 0x80 upwards, shifting it by 24 would not fit a signed
  // int.
  const std::uint32_t crc = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  out("The %s CRC content is : 0x%8x\n", known ? kNames[kind] : "DEFAULT FW", crc);
}

Vrq643Updater::Vrq643Updater(DevHelper& device, Vrq643RegAccr& accr) : SerialUpdater(device, accr, 6) {
  flash_ = std::make_shared<Vrq643FlashCtrlr>(accr);
}

bool Vrq643Updater::upgrade() {
  if (firmware.empty() || parameter.empty()) return false;
  reset(1);
  // Page zero is blanked on its own before anything is written, and a failure here leaves both
  // images unwritten.
  if (!flash_->erase(kFirmwarePage, 1)) {
    out("Erase firmware failed.");
    return false;
  }
  // Calls the flash controller directly, because writeParameter() and writeFirmware() would each
  // enter and leave flash mode. Firmware goes last, after the parameters, and is tried even if
  // they failed.
  const int parameterResult =
      flash_->program(parameter.data(), static_cast<int>(parameter.size()), kParameterPage, true);
  const int firmwareResult = flash_->program(firmware.data(), static_cast<int>(firmware.size()), kFirmwarePage, true);
  reset(0);
  out("writeFirmware() result: %d, writeParameter() result: %d\n", firmwareResult, parameterResult);
  return firmwareResult == FlashController::kOk && parameterResult == FlashController::kOk;
}

}  // namespace lumetra
