#pragma once
// The on-chip flash of the touchpad controllers: 240 pages of 256 bytes, erased in sectors of 16
// pages. 0x239 stages data in an SRAM and programs and verifies it with one command; 0x255 and 0x274
// send serial-flash op-codes through a command engine.

#include <cstdint>
#include <vector>

#include "hid_protocol.h"

namespace lumetra {

inline constexpr int kPageSize = 256;
inline constexpr int kPageCount = 240;
// The first page of 0x239's HID-descriptor image.
inline constexpr int kHidPage239 = 192;
inline constexpr int kSectorPages = 16;
inline constexpr int kSectorSize = kSectorPages * kPageSize;
inline constexpr int kFlashSize = kPageCount * kPageSize;

// Sector count cut so that the range ends at sector 14, the last one.
int cutSectorCount(int first, int count);

class FlashController {
 public:
  enum Result { kOk = 1, kBadStartPage = -2, kEraseFailed = -3, kProgramFailed = -4 };

  explicit FlashController(RegisterAccessor& accr) : accr_(accr), dev_(accr.device()) {}
  virtual ~FlashController() = default;
  FlashController(const FlashController&) = delete;
  FlashController& operator=(const FlashController&) = delete;

  virtual int program(const std::uint8_t* source, int size, int startPage, bool erase) = 0;
  // Reads count pages (-1: up to the end) from startPage into out; returns the byte count.
  virtual int readFlash(std::vector<std::uint8_t>& out, int startPage, int count) = 0;
  // Erases the sectors of pages from startPage on, which must start a sector.
  bool erase(int startPage, int pages);
  virtual int pageCount() const = 0;
  virtual int pageSize() const = 0;

 protected:
  virtual bool eraseSectors(int first, int count) = 0;
  // Erases the sectors that size bytes from startPage cover, before a program writes them; says
  // which when that fails.
  bool eraseForProgram(int startPage, int size);
  int clampPages(int startPage, int count) const;
  void out(const char* format, ...) __attribute__((format(printf, 2, 3)));

  RegisterAccessor& accr_;
  HidDevice& dev_;
};

class Vrm610FlashCtrlr final : public FlashController {
 public:
  using FlashController::FlashController;
  int program(const std::uint8_t* source, int size, int startPage, bool erase) override;
  int readFlash(std::vector<std::uint8_t>& out, int startPage, int count) override;
  int pageCount() const override { return kPageCount; }
  int pageSize() const override { return kPageSize; }

  bool checkBist(int firstSector, int sectorCount);
  int readSram(std::uint8_t* buffer, int size);

 private:
  int readStatus();
  bool enableLevel0();
  bool enableLevel1();
  bool waitDone();
  bool closeController();
  bool eraseSectors(int first, int count) override;
  bool writeSram(const std::uint8_t* bytes, int length);
  bool loadSram(int first, int count);
};

// The serial-flash engines of 0x255 and 0x274 share their page and sector loops.
class SerialFlashCtrlr : public FlashController {
 public:
  using FlashController::FlashController;
  int program(const std::uint8_t* source, int size, int startPage, bool erase) override;
  int readFlash(std::vector<std::uint8_t>& out, int startPage, int count) override;
  int pageCount() const override { return kPageCount; }
  int pageSize() const override { return kPageSize; }

  // Reads size bytes of the SRAM window; the frame dump uses it too.
  int readPage(std::uint8_t* buffer, int size);

 protected:
  // The bank of the SRAM window (registers 9, 10, 11).
  virtual std::uint8_t sramBank() const = 0;
  // Send the write-enable op-code, and the read-status op-code whose answer lands in register 28.
  virtual void sendWriteEnable() = 0;
  virtual void requestStatus() = 0;
  virtual void setAddress(std::uint32_t a) = 0;
  virtual void sendSectorErase() = 0;
  virtual bool sendPageProgram() = 0;

  // Whether the write-enable latch is set within a few status reads.
  bool writeEnable();
  // Whether the flash is no longer busy within about a thousand status reads.
  bool waitReady();
  // Repeats waitReady until it succeeds; gives up after about ten seconds of a busy or silent flash.
  bool waitReadyPersistently();
  bool eraseSectors(int first, int count) override;
  void fillSram(const std::uint8_t* bytes, int length);
  bool programPage(int page);
};

class vrq625FlashCtrlr final : public SerialFlashCtrlr {
 public:
  using SerialFlashCtrlr::SerialFlashCtrlr;

 private:
  std::uint8_t sramBank() const override { return 2; }
  void sendWriteEnable() override;
  void requestStatus() override;
  void setAddress(std::uint32_t a) override;
  void sendSectorErase() override;
  bool sendPageProgram() override;
  bool command(std::uint8_t c);
  bool transfer(std::uint8_t c, std::uint8_t opcode, int length);
};

class Vrq643FlashCtrlr final : public SerialFlashCtrlr {
 public:
  using SerialFlashCtrlr::SerialFlashCtrlr;

 private:
  std::uint8_t sramBank() const override { return 6; }
  void sendWriteEnable() override;
  void requestStatus() override;
  void setAddress(std::uint32_t a) override;
  void sendSectorErase() override;
  bool sendPageProgram() override;
  bool execute();
  bool frame(std::uint8_t mode, const std::uint8_t (&bytes)[8]);
};

}  // namespace lumetra
