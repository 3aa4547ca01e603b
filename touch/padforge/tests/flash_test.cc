// The flash controllers of the three IC types on the simulated NOR flash.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "controller_values.h"
#include "flash_controller.h"
#include "node_watch.h"
#include "test_support.h"

namespace lumetra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Range = std::pair<std::size_t, std::size_t>;

// Drives the erase, program and read operations of the flash controllers for 0x239, 0x255 and
// 0x274 against a simulated flash. A test calls use() to choose the IC, then sets flash contents
// or faults on sim, runs an operation and compares its result with the flash bytes, the recorded
// erase and program ranges, the register script and the printed text. Faults are set after use(),
// which sets the device up anew. Start positions are in pages of 256 bytes, 16 to a sector of
// 4096, while the recorded ranges are byte offset and length.
class FlashTest : public PadforgeTest {
 protected:
  // The order matters: the accessor is made from the device and the controller from the accessor.
  // An IC other than 0x239 and 0x255 gets the Vrq643 controller.
  void use(int ic) {
    make(ic);
    accr = accessorFor(ic, *dev);
    accr->initBurst();
    if (ic == 0x239) {
      flash = std::make_unique<Vrm610FlashCtrlr>(*accr);
    } else if (ic == 0x255) {
      flash = std::make_unique<vrq625FlashCtrlr>(*accr);
    } else {
      flash = std::make_unique<Vrq643FlashCtrlr>(*accr);
    }
  }
  // The position is a byte offset, so callers multiply a page by 256. Just bytes.size() bytes are
  // compared and nothing checks the end, so the range must lie within sim->flash.
  bool flashHolds(const std::vector<std::uint8_t>& bytes, std::size_t at) const {
    return std::equal(bytes.begin(), bytes.end(), sim->flash.begin() + static_cast<long>(at));
  }

  // Declared before the controller built on it, so that it is destroyed after it.
  std::unique_ptr<RegisterAccessor> accr;
  std::unique_ptr<FlashController> flash;
};

TEST_F(FlashTest, AStartPageOffASectorIsRefusedWithoutIo) {
  // Page 8 is byte 2048, the middle of sector 0. The refusal has its own result, -2, apart from -3
  // for a failed erase and -4 for a failed write or verify.
  for (int ic : {0x239, 0x255, 0x274}) {
    use(ic);
    const auto data = pattern(300);
    EXPECT_EQ(flash->program(data.data(), 300, 8, true), -2) << std::hex << ic;
    EXPECT_FALSE(flash->erase(8, 16));
    EXPECT_TRUE(transcript.empty());
  }
}

TEST_F(FlashTest, ProgramOf0xB000BytesOn0x239ErasesElevenSectorsAndRunsTwoChunks) {
  use(0x239);
  // Programming NOR flash can only turn ones into zeros, so over a flash full of zeros the data
  // can appear only if the erase really took place.
  sim->flash.assign(sim->flash.size(), 0x00);
  const auto data = pattern(0xB000, 3);
  EXPECT_EQ(flash->program(data.data(), 0xB000, 0, true), 1);
  // 0xB000 bytes are 11 sectors, erased here as one range. The program is split at 40960 bytes,
  // ten sectors, which leaves 4096 bytes for the second chunk.
  EXPECT_THAT(sim->erases, ElementsAre(Range{0, 11 * 4096}));
  EXPECT_THAT(sim->programs, ElementsAre(Range{0, 40960}, Range{40960, 4096}));
  EXPECT_TRUE(flashHolds(data, 0));
  // Program and verify: the status registers of bank 4 cleared, both levels unlocked, then first
  // sector and count - 1 of each chunk.
  char level0[16], level1[16];
  std::snprintf(level0, sizeof level0, "w 6:32=%02X", values::kLevel0Unlock);
  std::snprintf(level1, sizeof level1, "w 6:34=%02X", values::kLevel1Unlock);
  const auto s = script();
  EXPECT_TRUE(containsRun(s, {"w 4:28=00", "w 4:29=00", level0, "r 6:39", "r 6:40", level1, "r 6:39", "r 6:40",
                              "w 6:33=01", "w 6:35=00", "w 6:36=09", "w 6:37=33"}));
  // The second chunk starts at sector 40960 / 4096 = 10, written as 0A, and its single sector
  // gives the count 1 - 1 = 0.
  EXPECT_TRUE(containsRun(s, {"w 6:33=01", "w 6:35=0A", "w 6:36=00", "w 6:37=33"}));
  EXPECT_EQ(out(), "");
}

TEST_F(FlashTest, ProgramWithoutEraseOverOldDataFailsTheVerifyOn0x239) {
  use(0x239);
  // With the upper four bits of each byte already zero and no erase to set them, source bytes that
  // need those bits cannot be stored, and the verify fails. Start page 16 shows up in the message
  // as sector 1.
  sim->flash.assign(sim->flash.size(), 0x0F);
  const auto data = pattern(4096);
  EXPECT_EQ(flash->program(data.data(), 4096, 16, false), -4);
  EXPECT_EQ(out(), "checkBist() return false.\n"
                   "Failed to program, index: 0, writeSize: 4096, startSector: 1, sectorCount: 1\n");
}

// The start and the number of pages are what erase() is given; erased is the full list the
// simulator must have recorded, in order.
struct EraseCase {
  int ic;
  int start;
  int pages;
  std::vector<Range> erased;
};

TEST_F(FlashTest, EraseIsCutAtTheLastSector) {
  // The serial-flash ICs erase sector by sector and so record one range for each, where 0x239
  // records the whole erase as a single range.
  const auto sectors = [](std::size_t first, std::size_t count) {
    std::vector<Range> r;
    for (std::size_t s = first; s < first + count; ++s) r.emplace_back(s * 4096, 4096);
    return r;
  };
  // Page counts round up to sectors: 300 pages are 19 sectors, cut to 15. From page 176, sector
  // 11, 64 pages end exactly at sector 14, while 80 pages would take in sector 15 and are cut to
  // the same four. A single page at 224 still erases the whole of sector 14.
  const EraseCase cases[] = {
      {0x239, 0, 300, {Range{0, 15 * 4096}}},
      {0x239, 176, 64, {Range{11 * 4096, 4 * 4096}}},
      {0x239, 176, 80, {Range{11 * 4096, 4 * 4096}}},
      {0x255, 0, 300, sectors(0, 15)},
      {0x255, 176, 64, sectors(11, 4)},
      {0x274, 176, 64, sectors(11, 4)},
      {0x274, 224, 1, sectors(14, 1)},
  };
  for (const auto& c : cases) {
    use(c.ic);
    EXPECT_TRUE(flash->erase(c.start, c.pages));
    EXPECT_EQ(sim->erases, c.erased) << std::hex << c.ic << std::dec << " " << c.start << "+" << c.pages;
  }
}

TEST_F(FlashTest, ThreeHundredBytesOn0x255AreTwoPagesTheSecondFilledWithFF) {
  use(0x255);
  const auto data = pattern(300, 1);
  EXPECT_EQ(flash->program(data.data(), 300, 0, true), 1);
  EXPECT_THAT(sim->programs, ElementsAre(Range{0, 256}, Range{256, 256}));
  EXPECT_TRUE(flashHolds(data, 0));
  // What went into the SRAM window for the second page: 44 bytes and 212 bytes of 0xFF.
  std::vector<std::vector<std::uint8_t>> bursts;
  for (const auto& e : transcript) {
    // Byte 0 is the report ID, and 0x41 picks out the reports that carry the SRAM bursts. The page
    // data therefore starts at index 1.
    if (e.kind == touch::testing::Event::Kind::kSetFeature && e.bytes[0] == 0x41) bursts.push_back(e.bytes);
  }
  ASSERT_EQ(bursts.size(), 2u);
  std::vector<std::uint8_t> second(data.begin() + 256, data.end());
  // Padding with 0xFF clears no bits, so the 212 bytes after the data stay as the erase left them.
  second.insert(second.end(), 212, 0xFF);
  EXPECT_EQ(std::vector<std::uint8_t>(bursts[1].begin() + 1, bursts[1].end()), second);
  // Each page: SRAM window, ready, write enable, address, then the program transfer.
  const auto s = script();
  // The second page lies at byte 256, 0x000100, sent low byte first as 00, 01, 00. The length 256
  // goes out the same way, as 00 and 01.
  EXPECT_TRUE(containsRun(s, {"w 4:36=00", "w 4:37=01", "w 4:38=00", "w 4:46=00", "w 4:47=00", "w 4:44=00",
                              "w 4:32=02", "w 4:34=00", "w 4:35=01", "w 4:44=81"}));
  EXPECT_TRUE(containsRun(s, {"w 2:9=08", "w 2:10=00", "r 2:11", "burst 256", "w 2:10=01"}));
  EXPECT_EQ(s.front(), "w 1:13=02");
  // Write enable (command 2, op-code 06h), then the status (command 8, op-code 05h, one byte) is
  // polled a millisecond after the command finished.
  EXPECT_TRUE(containsRun(s, {"w 4:44=00", "w 4:32=06", "w 4:34=00", "w 4:35=00", "w 4:44=02", "sleep 1", "r 4:44",
                              "w 4:44=00", "w 4:32=05", "w 4:34=01", "w 4:35=00", "w 4:44=08", "sleep 1", "r 4:44",
                              "sleep 1", "r 4:28"}));
}

TEST_F(FlashTest, Programs0x274ThroughCommandFrames) {
  use(0x274);
  sim->flash.assign(sim->flash.size(), 0x00);
  // 4000 bytes take 16 pages, the last holding 160 bytes of data, and fit in one sector, hence the
  // single erase of 4096 bytes at page 224.
  const auto data = pattern(4000, 7);
  EXPECT_EQ(flash->program(data.data(), static_cast<int>(data.size()), 224, true), 1);
  EXPECT_TRUE(flashHolds(data, 224 * 256));
  EXPECT_EQ(sim->erases, std::vector<Range>{Range(224 * 256, 4096)});
  const auto s = script();
  // This is the second page: 225 * 256 = 0xE100, so the second address byte is E1.
  EXPECT_TRUE(containsRun(s, {"w 4:72=00", "w 4:73=E1", "w 4:74=00", "w 4:75=00", "w 4:46=00", "w 4:47=00",
                              "w 4:44=84", "w 4:64=02", "w 4:65=25", "w 4:66=00", "w 4:67=01", "w 4:68=00",
                              "w 4:69=01", "w 4:70=00", "w 4:71=00", "w 4:86=01"}));
  EXPECT_TRUE(containsRun(s, {"w 4:44=00", "w 4:64=20", "w 4:65=25"}));
  // Write enable with mode 0, then the read-status frame with mode 1, a millisecond before its answer.
  EXPECT_TRUE(containsRun(s, {"w 4:44=00", "w 4:64=06", "w 4:65=01", "w 4:66=00", "w 4:67=00", "w 4:68=00",
                              "w 4:69=00", "w 4:70=00", "w 4:71=00", "w 4:86=01", "sleep 1", "r 4:86",
                              "w 4:44=01", "w 4:64=05", "w 4:65=01", "w 4:66=00", "w 4:67=01", "w 4:68=01",
                              "w 4:69=00", "w 4:70=00", "w 4:71=00", "w 4:86=01", "sleep 1", "r 4:86",
                              "sleep 1", "r 4:28"}));
  EXPECT_TRUE(containsRun(s, {"w 6:9=08", "w 6:10=00", "r 6:11", "burst 256", "w 6:10=01"}));
}

TEST_F(FlashTest, EveryProgramLeavesTheModelEqualToTheSourceAndTheSectorsAfterItAlone) {
  for (int ic : {0x239, 0x255, 0x274}) {
    for (std::size_t size : {5000, 40960}) {  // the second fills one SRAM chunk of 0x239 exactly
      use(ic);
      const auto before = pattern(sim->flash.size(), 9);
      sim->flash = before;
      const auto data = pattern(size, 2);
      EXPECT_EQ(flash->program(data.data(), static_cast<int>(size), 32, true), 1);
      EXPECT_TRUE(flashHolds(data, 32 * 256)) << std::hex << ic << std::dec << " " << size;
      // The first byte past the erased sectors. For 5000 bytes from page 32 that is 8192 + 2 *
      // 4096 = 16384; from there on the flash must still equal the copy taken before programming.
      const std::size_t end = 32 * 256 + (size + 4095) / 4096 * 4096;
      EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(end), before.end(),
                             sim->flash.begin() + static_cast<long>(end)))
          << std::hex << ic << std::dec << " " << size;
    }
  }
}

TEST_F(FlashTest, UnlockAndCloseFailuresOn0x239) {
  struct Case {
    int set, clear;
    int result;
    std::string out;
    bool erase = true;
  };
  // status_set forces status bits on and status_clear forces them off. Clearing 0x20 or 0x40 makes
  // an unlock look failed, while setting both makes the close look failed. The first three rows
  // stop in the erase with -3. The overflow bits let the erase pass and show up later, as -4. The
  // last row skips the erase: the SRAM write needs just level 0, so the missing level 1 is noticed
  // at program and verify.
  const Case cases[] = {
      {0, 0x20, -3, "Cannot enable level 0 flash control.\nFailed to erase(0, 1).\n"},
      {0, 0x40, -3, "Cannot enable level 1 flash control.\nFailed to erase(0, 1).\n"},
      {0x60, 0, -3, "Cannot disable flash controller.\nFailed to erase(0, 1).\n"},
      {0x02, 0, -4, "SRAM access overflow.\nFailed to writeSram, index: 0, writeSize: 100, startSector: 0, sectorCount: 1\n"},
      {0x04, 0, -4, "Program access overflow.\nFailed to program, index: 0, writeSize: 100, startSector: 0, sectorCount: 1\n"},
      {0, 0x40, -4, "Cannot enable level 1 flash control.\nFailed to program, index: 0, writeSize: 100, startSector: 0, sectorCount: 1\n",
       false},
  };
  for (const auto& c : cases) {
    use(0x239);
    sim->faults.status_set = c.set;
    sim->faults.status_clear = c.clear;
    const auto data = pattern(100);
    // A stream for each case lets the whole text be compared. It is attached after use(), because
    // dev is set up anew there.
    CapturedStreams fresh;
    dev->out = fresh.out();
    EXPECT_EQ(flash->program(data.data(), 100, 0, c.erase), c.result);
    EXPECT_EQ(fresh.out_text(), c.out);
  }
}

TEST_F(FlashTest, WaitDoneOn0x239GivesUpAfter8001ReadsASecondApartAndFailsItsStep) {
  use(0x239);
  sim->faults.engine_stuck = true;
  const auto start = clock.now();
  EXPECT_FALSE(flash->erase(0, 16));
  // The seconds pass on the simulated clock: 8001 status reads, each followed by a sleep of 1000
  // ms.
  EXPECT_EQ(clock.now() - start, std::chrono::seconds(8001));
  EXPECT_EQ(out(), "Timeout!\n");
  // The close follows the time-out all the same.
  EXPECT_EQ(script().back(), "r 6:40");
  // After the last sleep comes the close, not another look at the status.
  EXPECT_TRUE(containsRun(script(), {"sleep 1000", "w 6:37=DD", "r 6:39", "r 6:40"}));

  // A program whose erase or whose program-and-verify never reports done fails with -3 or -4.
  const auto data = pattern(100);
  use(0x239);
  sim->faults.engine_stuck = true;
  EXPECT_EQ(flash->program(data.data(), 100, 0, true), -3);
  EXPECT_THAT(out(), HasSubstr("Timeout!\nFailed to erase(0, 1).\n"));
  use(0x239);
  sim->faults.engine_stuck = true;
  CapturedStreams fresh;
  dev->out = fresh.out();
  // Without the erase the first wait is the one of program and verify, so the same fault now gives
  // -4 instead of -3.
  EXPECT_EQ(flash->program(data.data(), 100, 0, false), -4);
  EXPECT_EQ(fresh.out_text(),
            "Timeout!\nFailed to program, index: 0, writeSize: 100, startSector: 0, sectorCount: 1\n");
}

// A wait ready reads the status 1002 times, each a millisecond after its read-status command (itself
// polled a millisecond after it was sent); it is tried again until 10 seconds have passed: five waits
// of 2004 ms.
TEST_F(FlashTest, ABusyFlashFailsTheEraseAndThePageAfterAboutTenSeconds) {
  for (int ic : {0x255, 0x274}) {
    use(ic);
    sim->faults.flash_busy = true;
    const auto start = clock.now();
    EXPECT_FALSE(flash->erase(0, 16));
    const auto waited = clock.now() - start;
    // One wait takes 1002 * 2 = 2004 ms. Four make 8016 ms, still under the 10 seconds, so a fifth
    // is started and the total comes to 10020 ms.
    EXPECT_EQ(waited, std::chrono::milliseconds(5 * 1002 * 2)) << std::hex << ic;
    const auto s = script();
    EXPECT_EQ(std::count(s.begin(), s.end(), "r 4:28"), 5 * 1002) << std::hex << ic;
    const auto data = pattern(10);
    // The erase is left out so that the page's own wait is reached; with it the program would end
    // with -3.
    EXPECT_EQ(flash->program(data.data(), 10, 0, false), -4);
    EXPECT_THAT(out(), HasSubstr("Failed to program, index: 0, writeSize: 10, startWritePage: 0\n"));
  }
}

TEST_F(FlashTest, AVanishedNodeEndsTheProgramInsteadOfWaitingForever) {
  use(0x255);
  sim->faults.vanish_after = 20;
  const auto data = pattern(10);
  // The node goes within the erase: its first failed report ends the program.
  EXPECT_THROW(flash->program(data.data(), 10, 0, true), touch::NodeGone);
  // A count of one shows that nothing more, not even a retry or a clean-up write, was sent after
  // the first failed report.
  EXPECT_EQ(sim->vanished_calls(), 1);
}

// Each command of the serial engines is polled up to 12 times, a millisecond apart, and a write
// enable reads the status up to 12 times for its latch.
TEST_F(FlashTest, ACommandThatNeverFinishesIsPolledTwelveTimes) {
  for (int ic : {0x255, 0x274}) {
    use(ic);
    sim->faults.engine_stuck = true;
    flash->erase(0, 1);
    const auto s = script();
    const std::string poll = ic == 0x255 ? "r 4:44" : "r 4:86";
    long commands = 0;
    for (const auto& line : s) {
      // On 0x255 a command is a non-zero write to 4:44, as a zero is written there before each
      // one. On 0x274 that register takes the frame's mode, and the write of 1 to 4:86 starts the
      // command.
      commands += ic == 0x255 ? line.rfind("w 4:44=", 0) == 0 && line != "w 4:44=00" : line == "w 4:86=01";
    }
    // Without this the two counts below would also agree if no command had been sent at all, as 0
    // and 0.
    EXPECT_GT(commands, 0);
    EXPECT_EQ(std::count(s.begin(), s.end(), poll), 12 * commands) << std::hex << ic;
    // Each poll of a command, and each status read, a millisecond after what came before.
    EXPECT_EQ(std::count(s.begin(), s.end(), "sleep 1"), 12 * commands + std::count(s.begin(), s.end(), "r 4:28"));
  }
}

TEST_F(FlashTest, AWriteEnableThatNeverLatchesFailsThePage) {
  for (int ic : {0x255, 0x274}) {
    use(ic);
    sim->faults.no_write_enable = true;
    const auto data = pattern(10);
    EXPECT_FALSE(flash->erase(0, 1));
    // One status read for the ready flash, then 12 for the latch.
    const auto s = script();
    EXPECT_EQ(std::count(s.begin(), s.end(), "r 4:28"), 1 + 12) << std::hex << ic;
    // Skipping the erase brings the page's own write enable to the test. The page must fail before
    // its program command is sent, which the count of programs without a latch confirms.
    EXPECT_EQ(flash->program(data.data(), 10, 0, false), -4);
    EXPECT_EQ(sim->programs_without_latch, 0);
  }
}

TEST_F(FlashTest, SerialProgramStopsOnAFailedEraseAndNamesAFailedLastPage) {
  struct Case {
    int ic;
    int refusedWriteEnables;
    int badPage;
    int result;
    std::string out;
    std::vector<Range> programs;
  };
  const std::string badErase = "Failed to erase(0, 1).\n";
  const std::string badLastPage = "Failed to program, index: 256, writeSize: 44, startWritePage: 1\n";
  // One refused write enable hits the first sector erase, so the result is -3 and no page is
  // programmed. With page 1 bad, page 0 still goes through, and the message names index 256 with
  // the remaining 300 - 256 = 44 bytes. A badPage of -1 matches no page.
  const Case cases[] = {
      {0x255, 1, -1, -3, badErase, {}},
      {0x274, 1, -1, -3, badErase, {}},
      {0x255, 0, 1, -4, badLastPage, {Range{0, 256}}},
      {0x274, 0, 1, -4, badLastPage, {Range{0, 256}}},
  };
  for (const auto& c : cases) {
    use(c.ic);
    sim->faults.refused_write_enables = c.refusedWriteEnables;
    sim->faults.bad_page = c.badPage;
    const auto data = pattern(300);
    CapturedStreams fresh;
    dev->out = fresh.out();
    EXPECT_EQ(flash->program(data.data(), 300, 0, true), c.result) << std::hex << c.ic;
    EXPECT_EQ(fresh.out_text(), c.out) << std::hex << c.ic;
    EXPECT_EQ(sim->programs, c.programs) << std::hex << c.ic;
    EXPECT_EQ(sim->programs_without_latch, 0) << std::hex << c.ic;
  }
}

TEST_F(FlashTest, ReadFlashOf0x239LoadsTheSramAndReadsItBack) {
  use(0x239);
  sim->flash = pattern(sim->flash.size(), 4);
  std::vector<std::uint8_t> back;
  // With -1 the read runs to the end of the flash: pages 224 to 239, 16 in all. In the second read
  // 250 is cut to the 240 pages that exist, 61440 bytes.
  EXPECT_EQ(flash->readFlash(back, 224, -1), 16 * 256);
  EXPECT_TRUE(flashHolds(back, 224 * 256));
  EXPECT_EQ(flash->readFlash(back, 0, 250), 240 * 256);
  // The vector is used again, so the second read must replace the earlier bytes rather than add to
  // them for this comparison from byte 0 to hold.
  EXPECT_TRUE(flashHolds(back, 0));
}

}  // namespace
}  // namespace lumetra::testing
