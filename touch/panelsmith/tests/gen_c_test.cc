// Generation C on its simulated controller.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "chip_constants.h"
#include "chip_test_support.h"
#include "container_builder.h"
#include "gen_c.h"
#include "sim_gen_c.h"

namespace panelsmith {
namespace {

using namespace panelsmith::testing;

// Checks the generation C code from identification to erase, write and checksum against a
// simulated controller. Unlike a fixture that identifies up front, this one leaves the call to
// identify() to each test, so that the ROM signature or the parameter sections can be changed
// first. Identification fills ctx.sysinfo and ctx.ops, and the later commands depend on both.
// Tests that compare several controllers build local ones and identify them in turn through the
// same ctx, so each call replaces the earlier result while the captured output keeps growing.
class GenCTest : public ChipTest {
 protected:
  SimGenC sim;
};

TEST_F(GenCTest, IdentifiesAndSumsThePrimarySection) {
  options.option_flags = OPT_INFO;
  ASSERT_EQ(identify(sim), 1) << output();
  EXPECT_EQ(ctx.sysinfo.dev_flags, DEV_GEN_C);
  // The stored checksum covers the whole primary section, header included, and starts from seed 0.
  EXPECT_EQ(ctx.sysinfo.xml_id1, kzf_signature(0, sim.primary.data(), sim.primary.size()));
  EXPECT_EQ(output(), "It is KQT5350 !\nKQT5350_VerA\n");
  EXPECT_EQ(ctx.sysinfo.gen_c.firmware_revision_ext, 0x07);
  // This generation offers no chunk programming, so a caller must test the pointer before using
  // it. Range erase is present.
  EXPECT_EQ(ctx.ops.program_chunk, nullptr);
  EXPECT_NE(ctx.ops.erase_range, nullptr);
  // The section carries its own checksum words, so it is verified on this side and the controller
  // is not asked.
  EXPECT_EQ(sim.section_checksums, 0);
}

TEST_F(GenCTest, SecondRomSignature) {
  options.option_flags = OPT_INFO;
  // The signature has to be in place before identify() reads it. It changes the version line
  // alone, from VerA to VerB.
  sim.set_rom({0xe2, 0x82, 0xeb, 0x48, 0x34, 0xdb, 0xdb, 0x7b});
  ASSERT_EQ(identify(sim), 1) << output();
  EXPECT_EQ(output(), "It is KQT5350 !\nKQT5350_VerB\n");
}

TEST_F(GenCTest, IspLoaderIdentifiesWithoutModeChanges) {
  sim.set_fourcc("ISP ");
  ASSERT_EQ(identify(sim), 1);
  EXPECT_EQ(ctx.sysinfo.dev_flags, DEV_GEN_C | DEV_ISP);
  EXPECT_NE(output().find("It is ISP mode!\n"), std::string::npos);
  // Remembers how many reports identification sent. The unlock must then report success without
  // adding one, since a controller in ISP mode gets no mode change.
  const std::size_t sent = sim.set_reports.size();
  EXPECT_EQ(ksl_k5350_command(ctx, CMD_UNLOCK, 0), 1);
  EXPECT_EQ(sim.set_reports.size(), sent);
}

TEST_F(GenCTest, UnknownRomSignatureFailsTheGenerationStep) {
  sim.set_rom({1, 2, 3, 4, 5, 6, 7, 8});
  // Without a known signature identification stops with 0 instead of falling back to one of the
  // two versions.
  EXPECT_EQ(identify(sim), 0);
  EXPECT_NE(output().find("can't get platform identify!\n"), std::string::npos);
}

TEST_F(GenCTest, SectionWithZeroChecksumWordsIsCheckedByTheController) {
  // The second argument leaves both checksum words zero, so there is nothing to compare with on
  // this side and one checksum request goes to the controller.
  sim.primary = parameter_section(SimGenC::pattern_bytes(40), true);
  ASSERT_EQ(identify(sim), 1) << output();
  EXPECT_EQ(sim.section_checksums, 1);
  EXPECT_EQ(ctx.sysinfo.xml_id1, kzf_signature(0, sim.primary.data(), sim.primary.size()));
  // The options do not ask for information here, so a good section leaves no output at all.
  EXPECT_EQ(output(), "");
  EXPECT_EQ(std::count(sim.set_reports.begin(), sim.set_reports.end(), Bytes{0x06, 0xC7, 0x02, 0, 0, 0, 0, 0, 0, 0}),
            1);

  // A section of its header alone, with checksum words, is checked here.
  SimGenC header_only;
  header_only.primary = parameter_section({});
  ASSERT_EQ(identify(header_only), 1) << output();
  EXPECT_EQ(header_only.section_checksums, 0);
  EXPECT_EQ(output(), "");
}

TEST_F(GenCTest, BlockDataComesIn63ByteReports) {
  // The sizes stand on both sides of a report boundary: 126 bytes are exactly 2 × 63, and one byte
  // more needs a third report.
  const std::pair<std::size_t, long> cases[] = {{126, 2}, {127, 3}};
  for (const auto& [size, reports] : cases) {
    SimGenC device;
    // The section adds a 16-byte header to its payload, so 16 is taken off to reach the total size
    // wanted.
    device.primary = parameter_section(SimGenC::pattern_bytes(size - 16));
    // Each size must count its own requests only.
    transcript.clear();
    ASSERT_EQ(identify(device), 1) << output();
    // A read request for report 0x0B, whose number is in the low half of 0x3B. One such message is
    // sent for each block data report, so counting them counts the reports.
    const Bytes block_data_request = {0x22, 0x00, 0x3B, 0x02, 0x23, 0x00};
    EXPECT_EQ(std::count_if(transcript.begin(), transcript.end(),
                            [&](const touch::testing::Event& e) { return e.bytes == block_data_request; }),
              reports)
        << size;
  }
}

TEST_F(GenCTest, ExtendedSectionOfSizeZeroKeepsThePrimaryChecksum) {
  // The controller announces an extended section but its contents stay empty, so the primary
  // checksum must remain as it is.
  sim.has_extended = true;
  ASSERT_EQ(identify(sim), 1);
  EXPECT_EQ(ctx.sysinfo.xml_id1, kzf_signature(0, sim.primary.data(), sim.primary.size()));

  SimGenC with_extended;
  with_extended.has_extended = true;
  with_extended.extended = parameter_section(SimGenC::pattern_bytes(30));
  ASSERT_EQ(identify(with_extended), 1);
  // The two checksums are chained: the primary result becomes the seed for the extended section,
  // so the order of the sections affects the value.
  const std::uint16_t primary = kzf_signature(0, with_extended.primary.data(), with_extended.primary.size());
  EXPECT_EQ(ctx.sysinfo.xml_id1,
            kzf_signature(primary, with_extended.extended.data(), with_extended.extended.size()));

  // A size of 0xFFFFFF means no section.
  SimGenC no_size;
  no_size.has_extended = true;
  no_size.extended = parameter_section(SimGenC::pattern_bytes(30));
  no_size.extended_size = 0xFFFFFF;
  ASSERT_EQ(identify(no_size), 1);
  EXPECT_EQ(ctx.sysinfo.xml_id1, kzf_signature(0, no_size.primary.data(), no_size.primary.size()));
}

TEST_F(GenCTest, BrokenSectionsAreReportedNeverReadPast) {
  struct Case {
    const char* name;
    Bytes section;
    const char* lines;
  };
  Bytes bad_header = parameter_section(SimGenC::pattern_bytes(20));
  // Bytes 4 to 15 are covered by the header checksum. Flipping a bit at 8 breaks that checksum and
  // leaves the payload intact.
  bad_header[8] ^= 1;
  Bytes bad_payload = parameter_section(SimGenC::pattern_bytes(20));
  // The payload starts at 16, so byte 20 is its fifth byte and the header stays valid.
  bad_payload[20] ^= 1;
  Bytes long_length = parameter_section(SimGenC::pattern_bytes(20));
  // Byte 4 is the low byte of the payload length. It now claims 21 bytes where 20 exist, but the
  // old header checksum no longer fits, so the header is rejected before the length matters.
  long_length[4] = 21;
  // A length beyond the data under a header checksum that fits it.
  Bytes past_the_data = long_length;
  // The header checksum is computed over the 12 bytes from offset 4 and stored low byte first at
  // offsets 2 and 3. With it corrected, the length check itself has to catch the missing byte.
  const std::uint16_t header = kzf_signature(0, past_the_data.data() + 4, 12);
  past_the_data[2] = static_cast<std::uint8_t>(header);
  past_the_data[3] = static_cast<std::uint8_t>(header >> 8);
  // A payload checksum word of 0 beside a header checksum: still checked here.
  Bytes payload_word_zero = parameter_section(SimGenC::pattern_bytes(20));
  // Only the payload word is cleared. The controller is asked when both words are zero, so this
  // section fails here with a payload error.
  payload_word_zero[0] = payload_word_zero[1] = 0;
  Bytes header_only_broken = parameter_section({});
  header_only_broken[8] ^= 1;
  const Case cases[] = {
      {"shorter than its header", Bytes(10, 0x44), "Invalid section length. \nInvalid primary parameter section.\n"},
      {"header", bad_header,
       "Primary parameter section header checksum failed.\nInvalid section header. \n"
       "Invalid primary parameter section.\n"},
      {"payload", bad_payload, "Payload checksum error.\nInvalid primary parameter section.\n"},
      {"length", long_length,
       "Primary parameter section header checksum failed.\nInvalid section header. \n"
       "Invalid primary parameter section.\n"},
      {"length past the data", past_the_data, "Invalid section length. \nInvalid primary parameter section.\n"},
      {"payload word 0", payload_word_zero, "Payload checksum error.\nInvalid primary parameter section.\n"},
      {"header only", header_only_broken,
       "Primary parameter section header checksum failed.\nInvalid section header. \n"
       "Invalid primary parameter section.\n"},
  };
  for (const Case& c : cases) {
    SimGenC device;
    device.primary = c.section;
    // Output accumulates over the cases, so only the text after this point belongs to the current
    // one.
    const std::size_t before = output().size();
    // A broken section is reported but does not fail identification, and the checksum is still
    // taken over the bytes as they were read.
    ASSERT_EQ(identify(device), 1) << c.name;
    EXPECT_EQ(output().substr(before), c.lines) << c.name;
    EXPECT_EQ(ctx.sysinfo.xml_id1, kzf_signature(0, c.section.data(), c.section.size())) << c.name;
  }
}

TEST_F(GenCTest, UnprotectRanges) {
  ASSERT_EQ(identify(sim), 1);
  struct Case {
    std::uint32_t parameter;
    bool ok;
    std::uint16_t word;
  };
  // As in generation B, the start is in the upper half and the length in the lower, in units of
  // 256 bytes: 0x02000100 ends at 0x30000 and takes kW2. The end limit is tighter, though: 0x7F000
  // is accepted and 0x80000 is refused.
  const Case cases[] = {{0x00000001, true, chip::kW1}, {0x07F00000, false, 0}, {0x02000100, true, chip::kW2},
                        {0x000007F0, true, chip::kW5}, {0x00000800, false, 0}};
  for (const Case& c : cases) {
    sim.protections.clear();
    EXPECT_EQ(ksl_k5350_command(ctx, CMD_UNPROTECT, c.parameter) != 0, c.ok) << std::hex << c.parameter;
    if (c.ok) {
      EXPECT_EQ(sim.protections, std::vector<std::uint16_t>{c.word}) << std::hex << c.parameter;
    }
  }
}

TEST_F(GenCTest, EraseCoversEverySectorItsRangeTouches) {
  ASSERT_EQ(identify(sim), 1);
  struct Case {
    std::uint32_t address;
    std::uint32_t length;
    std::pair<std::uint8_t, std::uint8_t> request;  // first sector, count
  };
  // The count runs from the sector of the first byte to the sector of the last, in 4 KiB sectors.
  // 0x3800 + 0x1000 ends with byte 0x47FF, so sectors 3 and 4 are erased. One byte at 0x3FFF stays
  // in sector 3, while two bytes reach 0x4000 and sector 4.
  const Case cases[] = {
      {0x3000, 0x1000, {3, 1}}, {0x3800, 0x1000, {3, 2}}, {0x3FFF, 1, {3, 1}},
      {0x3FFF, 2, {3, 2}},      {0x10000, 0x20000, {0x10, 0x20}},
  };
  for (const Case& c : cases) {
    sim.erases.clear();
    EXPECT_EQ(ksl_k5350_erase_range(ctx, c.address, c.length), 1) << std::hex << c.address;
    EXPECT_EQ(sim.erases, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{c.request})) << std::hex << c.address;
  }
  // The erase commands of 64 and 32 KiB.
  const std::pair<int, std::pair<std::uint8_t, std::uint8_t>> commands[] = {
      {CMD_ERASE_4K, {0x10, 1}}, {CMD_ERASE_64K, {0x10, 16}}, {CMD_ERASE_32K, {0x10, 8}}};
  for (const auto& [number, request] : commands) {
    sim.erases.clear();
    EXPECT_EQ(ksl_k5350_command(ctx, number, 0x10000), 1) << number;
    EXPECT_EQ(sim.erases, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{request})) << number;
  }
  // With -x, how long the erase kept the controller busy (two polls).
  layer.verbose = true;
  EXPECT_EQ(ksl_k5350_erase_range(ctx, 0x3000, 0x1000), 1);
  EXPECT_NE(output().find("leave ksl_k5350_dev_wait_cmd_end : 20ms\n"), std::string::npos) << output();
}

TEST_F(GenCTest, EraseWaitsSixSecondsInPollsTenMillisecondsApart) {
  ASSERT_EQ(identify(sim), 1);
  // Keeps the controller busy well beyond the wait, so the erase must end in the timeout: 600
  // polls of 10 ms are 6000 ms.
  sim.erase_ms = 1000000;
  transcript.clear();
  EXPECT_EQ(ksl_k5350_erase_range(ctx, 0x3000, 0x1000), 0);
  EXPECT_EQ(sleeps(), std::vector<unsigned>(600, 10));
  EXPECT_NE(output().find("ksl_k5350_dev_wait_cmd_end: timeout occured (0)!\n"
                          "ksl_k5350_dev_flash_erase: addr: 3000, size: 1000\n"),
            std::string::npos)
      << output();
}

TEST_F(GenCTest, WritesSkipAllFFSegmentsAndSumWithASeed) {
  ASSERT_EQ(identify(sim), 1);
  // The direct write needs the programming mode and an open range first, in this order.
  ASSERT_EQ(ksl_k5350_command(ctx, CMD_UNLOCK, 0), 1);
  ASSERT_NE(ksl_k5350_command(ctx, CMD_UNPROTECT, 0x00000010), 0);
  Bytes page(256, 0xFF);
  // Only the last byte differs from 0xFF, so the one segment that holds it is sent and the others
  // are skipped.
  page[255] = 0x00;
  sim.segments = 0;
  ASSERT_EQ(ksl_k5350_write_flash(ctx, page.data(), 0x2000, 256), 1);
  EXPECT_EQ(sim.segments, 1);
  EXPECT_EQ(sim.flash[0x20FF], 0x00);
  EXPECT_NE(output().find("base addr: 0x2000\n"), std::string::npos);

  const Bytes data = pattern(1000, 7);
  ASSERT_EQ(ksl_k5350_erase_range(ctx, 0x3000, 0x1000), 1);
  // The data starts 16 bytes into a page and ends at 0x33F8, so the write crosses three 256-byte
  // page boundaries inside the sector just erased.
  ASSERT_EQ(ksl_k5350_write_flash(ctx, data.data(), 0x3010, 1000), 1);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), sim.flash.begin() + 0x3010));
  std::uint32_t sum = 0;
  // The seed is passed on to the controller's sum, which must equal the local signature started
  // from the same value.
  ASSERT_EQ(ksl_k5350_flash_checksum(ctx, &sum, 0x3010, 1000, 0x1234), 1);
  EXPECT_EQ(sum, kzf_signature(0x1234, data.data(), data.size()));
}

}  // namespace
}  // namespace panelsmith
