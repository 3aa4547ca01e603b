/*
 * Tests the AP RO hash from the bottom up: first the range arithmetic and the flash map parser
 * through tables of cases, then whole digests over a synthetic image. The ApRoHash fixture writes
 * the image, an area listing and a `show` listing into the fake directory, and a shell script
 * named fwforge serves them. A test steers the code by rewriting those files before it calls
 * compute_ap_ro_hash. The script logs its arguments, so the tests can also check which runs were
 * made and in what order. Expected digests come from the sha256sum program, independent of the
 * code under test.
 */
#include "tools/ap_ro_hash.h"

#include <cstdio>
#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "prelvik/builtin_collectors.h"
#include "tests/fake_programs.h"

namespace inspection {
namespace {

using Ranges = std::vector<ByteRange>;
using Chain = std::vector<std::string>;

// Ranges are half-open, {start, end}, so {0, 10} and {10, 20} touch without sharing a byte. The
// name becomes part of the test's name: it must be unique in the table and hold only letters,
// digits and underscores.
struct NormalizeCase {
  const char* name;
  Ranges ranges;
  Ranges expected;
  friend void PrintTo(const NormalizeCase& c, std::ostream* os) { *os << c.name; }
};

class Normalize : public testing::TestWithParam<NormalizeCase> {};

TEST_P(Normalize, SortsAndMerges) { EXPECT_EQ(normalize_ranges(GetParam().ranges), GetParam().expected); }

// In TrxInsideRoSection the second range ends first: taking the end of the range merged last would
// shrink 0x9000 to 0x3000. A reversed range such as {30, 10} is dropped like an empty one, not
// reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, Normalize,
    testing::Values(NormalizeCase{"TouchingRangesMerge", {{10, 20}, {0, 10}}, {{0, 20}}},
                    NormalizeCase{"TrxInsideRoSection", {{0x1000, 0x9000}, {0x2000, 0x3000}}, {{0x1000, 0x9000}}},
                    NormalizeCase{"OverlapTakesTheLargerEnd", {{0, 50}, {40, 45}, {45, 60}}, {{0, 60}}},
                    NormalizeCase{"GapsStay", {{200, 300}, {0, 100}}, {{0, 100}, {200, 300}}},
                    NormalizeCase{"RangesWithoutBytesDropped", {{5, 5}, {30, 10}, {0, 4}}, {{0, 4}}}),
    [](const auto& info) { return info.param.name; });

// Both lists are sorted and free of overlaps in each case below, so the table says nothing about
// unsorted input.
struct SubtractCase {
  const char* name;
  Ranges include;
  Ranges exclude;
  Ranges expected;
  friend void PrintTo(const SubtractCase& c, std::ostream* os) { *os << c.name; }
};

class Subtract : public testing::TestWithParam<SubtractCase> {};

TEST_P(Subtract, CutsExcludesOutOfIncludes) {
  EXPECT_EQ(subtract_ranges(GetParam().include, GetParam().exclude), GetParam().expected);
}

// One exclude can cut two includes: 50..250 leaves 0..50 of the first and 250..300 of the second.
// An exclude may also run past its include, as 90..120 does, and an exclude flush with an edge
// leaves no empty piece such as {0, 0} behind.
INSTANTIATE_TEST_SUITE_P(
    Cases, Subtract,
    testing::Values(
        SubtractCase{"ExcludeSpansTheGap", {{0, 100}, {200, 300}}, {{50, 250}}, {{0, 50}, {250, 300}}},
        SubtractCase{"ExcludeAtTheIncludesStart", {{0, 100}}, {{0, 30}}, {{30, 100}}},
        SubtractCase{"ExcludeAtTheIncludesEnd", {{0, 100}}, {{70, 100}}, {{0, 70}}},
        SubtractCase{"ExcludeOutsideRemovesNothing", {{0x1000, 0x9000}}, {{0x9000, 0xA000}}, {{0x1000, 0x9000}}},
        SubtractCase{"SeveralExcludesInOneInclude", {{0, 100}}, {{10, 20}, {30, 40}, {90, 120}}, {{0, 10}, {20, 30}, {40, 90}}},
        SubtractCase{"WhollyExcluded", {{10, 20}, {30, 40}}, {{0, 50}}, {}},
        SubtractCase{"NoExcludes", {{0, 10}, {20, 30}}, {}, {{0, 10}, {20, 30}}}),
    [](const auto& info) { return info.param.name; });

struct FlashMapCase {
  const char* name;
  std::string listing;
  AreaTable expected;
  friend void PrintTo(const FlashMapCase& c, std::ostream* os) { *os << c.name; }
};

class FlashMap : public testing::TestWithParam<FlashMapCase> {};

TEST_P(FlashMap, Parses) {
  auto areas = parse_flash_map(GetParam().listing);
  ASSERT_TRUE(areas.ok()) << areas.error().report();
  EXPECT_EQ(*areas, GetParam().expected);
}

// The listing's last offset belongs to the area, so the parsed end is one more: 0x1FFF gives
// 0x2000. That is why FFFFFFFFFFFFFFFE is the largest last offset whose end still fits in 64 bits.
// Numbers are hexadecimal with or without their prefix.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlashMap,
    testing::Values(
        FlashMapCase{"LastOffsetIsInclusive", "0x1000:0x1FFF RO_SECTION", {{"RO_SECTION", {0x1000, 0x2000}}}},
        FlashMapCase{"WithoutPrefixes", "1000:1fff RO_SECTION\n", {{"RO_SECTION", {0x1000, 0x2000}}}},
        FlashMapCase{"RepeatedPrefixesAndExtraFields", "  0x0x10:0x0x1F\tTRX  extra:1 more\n",
                     {{"TRX", {0x10, 0x20}}}},
        FlashMapCase{"LaterLineReplaces", "\n0:F A\n10:1F B\n20:2F A\n\n", {{"A", {0x20, 0x30}}, {"B", {0x10, 0x20}}}},
        FlashMapCase{"ExtraRangePiecesIgnored", "0:F:99 A", {{"A", {0, 0x10}}}},
        FlashMapCase{"LargestLastOffsetThatFits", "0:FFFFFFFFFFFFFFFE A", {{"A", {0, 0xFFFFFFFFFFFFFFFF}}}}),
    [](const auto& info) { return info.param.name; });

// A blank line between two areas is malformed, while LaterLineReplaces above accepts blank lines
// around the whole listing. An empty listing fails as one empty line. With the last offset
// FFFFFFFFFFFFFFFF, adding one would wrap the end to 0, hence the error.
TEST(FlashMap, MalformedListingsFail) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "Malformed FMAP line: \"\""},
      {"0:F A\n\n10:1F B", "Malformed FMAP line: \"\""},
      {"0x10:0x1F", "Malformed FMAP line: \"0x10:0x1F\""},
      {"0x10-0x1F RO_SECTION", "Malformed FMAP range: \"0x10-0x1F\""},
      {"0xZZ:0x1F RO_SECTION", "Invalid hexadecimal number: \"0xZZ\""},
      {"0x:0x1F RO_SECTION", "Invalid hexadecimal number: \"0x\""},
      {"+10:1F RO_SECTION", "Invalid hexadecimal number: \"+10\""},
      {"0:10000000000000000 A", "Hexadecimal number does not fit in 64 bits: \"10000000000000000\""},
      {"0:FFFFFFFFFFFFFFFF A", "Area A ends beyond 64 bits"},
  };
  for (const auto& [listing, message] : cases) {
    auto areas = parse_flash_map(listing);
    ASSERT_FALSE(areas.ok()) << listing;
    // Comparing the whole chain also proves that no context was added around the message.
    EXPECT_EQ(areas.error().chain(), Chain{message}) << listing;
  }
}

// A synthetic 10 MiB image with a fake firmware utility that serves its flash map and HWID location.
class ApRoHash : public testing::Test {
 protected:
  // 0xA00000 bytes. The ImageEndsInsideARange case places TRX exactly at this offset, so changing
  // the size breaks it.
  static constexpr size_t kImageSize = 10 << 20;

  void SetUp() override {
    image_.resize(kImageSize);
    // The fixed seed gives the same image on each run. Varied bytes matter: in a constant image,
    // hashing the wrong range of the right length would go unnoticed.
    std::mt19937_64 random(42);
    for (char& byte : image_) byte = static_cast<char>(random());
    image_path_ = fakes_.dir() + "/image.bin";
    fakes_.write("image.bin", image_);
    // RO_VPD lies inside RO_SECTION; TRX after it, with the HWID at 0x100 inside TRX.
    fakes_.write("fmap",
                 "0x00000000:0x005FFFFF RO_SECTION\n"
                 "0x00100000:0x00103FFF RO_VPD\n"
                 "0x00600000:0x006FFFFF RW_SECTION_A\n"
                 "0x00700000:0x0070FFFF TRX\n");
    // The HWID offset counts from the start of TRX, not of the image: 0x700000 + 0x100 gives
    // 0x700100, and the length 0x80 ends it at 0x700180.
    fakes_.write("show", "Image layout\n  hwid   0x100   0x80  (blob)\n");
    // Each run appends its arguments as one line to fwforge.log. `read` copies the image to the
    // path it is given, so a dump has the same digest as the image itself.
    fakes_.add("fwforge", R"(echo "$*" >> "$FAKE_DIR/fwforge.log"
case "$1" in
  read) cp "$FAKE_DIR/image.bin" "$2" ;;
  dump_fmap) cat "$FAKE_DIR/fmap" ;;
  show) cat "$FAKE_DIR/show" ;;
esac)");
  }

  // The SHA-256 digest of `bytes` as sha256sum computes it.
  std::string independent_digest(const std::string& bytes) {
    const std::string path = fakes_.dir() + "/expected.bin";
    fakes_.write("expected.bin", bytes);
    FILE* pipe = popen(("sha256sum " + path).c_str(), "r");
    // 64 hexadecimal digits and a terminating zero. The file name that sha256sum prints after the
    // digest is left unread.
    char digest[65] = {};
    EXPECT_EQ(fread(digest, 1, 64, pipe), 64u);
    pclose(pipe);
    return digest;
  }

  // The bytes of the half-open range start..end, the same convention as ByteRange.
  std::string bytes(size_t start, size_t end) const { return image_.substr(start, end - start); }

  std::string expected_digest() {
    // Everything of RO_SECTION but RO_VPD (one piece longer than the 4 MiB buffer), then TRX without
    // the HWID digest at 48..80 and the HWID at 0x100..0x180.
    return independent_digest(bytes(0, 0x100000) + bytes(0x104000, 0x600000) + bytes(0x700000, 0x700030) +
                              bytes(0x700050, 0x700100) + bytes(0x700180, 0x710000));
  }

  FakePrograms fakes_;
  std::string image_;
  std::string image_path_;
};

// The exact log shows that a given image is used as it is: no `read` run comes before the two
// listings.
TEST_F(ApRoHash, DigestOfTheHashedRangesWithAnImagePath) {
  auto digest = compute_ap_ro_hash(image_path_);
  ASSERT_TRUE(digest.ok()) << digest.error().report();
  EXPECT_EQ(*digest, expected_digest());
  EXPECT_EQ(fakes_.read("fwforge.log"), "dump_fmap -F " + image_path_ + "\nshow " + image_path_ + "\n");
}

// The dump's path is not known beforehand, so it is found through the one entry in the temporary
// directory and then used to check the log.
TEST_F(ApRoHash, CollectorDumpsTheFirmwareIntoATemporaryDirectoryThatStays) {
  auto digest = run_builtin_collector(BuiltInCollectorKind::DeviceApRoHash);
  ASSERT_TRUE(digest.ok()) << digest.error().report();
  EXPECT_EQ(*digest, expected_digest());
  std::vector<std::filesystem::path> dumps;
  for (const auto& entry : std::filesystem::directory_iterator(fakes_.tmp())) dumps.push_back(entry.path() / "bios.bin");
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dumps[0]));
  const std::string dump = dumps[0].string();
  EXPECT_EQ(fakes_.read("fwforge.log"), "read " + dump + "\ndump_fmap -F " + dump + "\nshow " + dump + "\n");
}

// `fmap` and `show` replace the fixture's listings; `chain` runs from the outermost context to the
// root cause.
struct FailureCase {
  const char* name;
  std::string fmap;
  std::string show;
  // "@" stands for the image path.
  Chain chain;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
};

class ApRoHashFailures : public ApRoHash, public testing::WithParamInterface<FailureCase> {};

TEST_P(ApRoHashFailures, GiveTheirChains) {
  fakes_.write("fmap", GetParam().fmap);
  fakes_.write("show", GetParam().show);
  Chain expected = GetParam().chain;
  // The cases are built when the tests are registered, before SetUp has set the image path, so the
  // path can only be filled in here. Only the first "@" of a message is replaced.
  for (std::string& message : expected) {
    if (const size_t at = message.find('@'); at != std::string::npos) message.replace(at, 1, image_path_);
  }
  auto digest = compute_ap_ro_hash(image_path_);
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().chain(), expected);
}

constexpr const char* kHwid = "hwid 0x100 0x80\n";
constexpr const char* kSections = "Failed to get AP RO hash sections.";

// The last two cases pass the section stage and fail while hashing, because ranges meet the image
// only there. In ImageEndsInsideARange the reported range ends at 0xa00030, where the excluded
// digest at 48 begins. In HwidBeyond64Bits the HWID starts at FFFFFFFFFFFFFF80, and 0x100 more
// passes 64 bits. 8000000000000000 is too large for a signed 64-bit file offset.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApRoHashFailures,
    testing::Values(
        FailureCase{"NoListing", "", kHwid, {kSections, "Failed to get FMAP from @", "Malformed FMAP line: \"\""}},
        FailureCase{"MissingRoVpd", "0:FFF RO_SECTION\n1000:1FFF TRX\n", kHwid, {kSections, "RO_VPD not found in BIOS file"}},
        FailureCase{"RoSectionReportedFirst", "0:FFF RO_VPD\n", kHwid, {kSections, "RO_SECTION not found in BIOS file"}},
        FailureCase{"NoHwid", "0:FFF RO_SECTION\n1000:1FFF TRX\n2000:2FFF RO_VPD\n", "hwid 100 80\n",
                    {kSections, "Failed to get HWID sections from @", "No HWID section in bios content."}},
        FailureCase{"HwidNumberTooLarge", "0:FFF RO_SECTION\n1000:1FFF TRX\n2000:2FFF RO_VPD\n",
                    "hwid 0x10000000000000000 0x10\n",
                    {kSections, "Failed to get HWID sections from @",
                     "Hexadecimal number does not fit in 64 bits: \"10000000000000000\""}},
        FailureCase{"HwidBeyond64Bits", "0:FFF RO_SECTION\nFFFFFFFFFFFFFF00:FFFFFFFFFFFFFFFE TRX\n2000:2FFF RO_VPD\n",
                    "hwid 0x80 0x100\n", {kSections, "Failed to get HWID sections from @", "HWID ends beyond 64 bits"}},
        FailureCase{"ImageEndsInsideARange", "0:FFF RO_SECTION\nA00000:A0FFFF TRX\n2000:2FFF RO_VPD\n", kHwid,
                    {"Failed to calculate AP RO hash.",
                     "Image ends at offset 0xa00000, inside the hashed range 0xa00000..0xa00030"}},
        FailureCase{"OffsetBeyondAnyFile", "0:FFF RO_SECTION\n8000000000000000:8000000000000FFF TRX\n2000:2FFF RO_VPD\n",
                    kHwid, {"Failed to calculate AP RO hash.", "Invalid argument (os error 22)"}}),
    [](const auto& info) { return info.param.name; });

// Without a path the dump is the first step to need the utility; with one, the flash map is. The
// same cause therefore carries different contexts.
TEST_F(ApRoHash, MissingUtilityFailsEachWay) {
  fakes_.use_system_path(false);
  std::filesystem::remove(fakes_.bin() + "/fwforge");
  const std::string missing = "No such file or directory (os error 2)";
  auto dumped = compute_ap_ro_hash(std::nullopt);
  ASSERT_FALSE(dumped.ok());
  // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(dumped.error().chain(), (Chain{"Failed to dump BIOS.", missing}));
  auto given = compute_ap_ro_hash(image_path_);
  ASSERT_FALSE(given.ok());
  EXPECT_EQ(given.error().chain(), (Chain{kSections, "Failed to get FMAP from " + image_path_, missing}));
}

// The fake listings ignore the path they are asked about, so the ranges are still worked out and
// the first failure is opening the image.
TEST_F(ApRoHash, MissingImageFailsTheHash) {
  auto digest = compute_ap_ro_hash(fakes_.dir() + "/absent.bin");
  ASSERT_FALSE(digest.ok());
  EXPECT_EQ(digest.error().chain(), (Chain{"Failed to calculate AP RO hash.", "No such file or directory (os error 2)"}));
}

}  // namespace
}  // namespace inspection
