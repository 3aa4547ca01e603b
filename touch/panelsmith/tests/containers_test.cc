// The two container forms, the signature and the container report.

#include <gtest/gtest.h>

#include <filesystem>

#include <cstring>
#include <string>
#include <vector>

#include "captured_streams.h"
#include "container_builder.h"
#include "container_report.h"
#include "containers.h"
#include "sim_clock.h"
#include "sim_i2c_bus.h"
#include "test_support/temp_dir.h"

namespace panelsmith {
namespace {

using namespace panelsmith::testing;

struct SignatureCase {
  std::uint16_t seed;
  Bytes data;
  std::uint16_t expected;
};

// The state shifts up by one, the parity of its taps comes in at bit 0, and the next word is XORed
// in. For "abc", the first word gives 0x6261; taps 0 and 5 are set there, so the parity is 0 and
// the shift gives 0xC4C2, which the odd last byte 0x63 turns into 0xC4A1.
TEST(Signature, ClocksInLittleEndianWordsAndAnOddLastByte) {
  const SignatureCase cases[] = {
      {0, {'a', 'b', 'c'}, 0xC4A1},
      {0, {'a', 'b'}, 0x6261},
      {0, {0x63}, 0x0063},
      {0x1234, {}, 0x1234},
      {0xFFFF, {0x00, 0x00}, 0xFFFE},  // feedback of an all-ones state is 0
  };
  for (const SignatureCase& c : cases) {
    EXPECT_EQ(kzf_signature(c.seed, c.data.data(), c.data.size()), c.expected)
        << std::hex << "seed " << c.seed << " length " << c.data.size();
  }
  // A state of one set bit, a zero word: the bit shifts up, and 1 comes in exactly for the
  // feedback taps 0, 1, 2, 4, 5, 7, 11 and 15.
  const Bytes zero_word = {0, 0};
  for (unsigned bit = 0; bit < 16; ++bit) {
    const bool tap = bit <= 2 || bit == 4 || bit == 5 || bit == 7 || bit == 11 || bit == 15;
    const auto seed = static_cast<std::uint16_t>(1u << bit);
    // For bit 15 the shift moves the set bit out of the 16 bits and the cast drops it, so only the
    // fed-back 1 is left.
    EXPECT_EQ(kzf_signature(seed, zero_word.data(), 2), static_cast<std::uint16_t>(seed << 1 | (tap ? 1 : 0)))
        << "bit " << bit;
  }
}

TEST(Kszf, FindsTheChunksByKind) {
  const Bytes fw = pattern(100);
  const Bytes cfg = pattern(16, 3);
  const auto image = image_from_bytes(kszf({
      {"FRMT", Bytes(4, 0)},
      {"FRWR", descriptor(0x10000, fw, 0x4123, 0, 0x32000000)},
      {"CNFG", descriptor(0x3000, cfg, 0x77, 2)},
  }));
  ASSERT_TRUE(image->valid);
  KzfChunk chunk;
  ASSERT_EQ(image_get_chunk(image.get(), kChunkFirmware, &chunk), 1);
  EXPECT_EQ(chunk.address, 0x10000u);
  EXPECT_EQ(chunk.length, 100u);
  EXPECT_EQ(chunk.version, 0x4123u);
  EXPECT_EQ(chunk.device_type, 0x32000000u);
  EXPECT_EQ(Bytes(chunk.payload, chunk.payload + chunk.length), fw);
  ASSERT_EQ(image_get_chunk(image.get(), kChunkConfig, &chunk), 1);
  EXPECT_EQ(chunk.attributes, 2u);
  EXPECT_EQ(Bytes(chunk.payload, chunk.payload + chunk.length), cfg);
  EXPECT_EQ(image_get_chunk(image.get(), kChunkExtension, &chunk), 0);
  EXPECT_EQ(image_get_chunk(image.get(), 3, &chunk), 0);
}

TEST(Kszf, HeaderChecksAndSizesDecideWhatIsFound) {
  const Chunk good_fw{"FRWR", descriptor(0x10000, pattern(8))};
  const Chunk good_cfg{"CNFG", descriptor(0x3000, pattern(8))};
  Bytes short_descriptor = descriptor(0, {});
  // A descriptor has 24 bytes of fields before its payload; 20 bytes cut into them.
  short_descriptor.resize(20);
  Bytes long_payload = descriptor(0, pattern(8));
  long_payload[4] = 9;  // says 9 payload bytes, holds 8
  Bytes wrong_form = kszf({good_fw});
  std::memcpy(wrong_form.data() + 8, "KZF2", 4);
  Bytes past_end = kszf({good_cfg, good_fw});
  // Four bytes before the last chunk's data lies the low byte of its size, which becomes 255
  // instead of 32.
  past_end[past_end.size() - good_fw.data.size() - 4] = 0xFF;  // FRWR's size runs past the file

  struct Case {
    const char* name;
    Bytes file;
    bool firmware;
    bool config;
  };
  // The configuration stands before the bad chunk. A size running past the file only ends the
  // walk, so the configuration is still found, while a bad descriptor refuses the whole file,
  // configuration included. The length field counts the entire file, so the usual RIFF value, 8
  // less, is refused.
  const Case cases[] = {
      {"whole", kszf({good_cfg, good_fw}), true, true},
      {"length is size minus 8", kszf({good_cfg, good_fw}, static_cast<long>(kszf({good_cfg, good_fw}).size()) - 8),
       false, false},
      {"only the header", kszf({}), false, false},
      {"wrong form", wrong_form, false, false},
      {"chunk past the end ends the walk", past_end, false, true},
      {"descriptor shorter than its fields", kszf({good_cfg, {"FRWR", short_descriptor}}), false, false},
      {"payload longer than the chunk", kszf({good_cfg, {"BTXE", long_payload}}), false, false},
  };
  for (const Case& c : cases) {
    const auto image = image_from_bytes(c.file);
    KzfChunk chunk;
    EXPECT_EQ(image_get_chunk(image.get(), kChunkFirmware, &chunk), c.firmware ? 1 : 0) << c.name;
    EXPECT_EQ(image_get_chunk(image.get(), kChunkConfig, &chunk), c.config ? 1 : 0) << c.name;
  }
  EXPECT_EQ(kszf({}).size(), 40u);
}

TEST(Kszf, OpensFilesAndFreesThem) {
  test_support::TempDir dir("kszf");
  write_file(dir.file("fw.bin"), kszf({{"FRWR", descriptor(0x10000, pattern(8))}}));
  auto image = image_open(dir.file("fw.bin"));
  ASSERT_TRUE(image);
  // 40 bytes of file header, 8 of chunk header, 24 of descriptor fields and 8 of payload make 80.
  // The buffer is 32 bytes longer than the file, so its size can't stand in for the file's.
  EXPECT_EQ(image->size, 40u + 8 + 32);
  EXPECT_EQ(image->bytes.size(), image->size + 32);
  // The first call empties the pointer, so the second finds nothing to free and returns 0.
  EXPECT_EQ(image_free(image), 1);
  EXPECT_EQ(image_free(image), 0);
  EXPECT_FALSE(image_open(dir.file("absent.bin")));
  EXPECT_FALSE(image_open(dir.path()));
}

TEST(Kzf2, ReadsEveryChunkKind) {
  const Bytes payload = pattern(300);
  const Bytes file = kzf2({info("v1"), fera(0x10000, 0x2000), fbin(0x10000, 0x1000, 0x10000, payload),
                           fsum(0, 0xBEEF, {{0x10000, 0x100}, {0x11000, 0x200}}), fsum(5, 5, {})});
  Kzf2Image image;
  ASSERT_EQ(kzf2_from_bytes(file, &image), 1);
  const auto chunks = kzf2_chunks(image);
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_STREQ(chunks[0].fourcc, "INFO");
  EXPECT_EQ(kzf2_erase_range(chunks[1]).length, 0x2000u);
  const Kzf2Program program = kzf2_program(chunks[2]);
  EXPECT_EQ(program.erase.length, 0x1000u);
  EXPECT_EQ(program.program.address, 0x10000u);
  EXPECT_EQ(Bytes(program.payload.begin(), program.payload.end()), payload);
  const Kzf2Checksum sum = kzf2_checksum(chunks[3]);
  EXPECT_EQ(sum.expected, 0xBEEFu);
  ASSERT_EQ(sum.ranges.size(), 2u);
  EXPECT_EQ(sum.ranges[1].address, 0x11000u);
  EXPECT_EQ(sum.ranges[1].length, 0x200u);
  EXPECT_TRUE(kzf2_checksum(chunks[4]).ranges.empty());
}

TEST(Kzf2, RefusesMalformedFiles) {
  Bytes short_fera = kzf2({{"FERA", Bytes(4, 0)}});
  Bytes short_fsum = kzf2({{"FSUM", Bytes(7, 0)}});
  Chunk long_fbin = fbin(0, 0x1000, 0, pattern(16));
  // Byte 12 is the low byte of the program length, after the erase address, erase length and
  // program address; the data holds 16 bytes.
  long_fbin.data[12] = 17;  // program length beyond the data
  Bytes past_end = kzf2({fera(0, 0x1000), info("x")});
  // INFO's single data byte ends the file and its 4-byte size stands in front of it, so the size's
  // low byte is fifth from the end.
  past_end[past_end.size() - 5] = 2;  // INFO says 2 bytes, 1 is there
  Bytes trailing = kzf2({fera(0, 0x1000)});
  trailing.insert(trailing.end(), {0, 0, 0});
  // The length field is set to the new file size, so that the refusal is due to the three leftover
  // bytes, too few for a chunk header, and not to a wrong length.
  for (int i = 0; i < 4; ++i) trailing[4 + i] = static_cast<std::uint8_t>(trailing.size() >> (8 * i));
  Bytes kszf_form = kszf({});
  Bytes wrong_length = kzf2({fera(0, 0x1000)});
  wrong_length[4] -= 8;

  const std::pair<const char*, Bytes> cases[] = {
      {"short FERA", short_fera},          {"short FSUM", short_fsum},
      {"long FBIN", kzf2({long_fbin})},    {"chunk past the end", past_end},
      {"trailing bytes", trailing},        {"KSZF form", kszf_form},
      {"RIFF length", wrong_length},       {"too short for a header", Bytes{'R', 'I', 'F', 'F'}},
  };
  for (const auto& [name, file] : cases) {
    Kzf2Image image;
    EXPECT_EQ(kzf2_from_bytes(file, &image), 0) << name;
  }
  Kzf2Image image;
  // The accepted side of the limits: a header with no chunks, and below it a last chunk without
  // data that ends exactly where the file does.
  EXPECT_EQ(kzf2_from_bytes(kzf2({}), &image), 1);
  EXPECT_EQ(kzf2_from_bytes(kzf2({fera(0, 0x1000), info("")}), &image), 1);  // an empty last chunk
  EXPECT_EQ(kzf2_read("/nonexistent/fw.kzf2", &image), 0);
}

// The container report, printed through a context on a bus with no devices.
class KzfInfoTest : public ::testing::Test {
 protected:
  KzfInfoTest() : layer(bus, clock, "/nonexistent", captured.out(), captured.out()), ctx(layer, options) {}

  // Writes the container to the same file and reports it through the same context, so several
  // calls in one test also show that nothing of the previous container carries over.
  int report(const Bytes& file) {
    write_file(dir.file("fw.bin"), file);
    options.file_path = dir.file("fw.bin");
    return ksl_kzf_info(ctx, options);
  }

  test_support::TempDir dir{"kzf_info"};
  touch::testing::SimI2cBus bus;
  touch::testing::SimClock clock;
  touch::testing::CapturedStreams captured;
  // Built on the bus, clock and capture above it, as the context below is built on the layer and
  // the options, so this order of members has to stay.
  i2cdiscovery::Layer layer;
  PanelOptions options;
  PanelContext ctx;
};

TEST_F(KzfInfoTest, Kzf2PrintsItsInfoChunks) {
  EXPECT_EQ(report(kzf2({info("KQT5350 v2"), fera(0, 0x1000), info("built today")})), 1);
  EXPECT_EQ(captured.out_text(), "KQT5350 v2\nbuilt today\n");
}

TEST_F(KzfInfoTest, Kzf2WithoutInfoPrintsNothing) {
  EXPECT_EQ(report(kzf2({fera(0, 0x1000)})), 1);
  EXPECT_EQ(captured.out_text(), "");
}

TEST_F(KzfInfoTest, KszfPrintsTheFirmwareAndConfigurationIds) {
  EXPECT_EQ(report(kszf({{"FRWR", descriptor(0x10000, pattern(8), 0x3123)},
                         {"CNFG", descriptor(0x3000, pattern(8), 0x77, 2)}})),
            1);
  EXPECT_EQ(report(kszf({{"CNFG", descriptor(0x3000, pattern(8), 0x77, 1)}})), 1);
  EXPECT_EQ(report(kszf({})), 1);
  EXPECT_EQ(report({}), 1);  // an empty file reads, and holds nothing
  // The first container gives the first two lines. The second has attributes 1 instead of 2, so
  // its version 0x77 doesn't count as an id and 0x0 is printed. The last two hold no chunks and
  // add nothing, yet succeed.
  EXPECT_EQ(captured.out_text(), "FW id: 0x00003123\nConfig id: 0x77\nConfig id: 0x0\n");
  EXPECT_FALSE(ctx.image);
}

// A path longer than 255 characters names its file like any other, in either form.
TEST_F(KzfInfoTest, LongPathsAreTakenWhole) {
  std::string path = dir.path();
  // Each step adds 41 characters until the path has at least 270. The single names stay short
  // because file systems limit those separately.
  while (path.size() < 270) {
    path += "/" + std::string(40, 'd');
    ASSERT_TRUE(std::filesystem::create_directory(path) || std::filesystem::is_directory(path));
  }
  path += "/fw.bin";
  ASSERT_GT(path.size(), 255u);
  options.file_path = path;
  write_file(path, kszf({{"FRWR", descriptor(0x10000, pattern(8), 0x3123)}}));
  EXPECT_EQ(ksl_kzf_info(ctx, options), 1);
  write_file(path, kzf2({info("KQT5350 v3")}));
  EXPECT_EQ(ksl_kzf_info(ctx, options), 1);
  EXPECT_EQ(captured.out_text(), "FW id: 0x00003123\nKQT5350 v3\n");
}

TEST_F(KzfInfoTest, UnreadableFile) {
  layer.verbose = true;
  options.file_path = dir.file("absent.bin");
  EXPECT_EQ(ksl_kzf_info(ctx, options), 0);
  EXPECT_EQ(captured.out_text(), "Parse input file error");
  // The context keeps the path even though the file could not be opened.
  EXPECT_EQ(ctx.image_path, dir.file("absent.bin"));
}

}  // namespace
}  // namespace panelsmith
