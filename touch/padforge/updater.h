#pragma once
// The per-IC updaters behind padforge's commands: resets into and out of the flash (test) mode,
// firmware, parameter and HID-descriptor writes, the combined upgrade, versions, CRC reports, batch
// register dumps and the sensor frame dump. The images come from the file readers and stay until the
// command that read them drops them.

#include <cstdint>
#include <memory>

#include "flash_controller.h"
#include "hid_protocol.h"
#include "image_files.h"

namespace lumetra {

enum class RegSpace { kSystem, kUser };

// What the three updaters share; they have no virtual operations.
class UpdaterBase {
 public:
  UpdaterBase(DevHelper& device, RegisterAccessor& accr);
  UpdaterBase(const UpdaterBase&) = delete;
  UpdaterBase& operator=(const UpdaterBase&) = delete;

  int getIcType();
  int getProductId() { return device_.getProductId(); }
  std::uint8_t readSysReg(std::uint8_t bank, std::uint8_t addr) { return accr_.readSysReg(bank, addr); }
  std::uint8_t readUserReg(std::uint8_t bank, std::uint8_t addr) { return accr_.readUserReg(bank, addr); }
  void writeSysReg(std::uint8_t bank, std::uint8_t addr, std::uint8_t v) { accr_.writeSysReg(bank, addr, v); }
  void writeUserReg(std::uint8_t bank, std::uint8_t addr, std::uint8_t v) { accr_.writeUserReg(bank, addr, v); }

  void dropFirmware() { firmware.clear(); }
  void dropParameter() { parameter.clear(); }
  void dropHidDesc() { hid.clear(); }

  FlashController& flash() { return *flash_; }

  Image firmware;
  Image hid;
  Image parameter;
  // Passes after which the endless loops return (0: never); only tests set it.
  int passLimit = 0;

 protected:
  // Prints the result of a write and returns whether it succeeded; an empty image writes nothing.
  bool programImage(const Image& image, int page, bool erase, const char* name);
  void out(const char* format, ...) __attribute__((format(printf, 2, 3)));
  HidDevice& dev() { return accr_.device(); }

  DevHelper& device_;
  RegisterAccessor& accr_;
  std::shared_ptr<FlashController> flash_;
};

class Vrm610Updater final : public UpdaterBase {
 public:
  Vrm610Updater(DevHelper& device, Vrm610RegAccr& accr);
  int getFirmwareVersion();
  // Mode 1: flash test mode; mode 0: regular mode.
  bool reset(int mode);
  bool writeFirmware(bool erase);
  bool writeParameter();
  bool writeHidDesc();
  bool upgrade();

 private:
  bool enterTestMode();
  bool enterRegularMode();
};

// 0x255 and 0x274: flash mode through the entry and exit pairs, a serial flash, frames and batches.
class SerialUpdater : public UpdaterBase {
 public:
  // frameBank: the bank of the frame registers and the SRAM window.
  SerialUpdater(DevHelper& device, RegisterAccessor& accr, std::uint8_t frameBank)
      : UpdaterBase(device, accr), frameBank_(frameBank) {}
  int getFirmwareVersion();
  bool reset(int mode);
  bool writeFirmware(bool erase);
  bool writeParameter();
  // Reads registers 0 .. count-1 of the bank (cut to 8 bits) and prints the bank as given.
  void batchRead(RegSpace space, int bank, int count, bool loop);
  void dumpFrames();

 protected:
  SerialFlashCtrlr& serialFlash() { return static_cast<SerialFlashCtrlr&>(*flash_); }
  std::uint8_t frameBank_;
};

class vrq625Updater final : public SerialUpdater {
 public:
  vrq625Updater(DevHelper& device, vrq625RegAccr& accr);
  bool upgrade();
  void reportCrc(int kind);
};

class Vrq643Updater final : public SerialUpdater {
 public:
  Vrq643Updater(DevHelper& device, Vrq643RegAccr& accr);
  bool upgrade();
};

}  // namespace lumetra
