/*
 * Erases, programs and reads controller flash through register accesses on accr_. The base class
 * turns pages and byte sizes into sector ranges and leaves the erase itself to each engine. On the
 * 0x239, writeSram stages up to ten sectors and checkBist commits them, each unlocking the engine
 * and closing it again; reads pass through loadSram and then readSram. The serial engines stage
 * one page, after which programPage needs a ready flash, the write-enable latch and an address
 * before the command that the subclasses encode. Erase and program compare accr_.failedWrites()
 * before and after, so a lost register write becomes a failed result.
 */
#include "flash_controller.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>

#include "controller_values.h"

namespace lumetra {
namespace {

constexpr int kSramChunk = 10 * kSectorSize;  // bytes per program-and-verify command of 0x239
constexpr int kDoneReads = 8001;
// Shared limit for the short waits: the write-enable latch and the command registers of both
// serial engines, with a 1 ms sleep per poll.
constexpr int kEnginePolls = 12;
constexpr int kReadyPolls = 1002;
// Checked only between full waitReady rounds, so the actual wait can run past it by one round.
constexpr auto kReadyGiveUp = std::chrono::seconds(10);

// 0x239 flash engine, system bank 6.
constexpr std::uint8_t kEngineBank = 6;
constexpr std::uint8_t kRegLevel0 = 32;
constexpr std::uint8_t kRegVerify = 33;
constexpr std::uint8_t kRegLevel1 = 34;
constexpr std::uint8_t kRegFirstSector = 35;
constexpr std::uint8_t kRegSectorCount = 36;
constexpr std::uint8_t kRegOperation = 37;
constexpr std::uint8_t kRegSramPort = 38;
// First of two consecutive status registers; readStatus fetches both.
constexpr std::uint8_t kRegStatus = 39;
constexpr std::uint8_t kOpSramAccess = 0x11;
constexpr std::uint8_t kOpProgramVerify = 0x33;
constexpr std::uint8_t kOpErase = 0x44;
constexpr std::uint8_t kOpLoadSram = 0x77;
constexpr std::uint8_t kOpClose = 0xDD;
constexpr int kStatusDone = 0x01;
constexpr int kStatusSramOverflow = 0x02;
constexpr int kStatusProgramOverflow = 0x04;
constexpr int kStatusVerifyFailed = 0x08;
// The two level bits confirm an unlock when set and a completed close when both are clear.
constexpr int kStatusLevel0 = 0x20;
constexpr int kStatusLevel1 = 0x40;

// Serial-flash engines, system bank 4.
constexpr std::uint8_t kSerialBank = 4;
constexpr std::uint8_t kRegFlashStatus = 28;
constexpr int kFlashBusy = 0x01;
constexpr int kFlashWriteEnabled = 0x02;

// Rounds up for a non-negative a and a positive b: ceilDiv(9, 4) is 12 / 4 = 3, and ceilDiv(0, 4)
// is 0.
int ceilDiv(int a, int b) { return (a + b - 1) / b; }

}  // namespace

// Keeps sector 15 out of every range it returns. With first 10 and count 6 the sum is 16, so count
// becomes 5 and the range ends at sector 14. A first sector of 15 or more gives 0.
int cutSectorCount(int first, int count) {
  if (first + count >= 16) count = 15 - first;
  return std::max(count, 0);
}

// A negative count means everything up to the end. With 10 pages left, -1 and 20 both give 10
// while 4 stays 4; a start at or past the end gives 0.
int FlashController::clampPages(int startPage, int count) const {
  const int left = std::max(kPageCount - startPage, 0);
  if (count < 0 || count > left) return left;
  return count;
}

bool FlashController::erase(int startPage, int pages) {
  // Sectors are the smallest unit that can be erased, so a start inside one is refused instead of
  // wiping the pages before it.
  if (startPage % kSectorPages != 0) return false;
  const int first = startPage / kSectorPages;
  return eraseSectors(first, cutSectorCount(first, ceilDiv(pages, kSectorPages)));
}

// Takes a size in bytes, unlike erase, and rounds it up: one byte more than a sector erases two.
// It relies on program having already refused a start page that is not on a sector boundary.
bool FlashController::eraseForProgram(int startPage, int size) {
  const int first = startPage / kSectorPages;
  const int count = cutSectorCount(first, ceilDiv(size, kSectorSize));
  if (eraseSectors(first, count)) return true;
  out("Failed to erase(%d, %d).\n", first, count);
  return false;
}

void FlashController::out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(dev_.out, format, args);
  va_end(args);
}

// ---- 0x239 ----

int Vrm610FlashCtrlr::readStatus() {
  std::uint8_t status[2] = {};
  accr_.readSysRegs(status, kEngineBank, kRegStatus, 2);
  // The lower register holds the low byte, so 0x21 followed by 0x00 reads as done with level 0
  // unlocked.
  return status[0] | status[1] << 8;
}

bool Vrm610FlashCtrlr::enableLevel0() {
  accr_.writeSysReg(kEngineBank, kRegLevel0, values::kLevel0Unlock);
  // Success is judged by the status bit read back, not by the write having been sent.
  if (readStatus() & kStatusLevel0) return true;
  out("Cannot enable level 0 flash control.\n");
  return false;
}

bool Vrm610FlashCtrlr::enableLevel1() {
  accr_.writeSysReg(kEngineBank, kRegLevel1, values::kLevel1Unlock);
  if (readStatus() & kStatusLevel1) return true;
  out("Cannot enable level 1 flash control.\n");
  return false;
}

bool Vrm610FlashCtrlr::waitDone() {
  for (int i = 0; i < kDoneReads; ++i) {
    if (readStatus() & kStatusDone) return true;
    dev_.clock.sleep_ms(1000);
  }
  out("Timeout!\n");
  return false;
}

bool Vrm610FlashCtrlr::closeController() {
  accr_.writeSysReg(kEngineBank, kRegOperation, kOpClose);
  // Either level still unlocked counts as a failed close, which in turn fails the erase or program
  // around it.
  if ((readStatus() & (kStatusLevel0 | kStatusLevel1)) == 0) return true;
  out("Cannot disable flash controller.\n");
  return false;
}

bool Vrm610FlashCtrlr::eraseSectors(int first, int count) {
  // Taken before the first unlock so that a write lost anywhere in the sequence, the close
  // included, shows up in the final comparison.
  const int failedBefore = accr_.failedWrites();
  // Erasing and programming flash need both levels, while SRAM access and loading use level 0
  // alone. The close also runs after a failed unlock, since level 0 may already be open.
  if (!enableLevel0() || !enableLevel1()) {
    closeController();
    return false;
  }
  accr_.writeSysReg(kEngineBank, kRegFirstSector, static_cast<std::uint8_t>(first));
  accr_.writeSysReg(kEngineBank, kRegSectorCount, static_cast<std::uint8_t>(count));
  // Written last because it starts the erase with the sector range set just before.
  accr_.writeSysReg(kEngineBank, kRegOperation, kOpErase);
  // An erase that never reports done has not erased: the close still follows.
  const bool done = waitDone();
  const bool closed = closeController();
  return done && closed && accr_.failedWrites() == failedBefore;
}

bool Vrm610FlashCtrlr::writeSram(const std::uint8_t* bytes, int length) {
  // Pads the data with 0xFF to whole sectors, because checkBist programs whole sectors. Data of
  // one sector and one byte fills a two-sector buffer.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(ceilDiv(length, kSectorSize) * kSectorSize), 0xFF);
  std::memcpy(buffer.data(), bytes, static_cast<std::size_t>(length));
  const int failedBefore = accr_.failedWrites();
  enableLevel0();
  accr_.writeSysReg(kEngineBank, kRegOperation, kOpSramAccess);
  accr_.burstWriteRegister(kEngineBank, kRegSramPort, buffer.data(), static_cast<int>(buffer.size()));
  const bool overflow = readStatus() & kStatusSramOverflow;
  if (overflow) out("SRAM access overflow.\n");
  const bool closed = closeController();
  return closed && !overflow && accr_.failedWrites() == failedBefore;
}

// Programs what writeSram left in SRAM, so it has to follow it directly. writeSram has closed the
// engine, hence the fresh unlock of both levels.
bool Vrm610FlashCtrlr::checkBist(int firstSector, int sectorCount) {
  const int failedBefore = accr_.failedWrites();
  accr_.writeSysReg(4, 28, 0);
  accr_.writeSysReg(4, 29, 0);
  if (!enableLevel0() || !enableLevel1()) {
    closeController();
    return false;
  }
  accr_.writeSysReg(kEngineBank, kRegVerify, 1);
  accr_.writeSysReg(kEngineBank, kRegFirstSector, static_cast<std::uint8_t>(firstSector));
  // This command is given the count less one: ten sectors are written as 9. The count must be at
  // least 1, which holds in program because each chunk has at least one byte.
  accr_.writeSysReg(kEngineBank, kRegSectorCount, static_cast<std::uint8_t>(sectorCount - 1));
  accr_.writeSysReg(kEngineBank, kRegOperation, kOpProgramVerify);
  // A program that never reports done has not been verified.
  bool ok = waitDone();
  // The result bits are looked at only once done is set. A failed verify takes precedence over an
  // overflow, so at most one of the two messages appears.
  if (ok && (readStatus() & kStatusVerifyFailed)) {
    out("checkBist() return false.\n");
    ok = false;
  } else if (ok && (readStatus() & kStatusProgramOverflow)) {
    out("Program access overflow.\n");
    ok = false;
  }
  const bool closed = closeController();
  return ok && closed && accr_.failedWrites() == failedBefore;
}

// Copies flash sectors into SRAM, from where readSram fetches them; it has to run before each
// chunk is read.
bool Vrm610FlashCtrlr::loadSram(int first, int count) {
  bool done = true;
  if (enableLevel0()) {
    accr_.writeSysReg(kEngineBank, kRegFirstSector, static_cast<std::uint8_t>(first));
    accr_.writeSysReg(kEngineBank, kRegSectorCount, static_cast<std::uint8_t>(count));
    accr_.writeSysReg(kEngineBank, kRegOperation, kOpLoadSram);
    done = waitDone();
  }
  const bool closed = closeController();
  return done && closed;
}

int Vrm610FlashCtrlr::readSram(std::uint8_t* buffer, int size) {
  accr_.writeSysReg(4, 28, 0);
  accr_.writeSysReg(4, 29, 0);
  int got = 0;
  if (enableLevel0()) {
    accr_.writeSysReg(kEngineBank, kRegOperation, kOpSramAccess);
    // The whole size is drawn from one port register, so the address in SRAM is not set here.
    got = accr_.burstReadRegister(buffer, kEngineBank, kRegSramPort, size);
    if (got < 1) out("readSram() - Failed to read, empty data.\n");
    if (readStatus() & kStatusSramOverflow) out("readSram() - SRAM access overflow.");
  } else {
    out("readSram() - Failed to unlockLevelZeroProtection()\n");
  }
  closeController();
  return got;
}

int Vrm610FlashCtrlr::program(const std::uint8_t* source, int size, int startPage, bool erase) {
  if (startPage % kSectorPages != 0) return kBadStartPage;
  if (erase && !eraseForProgram(startPage, size)) return kEraseFailed;
  // Twelve sectors of data take two passes, ten sectors and then two. A failure stops at once,
  // leaving earlier chunks programmed and later ones untouched.
  for (int index = 0; index < size; index += kSramChunk) {
    const int writeSize = std::min(kSramChunk, size - index);
    const int startSector = startPage / kSectorPages;
    const int sectorCount = ceilDiv(writeSize, kSectorSize);
    if (!writeSram(source + index, writeSize)) {
      out("Failed to writeSram, index: %d, writeSize: %d, startSector: %d, sectorCount: %d\n", index,
          writeSize, startSector, sectorCount);
      return kProgramFailed;
    }
    if (!checkBist(startSector, sectorCount)) {
      out("Failed to program, index: %d, writeSize: %d, startSector: %d, sectorCount: %d\n", index,
          writeSize, startSector, sectorCount);
      return kProgramFailed;
    }
    startPage += kSramChunk / kPageSize;
  }
  return kOk;
}

int Vrm610FlashCtrlr::readFlash(std::vector<std::uint8_t>& result, int startPage, int count) {
  count = clampPages(startPage, count);
  const int total = count * kPageSize;
  result.assign(static_cast<std::size_t>(total), 0);
  for (int index = 0; index < total; index += kSramChunk) {
    const int chunk = std::min(kSramChunk, total - index);
    loadSram(startPage / kSectorPages, ceilDiv(chunk, kSectorSize));
    const int got = readSram(result.data() + index, chunk);
    if (got < chunk) out("readFlash() !! Try to read %d bytes, but only read %d bytes.\n", chunk, got);
    startPage += kSramChunk / kPageSize;
  }
  // This is the clamped size of result, not the number of bytes received; a short read is only
  // reported on the output, and bytes never filled in stay zero.
  return total;
}

// ---- 0x255 and 0x274 ----

bool SerialFlashCtrlr::waitReadyPersistently() {
  const auto start = dev_.clock.now();
  while (!waitReady()) {
    if (dev_.clock.now() - start >= kReadyGiveUp) return false;
  }
  return true;
}

bool SerialFlashCtrlr::eraseSectors(int first, int count) {
  const int failedBefore = accr_.failedWrites();
  for (int sector = first; sector < first + count; ++sector) {
    // Without the write-enable latch the flash ignores the erase.
    if (!waitReadyPersistently() || !writeEnable()) return false;
    // The address follows the latch check, and the command comes last because it acts on the
    // address registers as they stand.
    setAddress(static_cast<std::uint32_t>(sector) * kSectorSize);
    sendSectorErase();
  }
  return accr_.failedWrites() == failedBefore;
}

// length must not exceed kPageSize, or the copy would overrun the buffer; program ensures this
// with its min. The 0xFF padding matches erased flash, so the rest of a short last page stays as
// erased.
void SerialFlashCtrlr::fillSram(const std::uint8_t* bytes, int length) {
  std::uint8_t buffer[kPageSize];
  std::memset(buffer, 0xFF, sizeof buffer);
  std::memcpy(buffer, bytes, static_cast<std::size_t>(length));
  accr_.writeSysReg(sramBank(), 9, 8);
  accr_.writeSysReg(sramBank(), 10, 0);
  accr_.burstWriteRegister(sramBank(), 11, buffer, kPageSize);
  accr_.writeSysReg(sramBank(), 10, 1);
}

bool SerialFlashCtrlr::programPage(int page) {
  // Without the write-enable latch the flash ignores the program.
  if (!waitReadyPersistently() || !writeEnable()) return false;
  setAddress(static_cast<std::uint32_t>(page & 0xFF) * kPageSize);
  accr_.writeSysReg(kSerialBank, 46, 0);
  accr_.writeSysReg(kSerialBank, 47, 0);
  return sendPageProgram();
}

int SerialFlashCtrlr::readPage(std::uint8_t* buffer, int size) {
  accr_.writeSysReg(kSerialBank, 28, 0);
  accr_.writeSysReg(kSerialBank, 29, 0);
  const int got = accr_.burstReadRegister(buffer, sramBank(), 11, size);
  if (got < 1) out("readSram() - Failed to read, empty data.\n");
  return got;
}

int SerialFlashCtrlr::program(const std::uint8_t* source, int size, int startPage, bool erase) {
  if (startPage % kSectorPages != 0) return kBadStartPage;
  accr_.writeSysReg(1, 13, 2);
  // Pages written over flash whose erase stopped early would not hold the data.
  if (erase && !eraseForProgram(startPage, size)) return kEraseFailed;
  int page = startPage;
  for (int index = 0; index < size; index += kPageSize, ++page) {
    const int writeSize = std::min(kPageSize, size - index);
    // Taken anew for each page, ahead of fillSram, so a lost write is blamed on the page it
    // belongs to.
    const int failedBefore = accr_.failedWrites();
    fillSram(source + index, writeSize);
    // A lost write leaves the page other than the source.
    if (!programPage(page) || accr_.failedWrites() != failedBefore) {
      out("Failed to program, index: %d, writeSize: %d, startWritePage: %d\n", index, writeSize, page);
      return kProgramFailed;
    }
  }
  return kOk;
}

int SerialFlashCtrlr::readFlash(std::vector<std::uint8_t>& result, int startPage, int count) {
  count = clampPages(startPage, count);
  const int total = count * kPageSize;
  result.assign(static_cast<std::size_t>(total), 0);
  for (int index = 0; index < total; index += kPageSize) {
    const int got = readPage(result.data() + index, kPageSize);
    if (got < kPageSize) out("readFlash() !! Try to read %d bytes, but only read %d bytes.\n", kPageSize, got);
  }
  return total;
}

bool SerialFlashCtrlr::writeEnable() {
  sendWriteEnable();
  for (int i = 0; i < kEnginePolls; ++i) {
    // The status register only shows what the last status command fetched, so each poll has to
    // send a new one before reading.
    requestStatus();
    dev_.clock.sleep_ms(1);
    // A status read that fails sets no latch, though its 0xFF has the bit.
    const auto status = accr_.tryReadSysReg(kSerialBank, kRegFlashStatus);
    if (status && (*status & kFlashWriteEnabled)) return true;
  }
  return false;
}

bool SerialFlashCtrlr::waitReady() {
  for (int i = 0; i < kReadyPolls; ++i) {
    requestStatus();
    dev_.clock.sleep_ms(1);
    // A plain read is enough here: the 0xFF of a failed read has the busy bit set, so it counts as
    // not ready and polling goes on.
    if (!(accr_.readSysReg(kSerialBank, kRegFlashStatus) & kFlashBusy)) return true;
  }
  return false;
}

// 0x255: op-code, length and address in registers, then a command in register 44.

bool vrq625FlashCtrlr::command(std::uint8_t c) {
  accr_.writeSysReg(kSerialBank, 44, c);
  // Writing 0 starts nothing, so there is no completion to wait for. For other values the engine
  // signals completion by clearing the register.
  if (c == 0) return true;
  for (int i = 0; i < kEnginePolls; ++i) {
    dev_.clock.sleep_ms(1);
    if (accr_.readSysReg(kSerialBank, 44) == 0) return true;
  }
  return false;
}

// Opcode and length must be in place before command writes register 44, which starts the transfer.
// The length is split low byte first, so 3 becomes 3 and 0.
bool vrq625FlashCtrlr::transfer(std::uint8_t c, std::uint8_t opcode, int length) {
  accr_.writeSysReg(kSerialBank, 44, 0);
  accr_.writeSysReg(kSerialBank, 32, opcode);
  accr_.writeSysReg(kSerialBank, 34, static_cast<std::uint8_t>(length));
  accr_.writeSysReg(kSerialBank, 35, static_cast<std::uint8_t>(length >> 8));
  return command(c);
}

void vrq625FlashCtrlr::sendWriteEnable() { transfer(2, 0x06, 0); }

void vrq625FlashCtrlr::requestStatus() { transfer(8, 0x05, 1); }

// Low byte first over three registers: 0x012345 is written as 0x45, 0x23, 0x01. The upper eight
// bits of a are dropped.
void vrq625FlashCtrlr::setAddress(std::uint32_t a) {
  accr_.writeSysReg(kSerialBank, 36, static_cast<std::uint8_t>(a));
  accr_.writeSysReg(kSerialBank, 37, static_cast<std::uint8_t>(a >> 8));
  accr_.writeSysReg(kSerialBank, 38, static_cast<std::uint8_t>(a >> 16));
}

void vrq625FlashCtrlr::sendSectorErase() {
  transfer(2, 0x20, 3);
  waitReady();
}

bool vrq625FlashCtrlr::sendPageProgram() {
  transfer(0x81, 0x02, kPageSize);
  // The result comes from the flash's busy bit, so true means the page program has ended and not
  // just that the command was accepted.
  return waitReady();
}

// 0x274: an 8-byte command frame with a mode byte, then execute.

namespace {
constexpr std::uint8_t kFrameWriteEnable[8] = {0x06, 0x01, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kFrameReadStatus[8] = {0x05, 0x01, 0x00, 0x01, 0x01, 0, 0, 0};
constexpr std::uint8_t kFrameSectorErase[8] = {0x20, 0x25, 0, 0, 0, 0, 0, 0};
constexpr std::uint8_t kFramePageProgram[8] = {0x02, 0x25, 0x00, 0x01, 0x00, 0x01, 0, 0};
}  // namespace

// Waits for register 86 to return to zero, not for the flash's busy bit. An erase or program may
// still be running afterwards; waitReadyPersistently at the start of the next one covers that.
bool Vrq643FlashCtrlr::execute() {
  accr_.writeSysReg(kSerialBank, 86, 1);
  for (int i = 0; i < kEnginePolls; ++i) {
    dev_.clock.sleep_ms(1);
    if (accr_.readSysReg(kSerialBank, 86) == 0) return true;
  }
  return false;
}

bool Vrq643FlashCtrlr::frame(std::uint8_t mode, const std::uint8_t (&bytes)[8]) {
  accr_.writeSysReg(kSerialBank, 44, mode);
  // Fills registers 64 to 71 and so leaves the address at 72 to 75 intact, which lets setAddress
  // run before the erase or program frame.
  accr_.writeSysRegs(kSerialBank, 64, bytes, 8);
  return execute();
}

void Vrq643FlashCtrlr::sendWriteEnable() { frame(0, kFrameWriteEnable); }

void Vrq643FlashCtrlr::requestStatus() { frame(1, kFrameReadStatus); }

void Vrq643FlashCtrlr::setAddress(std::uint32_t a) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(a >> 8),
                                 static_cast<std::uint8_t>(a >> 16), static_cast<std::uint8_t>(a >> 24)};
  // Unlike the 0x255, all four address bytes are sent, again with the low byte first.
  accr_.writeSysRegs(kSerialBank, 72, bytes, 4);
}

void Vrq643FlashCtrlr::sendSectorErase() { frame(0, kFrameSectorErase); }

bool Vrq643FlashCtrlr::sendPageProgram() { return frame(0x84, kFramePageProgram); }

}  // namespace lumetra
