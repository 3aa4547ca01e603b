// Generation A on its simulated controller.

#include <gtest/gtest.h>

#include <string>

#include "chip_test_support.h"
#include "container_builder.h"
#include "gen_a.h"
#include "sim_gen_a.h"

namespace panelsmith {
namespace {

using namespace panelsmith::testing;

class GenATest : public IdentifiedChipTest<SimGenA> {};

TEST_F(GenATest, SectorProgrammingHoldsTheFirstSectorBackToTheEnd) {
  const Bytes payload = pattern(10000);
  sim.erases.clear();
  ASSERT_EQ(ctx.ops.program_chunk(ctx, chunk(0x2000, payload), PROG_CHUNK), 1) << output();
  EXPECT_EQ(sim.erases, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{
                            {0x03, 0x3000}, {0x03, 0x4000}, {0x03, 0x2000}}));
  EXPECT_TRUE(flash_holds(0x2000, payload));
  EXPECT_TRUE(sim.protect);
  EXPECT_EQ(sim.current_mode(), 1);
  EXPECT_EQ(ctx.bus.phase, 3);
  EXPECT_NE(output().find("start 4k chunk program ...\n"), std::string::npos);
}

TEST_F(GenATest, ExactlyOneSectorIsOnePieceAndTheTemporaryEraseComesFirst) {
  const Bytes payload = pattern(4096, 9);
  sim.erases.clear();
  KzfChunk c = chunk(0x6000, payload);
  c.device_type = 0x10000;
  ASSERT_EQ(ksl_k5315_program_chunk(ctx, c, PROG_CHUNK | PROG_ERASE_TEMP), 1);
  EXPECT_EQ(sim.erases, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{0x03, 0x10000}, {0x03, 0x6000}}));
  EXPECT_TRUE(flash_holds(0x6000, payload));
}

TEST_F(GenATest, PagesEndOnPageBoundaries) {
  const Bytes payload = pattern(300);
  ksl_k5315_command(ctx, CMD_ENTER_PROGRAM, 0);
  ksl_k5315_command(ctx, CMD_UNLOCK, 0);
  sim.addresses.clear();
  const std::size_t before = output().size();
  ASSERT_EQ(ksl_k5315_write_flash(ctx, payload.data(), 0x10F0, 300), 1);
  EXPECT_EQ(sim.addresses, (std::vector<std::uint32_t>{0x10F0, 0x1100, 0x1200}));
  EXPECT_EQ(output().substr(before), "");
  EXPECT_TRUE(flash_holds(0x10F0, payload));

  // A page of 120 bytes goes out in two data reports, each followed by 100 µs.
  const std::size_t reports = sim.set_reports.size();
  transcript.clear();
  ASSERT_EQ(ksl_k5315_write_flash(ctx, payload.data(), 0x4000, 120), 1);
  EXPECT_EQ(sim.set_reports.size() - reports, 3u);  // the address, then 60 and 60 bytes
  std::vector<unsigned> waits_us;
  for (const touch::testing::Event& e : transcript) {
    if (e.kind == touch::testing::Event::Kind::kSleepUs) waits_us.push_back(e.us);
  }
  EXPECT_EQ(waits_us, (std::vector<unsigned>{100, 100}));

  EXPECT_EQ(ksl_k5315_write_flash(ctx, payload.data(), 0x3000, 258), 0);  // not a multiple of 4
  EXPECT_NE(output().find("base addr: 0x3000\n"), std::string::npos);
  EXPECT_EQ(sim.addresses.back(), 0x3000u);  // the first page went out, the last did not
}

TEST_F(GenATest, WaitsFollowTheProtocolVersion) {
  transcript.clear();
  ctx.sysinfo.gen_a.protocol_version = 0x01000005;
  ksl_k5315_command(ctx, CMD_ERASE_4K, 0x3000);
  ASSERT_EQ(transcript.size(), 2u);  // the report, the sleep, no status read
  EXPECT_EQ(transcript[1].kind, touch::testing::Event::Kind::kSleep);
  EXPECT_EQ(transcript[1].ms, 500u);
  // Each erase waits its own timeout.
  const std::pair<int, unsigned> erase_waits[] = {
      {CMD_ERASE_4K, 500}, {CMD_ERASE_32K, 2500}, {CMD_ERASE_64K, 3000}, {CMD_CHIP_ERASE, 7500}};
  for (const auto& [number, ms] : erase_waits) {
    transcript.clear();
    ksl_k5315_command(ctx, number, 0x20000);
    EXPECT_EQ(sleeps(), std::vector<unsigned>{ms}) << number;
  }

  // A checksum waits 4 ms for each KiB begun.
  const std::pair<std::uint32_t, unsigned> checksum_waits[] = {{1000, 4}, {1024, 4}, {1025, 8}};
  for (const auto& [length, ms] : checksum_waits) {
    transcript.clear();
    std::uint32_t sum = 0;
    ASSERT_EQ(ksl_k5315_flash_checksum(ctx, &sum, 0x2000, length, 0), 1);
    EXPECT_EQ(sleeps(), std::vector<unsigned>{ms}) << length;
  }

  // Polled, a wait of less than 100 ms polls every 5 ms, a longer one every 10 ms: a checksum of
  // 24 KiB waits at most 96 ms, one of 25 KiB 100 ms.
  ctx.sysinfo.gen_a.protocol_version = 0x01000006;
  ksl_k5315_command(ctx, CMD_ENTER_PROGRAM, 0);  // the controller sums only in its program mode
  sim.checksum_ms_per_kib = 1;
  const std::pair<std::uint32_t, unsigned> checksum_polls[] = {{24 * 1024, 5}, {25 * 1024, 10}};
  for (const auto& [length, ms] : checksum_polls) {
    transcript.clear();
    std::uint32_t sum = 0;
    ASSERT_EQ(ksl_k5315_flash_checksum(ctx, &sum, 0x2000, length, 0), 1);
    ASSERT_FALSE(sleeps().empty());
    EXPECT_EQ(sleeps()[0], ms) << length;
  }

  // A wait that ends more than 50 ms past its timeout reports its time: a checksum of 5 KiB waits
  // at most 20 ms, one of 1 KiB 4 ms.
  struct LateEnd {
    std::uint32_t length;
    unsigned busy_per_kib;
    const char* line;
  };
  const LateEnd late_ends[] = {{5 * 1024, 14, ""}, {1000, 53, "ksl_k5315_i2c_delay: timeout 55 occured!\n"}};
  for (const LateEnd& e : late_ends) {
    sim.checksum_ms_per_kib = e.busy_per_kib;
    const std::size_t before = output().size();
    std::uint32_t sum = 0;
    ASSERT_EQ(ksl_k5315_flash_checksum(ctx, &sum, 0x2000, e.length, 0), 1);
    EXPECT_EQ(output().substr(before), e.line) << e.length;
  }

  // The status read goes to 0x2C whatever the controller's address.
  ctx.bus.i2c_addr = 0x3C;
  attach(sim, 0x3C);
  transcript.clear();
  ctx.sysinfo.gen_a.protocol_version = 0x01000006;
  sim.erase_ms = 10;
  ksl_k5315_command(ctx, CMD_ERASE_4K, 0x3000);
  // A 10 ms sleep, then the 3-byte status read from 0x2C says the command ended.
  ASSERT_EQ(transcript.size(), 3u);
  EXPECT_EQ(transcript[0].addr, 0x3C);
  EXPECT_EQ(transcript[1].ms, 10u);
  EXPECT_EQ(transcript[2].kind, touch::testing::Event::Kind::kI2cRead);
  EXPECT_EQ(transcript[2].addr, 0x2C);
  EXPECT_EQ(transcript[2].bytes.size(), 3u);
}

// Flash reads go in pieces of at most 60 bytes, 1 ms apart.
TEST_F(GenATest, FlashReadsInPieces) {
  ksl_k5315_command(ctx, CMD_ENTER_PROGRAM, 0);
  sim.addresses.clear();
  transcript.clear();
  std::uint8_t out[124] = {};
  ASSERT_EQ(ksl_k5315_read_flash(ctx, out, 0x90, sizeof out), 1);
  EXPECT_EQ(sleeps(), (std::vector<unsigned>{1, 1}));
  EXPECT_TRUE(std::equal(out, out + sizeof out, sim.flash.begin() + 0x90));
  EXPECT_EQ(sim.set_reports.back(), (Bytes{0x06, 0x63, 4, 0}));  // the last piece's count
}

TEST_F(GenATest, ReplyWithABadSumIsRefused) {
  layer.verbose = true;
  sim.bad_sums = 1;
  std::uint8_t data[32];
  EXPECT_EQ(ksl_k5315_exec_read(ctx, 0x73, data, sizeof data, 0), 0);
  EXPECT_NE(output().find("ksl_k5315_dev_exec_get_report_read: wrong chksum\n"), std::string::npos);
  sim.wrong_reply_ids = 1;
  EXPECT_EQ(ksl_k5315_exec_read(ctx, 0x73, data, sizeof data, 0), 0);
  EXPECT_NE(output().find("ksl_k5315_dev_exec_get_report_read: wrong rpt_id\n"), std::string::npos);
  EXPECT_EQ(ksl_k5315_exec_read(ctx, 0x73, data, sizeof data, 0), 1);
  // The command report is 4 bytes: id, command, 16-bit value.
  EXPECT_EQ(sim.set_reports.back(), (Bytes{0x06, 0x73, 0x00, 0x00}));
  EXPECT_NE(ksl_k5315_send_cmd(ctx, 0x73, 0xA55A), 0);
  EXPECT_EQ(sim.set_reports.back(), (Bytes{0x06, 0x73, 0x5A, 0xA5}));
}

TEST_F(GenATest, FailingLockFailsTheChunk) {
  sim.refuse_protect = true;
  const Bytes payload = pattern(4096);
  for (const std::uint32_t flags : {0u, OPT_BLOCK}) {
    options.option_flags = flags;
    EXPECT_EQ(ksl_k5315_program_chunk(ctx, chunk(0x2000, payload), PROG_CHUNK), 0) << flags;
    EXPECT_TRUE(flash_holds(0x2000, payload)) << flags;
  }
}

TEST_F(GenATest, ThreeFailedTriesFailTheChunkAndLockTheFlash) {
  sim.wrong_checksums = 3;
  const Bytes payload = pattern(4096);
  EXPECT_EQ(ksl_k5315_program_chunk(ctx, chunk(0x2000, payload), PROG_CHUNK), 0);
  const std::string text = output();
  EXPECT_NE(text.find("checksum failed (3): "), std::string::npos);
  EXPECT_NE(text.find("***** retry failed *****\n"), std::string::npos);
  EXPECT_NE(text.find("stop 4k chunk program : fail \n"), std::string::npos);
  EXPECT_TRUE(sim.protect);
}

TEST_F(GenATest, TwoFailedTriesStillSucceed) {
  sim.wrong_checksums = 2;
  const Bytes payload = pattern(4096);
  EXPECT_EQ(ksl_k5315_program_chunk(ctx, chunk(0x2000, payload), PROG_CHUNK), 1);
  EXPECT_TRUE(flash_holds(0x2000, payload));
}

TEST_F(GenATest, BlockEraseTakesTheLargestFittingErase) {
  ksl_k5315_command(ctx, CMD_ENTER_PROGRAM, 0);
  ksl_k5315_command(ctx, CMD_UNLOCK, 0);
  sim.erases.clear();
  ASSERT_EQ(ksl_k5315_erase_range(ctx, 0x10000, 0x19000), 1);
  EXPECT_EQ(sim.erases, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{
                            {0x05, 0x10000}, {0x04, 0x20000}, {0x03, 0x28000}}));
  // Exactly a block of 64 KiB, exactly 32 KiB.
  sim.erases.clear();
  ASSERT_EQ(ksl_k5315_erase_range(ctx, 0x10000, 0x10000), 1);
  ASSERT_EQ(ksl_k5315_erase_range(ctx, 0x30000, 0x8000), 1);
  EXPECT_EQ(sim.erases, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{0x05, 0x10000}, {0x04, 0x30000}}));
  sim.erases.clear();
  ASSERT_EQ(ksl_k5315_erase_range(ctx, 0, 0x80000), 1);
  EXPECT_EQ(sim.erases, (std::vector<std::pair<std::uint8_t, std::uint32_t>>{{0x06, 0}}));
  EXPECT_EQ(ksl_k5315_erase_range(ctx, 0x10800, 0x1000), 0);
}

TEST_F(GenATest, BlockProgramming) {
  options.option_flags |= OPT_BLOCK;
  const Bytes payload = pattern(0x9000, 5);
  ASSERT_EQ(ctx.ops.program_chunk(ctx, chunk(0x20000, payload), PROG_CHUNK), 1) << output();
  EXPECT_TRUE(flash_holds(0x20000, payload));
  EXPECT_TRUE(sim.protect);

  sim.wrong_checksums = 1;
  EXPECT_EQ(ctx.ops.program_chunk(ctx, chunk(0x20000, payload), PROG_CHUNK), 0);
  EXPECT_NE(output().find("Checksum mismatch!!! Original=0x"), std::string::npos);
  EXPECT_NE(output().find("Checksum failed\n"), std::string::npos);
}

TEST_F(ChipTest, AddressTableReadFailingPartWayFailsTheIdentification) {
  SimGenA sim;
  sim.failing_read_at = 0x90;
  EXPECT_EQ(identify(sim), 0);
  EXPECT_NE(output().find("can't get flash: 0x90\nCan't get address table!\n"), std::string::npos) << output();
  EXPECT_EQ(sim.current_mode(), 1);
}

}  // namespace
}  // namespace panelsmith
