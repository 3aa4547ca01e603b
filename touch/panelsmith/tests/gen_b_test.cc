// Generation B on its simulated controller.

#include <gtest/gtest.h>

#include <string>

#include "chip_constants.h"
#include "chip_test_support.h"
#include "container_builder.h"
#include "gen_bc.h"
#include "sim_gen_b.h"

namespace panelsmith {
namespace {

using namespace panelsmith::testing;

// Drives the generation B code through its command entry point and the chip's operation table,
// then compares what reached the simulated controller: protection words, erases, reports, register
// writes and flash contents. The controller is already identified when a test body starts, so
// ctx.sysinfo and ctx.ops are filled, and some tests overwrite dev_flags by hand to take another
// model's path. Several tests clear a recording before they act, because the lists are compared
// whole. Programming runs as unlock, erase, write, checksum and lock, and the tests check that a
// failure after the unlock still ends with the flash locked.
class GenBTest : public IdentifiedChipTest<SimGenB> {};

TEST_F(GenBTest, IdentificationTakesTheParameters) {
  EXPECT_EQ(ctx.sysinfo.dev_flags, DEV_GEN_B_5332);
  EXPECT_EQ(ctx.sysinfo.phy_x, 0x80);
  EXPECT_EQ(ctx.sysinfo.phy_y, 0x40);
  EXPECT_EQ(ctx.sysinfo.param_extra[3], 7);
  EXPECT_STREQ(ctx.sysinfo.gen_b.platform_id.data(), "PLAT5332");
  EXPECT_STREQ(ctx.sysinfo.gen_b.program_fourcc.data(), "KQTF");
  EXPECT_EQ(ctx.sysinfo.gen_b.firmware_revision_ext, 0x05);
}

TEST_F(GenBTest, UnlockRangesPickTheirProtectionWord) {
  struct Case {
    // The upper 16 bits give the start and the lower 16 bits the length, both in units of 256
    // bytes. 0x05000100 is 0x50000 + 0x10000 = 0x60000, which takes the third word.
    std::uint32_t parameter;
    int result;
    std::uint16_t word;
  };
  // The range's end picks the word, and an end on a limit still belongs to the lower word: 0x20000
  // gives kW1 and 0x20100 gives kW2. From address 0 the range may reach 0x80000, but 0x80100 is
  // refused. A start of 0x7F000 is refused even where the end, 0x7F100, lies below 0x80000.
  const Case cases[] = {
      {0x00000000, 1, chip::kW1},          {0x01000100, 1, chip::kW1},  // 0x10000 + 0x10000 = 0x20000
      {0x01000101, 1, chip::kW2},          {0x03000100, 1, chip::kW2},
      {0x05000100, 1, chip::kW3},          {0x07000070, 1, chip::kW4},
      {0x000007F1, 1, chip::kW5},          {0x00000800, 1, chip::kW5},
      {0x00000801, 0, 0},                  {0x07F00001, 0, 0},
      {0x02000000, 1, chip::kW2},          {0x07F00000, 0, 0},  // empty ranges at 0x20000, 0x7F000
  };
  for (const Case& c : cases) {
    sim.protections.clear();
    EXPECT_EQ(ksl_k5330_command(ctx, CMD_UNLOCK, c.parameter) != 0, c.result == 1) << std::hex << c.parameter;
    if (c.result) {
      EXPECT_EQ(sim.protections, std::vector<std::uint16_t>{c.word}) << std::hex << c.parameter;
      // The word and its complement, in a 10-byte report.
      const auto byte = [](unsigned v) { return static_cast<std::uint8_t>(v); };
      // Both 16-bit values go out low byte first. The word is promoted to int before the
      // complement is taken, so byte() also cuts off the set upper bits.
      const Bytes request = {0x06, 0xD4, byte(c.word), byte(c.word >> 8), byte(~c.word), byte(~c.word >> 8), 0, 0, 0, 0};
      EXPECT_EQ(sim.set_reports.back(), request) << std::hex << c.parameter;
    } else {
      EXPECT_TRUE(sim.protections.empty());
    }
  }
}

TEST_F(GenBTest, SectorProgrammingWritesThePayload) {
  const Bytes payload = pattern(6000, 3);
  sim.erases.clear();
  ASSERT_EQ(ctx.ops.program_chunk(ctx, chunk(0x10000, payload), PROG_CHUNK), 1) << output();
  // 6000 bytes need two 4 KiB sectors, 4096 bytes in sector 0x10 and 1904 in sector 0x11. The list
  // is in order of time: the upper sector is erased first.
  EXPECT_EQ(sim.erases, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x11, 1}, {0x10, 1}}));
  EXPECT_TRUE(flash_holds(0x10000, payload));
  EXPECT_EQ(sim.protection, chip::kLockAll);
  EXPECT_EQ(sim.current_mode(), chip::kUnlockMode);  // the update's restart switches back
}

TEST_F(GenBTest, ThreeFailedTriesFailTheChunkAndLockTheFlash) {
  // Spoils as many checksums as the chunk has tries. With one fewer the last try could still
  // succeed.
  sim.wrong_checksums = 3;
  EXPECT_EQ(ctx.ops.program_chunk(ctx, chunk(0x10000, pattern(4096)), PROG_CHUNK), 0);
  EXPECT_NE(output().find("checksum failed (3): "), std::string::npos) << output();
  EXPECT_NE(output().find("***** retry failed *****\nstop 4k chunk program : fail \n"), std::string::npos);
  ASSERT_FALSE(sim.protections.empty());
  EXPECT_EQ(sim.protections.back(), chip::kLockAll);
  // Each try erases the sector again before it writes, so one 4096-byte sector is erased three
  // times.
  EXPECT_EQ(sim.erases.size(), 3u);
}

TEST_F(GenBTest, SectorProgrammingOpensTheChunksRange) {
  // 0x1F000 and 4096 bytes end at 0x20000: still the first word.
  ASSERT_EQ(ctx.ops.program_chunk(ctx, chunk(0x1F000, pattern(4096)), PROG_CHUNK), 1) << output();
  // The whole list is compared, so the range is opened once and closed once, with no other word in
  // between.
  EXPECT_EQ(sim.protections, (std::vector<std::uint16_t>{chip::kW1, chip::kLockAll}));
}

TEST_F(GenBTest, ChunkAt0x7F000FailsBeforeAnyErase) {
  sim.erases.clear();
  // The start is the one that the unlock ranges refuse, so the chunk fails while the old flash
  // contents are still untouched.
  EXPECT_EQ(ctx.ops.program_chunk(ctx, chunk(0x7F000, pattern(256)), PROG_CHUNK), 0);
  EXPECT_TRUE(sim.erases.empty());
}

TEST_F(GenBTest, ChunkAt0x5D000ErasesSectorZeroOnlyOnA5332) {
  const Bytes payload = pattern(512);
  sim.erases.clear();
  ASSERT_EQ(ctx.ops.program_chunk(ctx, chunk(0x5D000, payload), PROG_CHUNK), 1);
  // Calling front() on an empty vector is undefined, so the test must stop here if nothing was
  // erased.
  ASSERT_FALSE(sim.erases.empty());
  EXPECT_EQ(sim.erases.front(), (std::pair<std::uint8_t, std::uint8_t>{0, 1}));
  EXPECT_NE(output().find("Erase Sector 0x0000 \n"), std::string::npos);

  // Changing the flag alone turns the same simulated controller into the other model for the code
  // under test. The same chunk then erases its own sector, 0x5D, and nothing else.
  ctx.sysinfo.dev_flags = DEV_GEN_B_5330;
  sim.erases.clear();
  ASSERT_EQ(ctx.ops.program_chunk(ctx, chunk(0x5D000, payload), PROG_CHUNK), 1);
  EXPECT_EQ(sim.erases, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{0x5D, 1}}));
  EXPECT_TRUE(flash_holds(0x5D000, payload));
}

TEST_F(GenBTest, AllFFSegmentsAreSkipped) {
  layer.verbose = true;
  // write_flash is called directly here, without program_chunk around it, so the test switches the
  // mode and opens the range itself.
  ASSERT_EQ(ksl_k5330_set_mode(ctx, chip::kUnlockMode), 1);
  ASSERT_NE(ksl_k5330_command(ctx, CMD_UNLOCK, 0), 0);
  Bytes page(256, 0xFF);
  // Index 250 lies in the last 12 bytes of the page, 244 to 255. The 244 bytes before them are all
  // 0xFF, the value of erased flash, and need no transfer.
  page[250] = 0x12;
  sim.segments = 0;
  ASSERT_EQ(ksl_k5330_write_flash(ctx, page.data(), 0x1000, 256), 1);
  EXPECT_EQ(sim.segments, 1);  // the 12-byte remainder only
  EXPECT_EQ(sim.flash[0x1000 + 250], 0x12);
  EXPECT_NE(output().find("base addr: 0x1000\nAlready ff, no need to set: 0x1000\n"), std::string::npos);
  // A short page on a 4 KiB boundary has its line once; generation B does not report how long the
  // erase kept the controller busy.
  const std::size_t before = output().size();
  ASSERT_EQ(ksl_k5330_write_flash(ctx, page.data() + 244, 0x2000, 12), 1);
  ASSERT_EQ(ksl_k5330_command(ctx, CMD_ERASE_4K, 0x3000), 1);
  EXPECT_EQ(output().substr(before), "base addr: 0x2000\n");
  // A write that starts at 0x1002 is refused, although its four bytes are all 0xFF and would need
  // no transfer.
  EXPECT_EQ(ksl_k5330_write_flash(ctx, page.data(), 0x1002, 4), 0);
}

TEST_F(GenBTest, BlockProgrammingAndItsChecksum) {
  options.option_flags |= OPT_BLOCK;
  const Bytes payload = pattern(0x3000, 1);
  ASSERT_EQ(ctx.ops.program_chunk(ctx, chunk(0x8000, payload), PROG_CHUNK), 1) << output();
  EXPECT_TRUE(flash_holds(0x8000, payload));
  // One wrong checksum is enough to fail a block chunk, whereas sector programming has three
  // tries. The flash must still end up locked.
  sim.wrong_checksums = 1;
  EXPECT_EQ(ctx.ops.program_chunk(ctx, chunk(0x8000, payload), PROG_CHUNK), 0);
  EXPECT_NE(output().find("checksum failed : "), std::string::npos);
  EXPECT_EQ(sim.protection, chip::kLockAll);
}

TEST_F(GenBTest, ModeChangeTimesOut) {
  sim.stuck_mode = true;
  // Time is read from the test's clock, so the wait can be compared exactly instead of within a
  // tolerance.
  const auto start = clock.now();
  EXPECT_EQ(ksl_k5330_command(ctx, CMD_ENTER_PROGRAM, 0), 0);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count(), 100);
  sim.stuck_mode = false;
  EXPECT_NE(ksl_k5330_command(ctx, CMD_ENTER_PROGRAM, 0), 0);
  EXPECT_EQ(sim.current_mode(), chip::kProgramMode);
  // Guards the index below: size() is unsigned, and subtracting 2 from a smaller count would wrap
  // around.
  ASSERT_GE(sim.set_reports.size(), 2u);
  // The order matters: the report that carries the mode goes first, and the 0xC9 report follows it
  // as the last one sent.
  EXPECT_EQ(sim.set_reports[sim.set_reports.size() - 2], (Bytes{0x06, 0xCA, chip::kProgramMode, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(sim.set_reports.back(), (Bytes{0x06, 0xC9, 0x04, 0x01, 0, 0, 0, 0, 0, 0}));
}

TEST_F(GenBTest, BusyWaitTimesOut) {
  // The erase lasts far longer than the wait, so the command has to give up by itself and return
  // 0.
  sim.erase_ms = 1000000;
  // Drops the sleeps recorded during identification, which would otherwise be counted among the
  // polls.
  transcript.clear();
  EXPECT_EQ(ksl_k5330_command(ctx, CMD_ERASE_4K, 0x3000), 0);
  // 5000 ms in polls 5 ms apart.
  EXPECT_EQ(sleeps(), std::vector<unsigned>(1000, 5));
  EXPECT_NE(output().find("ksl_k5330_dev_wait_cmd_end: timeout occured (0)!\n"
                          "ksl_k5330_dev_flash_erase: addr: 3000, size: 1000\n"),
            std::string::npos);
}

TEST_F(GenBTest, ResetWritesTheModelsRegisterThenRestarts) {
  // The controller takes a second to restart; the update waits two.
  EXPECT_NE(ksl_k5330_command(ctx, CMD_RESET, 0), 0);
  // The register address and value depend on dev_flags: 27 to 0x90801408 for a 5332, 40 to
  // 0x00801408 for a 5330.
  EXPECT_EQ(sim.register_writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x90801408, 27}}));
  EXPECT_EQ(sim.restarts, 1);
  clock.sleep_ms(2000);
  ctx.sysinfo.dev_flags = DEV_GEN_B_5330;
  EXPECT_NE(ksl_k5330_command(ctx, CMD_RESET, 0), 0);
  clock.sleep_ms(2000);
  ctx.sysinfo.dev_flags = DEV_UNKNOWN;
  EXPECT_NE(ksl_k5330_command(ctx, CMD_RESET, 0), 0);
  // The list has grown over three resets but holds two writes: an unknown model gets no register
  // write and is still restarted.
  EXPECT_EQ(sim.register_writes,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x90801408, 27}, {0x00801408, 40}}));
  EXPECT_EQ(sim.restarts, 3);
  EXPECT_EQ(ksl_k5330_command(ctx, CMD_CHIP_ERASE, 0), 0);
  EXPECT_NE(output().find("FLASH_ERASEALL: not implemented!"), std::string::npos);
}

}  // namespace
}  // namespace panelsmith
