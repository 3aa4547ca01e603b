/*
 * Runs the built-in collectors against fake programs and checks the JSON values or error chains
 * they give. Each fake is a shell script that answers from files in the fake directory and records
 * its arguments or run count, so a test can check what was run as well as what came out. The board
 * id tests also capture standard output and look for leftovers in the temporary directory. The
 * manifest functions take their input directly and are tested without any program.
 */
#include "prelvik/builtin_collectors.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/fake_programs.h"

namespace inspection {
namespace {

using nlohmann::json;
using Chain = std::vector<std::string>;

class BuiltIn : public testing::Test {
 protected:
  // Uses EXPECT, since ASSERT cannot be used in a function that returns a value; a failed
  // collector gives null and the test goes on. The streamed message is evaluated only when the
  // check fails, so error() is not called on a success.
  json collect(BuiltInCollectorKind kind) {
    auto value = run_builtin_collector(kind);
    EXPECT_TRUE(value.ok()) << value.error().report();
    return value.ok() ? *value : json();
  }

  // The counterpart of collect(): an unexpected success is reported with its value and gives an
  // empty chain.
  Chain failure(BuiltInCollectorKind kind) {
    auto value = run_builtin_collector(kind);
    EXPECT_FALSE(value.ok()) << value->dump();
    return value.ok() ? Chain{} : value.error().chain();
  }

  // Names of the entries left in TMPDIR.
  std::vector<std::string> temporary_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fakes_.tmp())) names.push_back(entry.path().filename());
    return names;
  }

  FakePrograms fakes_;
};

// The header and the blank line yield no entry, the numbers stay strings, and quotes inside the
// contents column are kept.
TEST_F(BuiltIn, PartitionTableTakesThePartitionLines) {
  fakes_.add_fixed_drive("/dev/sda\n");
  fakes_.add("vexpart", R"(echo "$*" > "$FAKE_DIR/vexpart.args"
cat <<'EOF'
       start        size    part  contents

        2048       32768       5  Label: "ROOT A"
    12345678         512      12  EFI System
EOF)");
  EXPECT_EQ(collect(BuiltInCollectorKind::PartitionTable),
            json::parse(R"([{"start": "2048", "size": "32768", "partition": "5", "type": "Label: \"ROOT A\""},
                            {"start": "12345678", "size": "512", "partition": "12", "type": "EFI System"}])"));
  EXPECT_EQ(fakes_.read("vexpart.args"), "show -q /dev/sda\n");

  // Replaces the first script. Output without a partition line is an empty array, not an error.
  fakes_.add("vexpart", "echo 'no partitions here'");
  EXPECT_EQ(collect(BuiltInCollectorKind::PartitionTable), json::array());
}

// `mcuprobe qbd get` lists the fields on standard error; `mcuprobe qbd get <tag>` prints one field.
constexpr const char* kMcuprobe = R"(echo "$*" >> "$FAKE_DIR/mcuprobe.log"
if [ "$#" -eq 2 ]; then cat "$FAKE_DIR/listing" >&2; exit 1; fi
case "$3" in
  1) printf 'SKU_ID: 0x2a\nAs uint: 42\n' ;;
  2) printf '  rev3 board\n\n' ;;
  3) ;;
  4) printf 'As uint:\n 18446744073709551616\n' ;;
  *) echo "unexpected tag $3" ;;
esac)";

// The listing is used although the program prints it on standard error and exits with 1. Tag 1
// gives the number after "As uint:", tag 2 has no such line and gives its trimmed text, and tag 3
// prints nothing, so its field is left out. Tag 4 prints 2^64, one more than an unsigned 64-bit
// integer holds, and becomes a floating-point number. BOARD_VERSION is listed twice but appears
// once.
TEST_F(BuiltIn, QbdFieldsAfterTheListHeader) {
  fakes_.add("mcuprobe", kMcuprobe);
  fakes_.write("listing",
               "Usage: qbd get <tag>\n"
               "  9: EARLY_FIELD\n"
               "  <tag> is one of:\n"
               "    1: SKU_ID\n"
               "    2: BOARD_VERSION (text)\n"
               "    no field here\n"
               "    3: EMPTY_FIELD\n"
               "    4: HUGE\n"
               "    2: BOARD_VERSION\n");
  EXPECT_EQ(collect(BuiltInCollectorKind::QbdData),
            json({{"SKU_ID", 42u}, {"BOARD_VERSION", "rev3 board"}, {"HUGE", 18446744073709551616.0}}));
  // The comparison above would also accept 42 as a signed or floating-point number, so the type is
  // checked separately. This collects a second time, and the log below covers both passes.
  EXPECT_TRUE(collect(BuiltInCollectorKind::QbdData)["SKU_ID"].is_number_unsigned());
  // Lines before the header are never queried.
  EXPECT_EQ(fakes_.read("mcuprobe.log").find("qbd get 9"), std::string::npos);
}

// The single log line shows that no field was queried, though both lines look like fields.
TEST_F(BuiltIn, QbdWithoutListHeaderIsEmpty) {
  fakes_.add("mcuprobe", kMcuprobe);
  fakes_.write("listing", "    1: SKU_ID\n    2: BOARD_VERSION\n");
  EXPECT_EQ(collect(BuiltInCollectorKind::QbdData), json::object());
  EXPECT_EQ(fakes_.read("mcuprobe.log"), "qbd get\n");
}

// `fwforge read --region RO_QMVVD <file>` writes $FAKE_DIR/region into the file, or fails when there is
// none; each run is counted and logged.
constexpr const char* kRegionReader = R"(n=$(($(cat "$FAKE_DIR/runs" 2>/dev/null || echo 0) + 1))
echo "$n" > "$FAKE_DIR/runs"
echo "$*" >> "$FAKE_DIR/fwforge.log"
echo "run $n on stdout"
if [ -e "$FAKE_DIR/region" ]; then cp "$FAKE_DIR/region" "$4"; exit 0; fi
echo "run $n: region RO_QMVVD not found" >&2
exit 3)";

// The first 12 bytes are skipped, the next four, "ABCD", are the id and come out reversed as
// "DCBA"; what follows them is ignored.
TEST_F(BuiltIn, BoardIdIsReversedAndItsFileRemoved) {
  fakes_.add("fwforge", kRegionReader);
  fakes_.write("region", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12) + "ABCD" + "tail");
  // The capture works on the file descriptor, so it also catches what child processes print.
  testing::internal::CaptureStdout();
  const json board_id = collect(BuiltInCollectorKind::RoQmvvdBoardId);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(board_id, "DCBA");
  // The read shares the standard streams.
  EXPECT_EQ(printed, "run 1 on stdout\n");
  const std::string log = fakes_.read("fwforge.log");
  const std::string prefix = "read --region RO_QMVVD " + fakes_.tmp() + "/ro_qmvvd";
  ASSERT_EQ(log.substr(0, prefix.size()), prefix);
  // Seven more characters: six that complete the temporary file's name and the line feed that echo
  // adds to the log.
  EXPECT_EQ(log.size(), prefix.size() + 7);
  EXPECT_TRUE(temporary_entries().empty());
}

// A read that exits with a failure is run once more with its output captured, and the value is
// then the empty text rather than an error. "run 2 on stdout" must not appear: only the second
// run's standard error is passed on.
TEST_F(BuiltIn, FailedRegionReadGivesTheEmptyText) {
  fakes_.add("fwforge", kRegionReader);
  testing::internal::CaptureStdout();
  const json board_id = collect(BuiltInCollectorKind::RoQmvvdBoardId);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(board_id, "");
  // The first run's own output, then the captured second run's standard error and a line feed.
  EXPECT_EQ(printed, "run 1 on stdout\nrun 2: region RO_QMVVD not found\n\n");
  EXPECT_EQ(fakes_.read("runs"), "2\n");
  EXPECT_TRUE(temporary_entries().empty());
}

// Unlike a failed read, a region that was read but holds no usable id is an error. The capture
// only keeps the script's lines out of the test's output.
TEST_F(BuiltIn, UnreadableBoardIdsAreErrors) {
  fakes_.add("fwforge", kRegionReader);
  testing::internal::CaptureStdout();
  // 14 bytes leave only two after offset 12, where four are needed.
  fakes_.write("region", std::string(14, 'x'));
  const Chain short_region = failure(BuiltInCollectorKind::RoQmvvdBoardId);
  // 0x80 is a continuation byte with no lead byte before it, in either byte order. The literal is
  // split because "abc" are hexadecimal digits and would be read as part of the escape.
  fakes_.write("region", std::string(12, 'x') + "\x80" "abc");
  const Chain not_utf8 = failure(BuiltInCollectorKind::RoQmvvdBoardId);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(short_region, Chain{"Region file ends before the board id: fewer than 4 bytes at offset 12"});
  EXPECT_EQ(not_utf8, Chain{"Board id is not valid UTF-8"});
  EXPECT_TRUE(temporary_entries().empty());
}

// A program that cannot be started is an error for the board id too, whereas one that starts and
// exits with a failure gives the empty text.
TEST_F(BuiltIn, MissingProgramsAreOsErrors) {
  fakes_.use_system_path(false);
  fakes_.add_fixed_drive("/dev/sda\n");
  const Chain missing{"No such file or directory (os error 2)"};
  EXPECT_EQ(failure(BuiltInCollectorKind::PartitionTable), missing);
  EXPECT_EQ(failure(BuiltInCollectorKind::QbdData), missing);
  EXPECT_EQ(failure(BuiltInCollectorKind::RoQmvvdBoardId), missing);
  EXPECT_TRUE(temporary_entries().empty());
}

struct ManifestCase {
  const char* name;
  std::string manifest;
  std::string result;  // JSON text, or the error message
  friend void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }
};

class Manifest : public testing::TestWithParam<ManifestCase> {};

// A case that should fail but succeeds does not slip through the first branch: its `result` is a
// plain message, which json::parse rejects by throwing.
TEST_P(Manifest, GivesTheKeysOfTheDevicesImage) {
  auto keys = firmware_keys_from_manifest(json::parse(GetParam().manifest), "model-a");
  if (keys.ok())
    EXPECT_EQ(*keys, json::parse(GetParam().result));
  else
    EXPECT_EQ(keys.error().chain(), Chain{GetParam().result});
}

// A `keys` member that is null counts as present and is returned as null; only a missing one is an
// error. A level of the wrong type gives the same message as a level that lacks the member looked
// for.
INSTANTIATE_TEST_SUITE_P(
    Cases, Manifest,
    testing::Values(
        ManifestCase{"Keys", R"({"model-a": {"host": {"keys": {"root": "b11d"}}}, "model-b": {}})", R"({"root": "b11d"})"},
        ManifestCase{"NullKeys", R"({"model-a": {"host": {"keys": null}}})", "null"},
        ManifestCase{"NoImage", R"({"model-b": {"host": {"keys": 1}}})", "Unable to get firmware image from manifest."},
        ManifestCase{"NotAnObject", R"([{"model-a": 1}])", "Unable to get firmware image from manifest."},
        ManifestCase{"NoHost", R"({"model-a": {"ec": {}}})", "Unable to get firmware info from manifest."},
        ManifestCase{"ImageNotAnObject", R"({"model-a": "host"})", "Unable to get firmware info from manifest."},
        ManifestCase{"NoKeys", R"({"model-a": {"host": {"versions": {}}}})", "Unabel to get keys from manifest."},
        ManifestCase{"HostNotAnObject", R"({"model-a": {"host": ["keys"]}})", "Unabel to get keys from manifest."}),
    [](const auto& info) { return info.param.name; });

// The depth is `levels` plus that of `inside`: nested_arrays(2, "{}") is "[[{}]]", three levels.
std::string nested_arrays(size_t levels, const std::string& inside = "") {
  return std::string(levels, '[') + inside + std::string(levels, ']');
}

// The manifest's depth is bounded as the configuration's is: a deep `keys` value can neither exhaust the
// stack nor flood the output.
TEST(ManifestText, NestsAtMost127Levels) {
  // Exactly at the limit: three objects, 123 arrays and the innermost empty object make 127
  // levels. With 124 arrays, as in the second text below, it is 128 and refused.
  auto within = parse_manifest(" {\"model-a\": {\"host\": {\"keys\": " + nested_arrays(123, "{}") + "}}}\n");
  ASSERT_TRUE(within.ok()) << within.error().report();
  EXPECT_EQ((*within)["model-a"]["host"]["keys"], json::parse(nested_arrays(123, "{}")));
  const std::string too_deep = "recursion limit exceeded: the manifest nests arrays and objects more than 127 levels deep";
  for (const std::string& text : {nested_arrays(128), "{\"model-a\": {\"host\": {\"keys\": " + nested_arrays(124, "{}") + "}}}",
                                  "{\"a\": " + nested_arrays(50000) + "}", nested_arrays(1000000)}) {
    auto parsed = parse_manifest(text);
    ASSERT_FALSE(parsed.ok()) << text.size();
    EXPECT_EQ(parsed.error().chain(), Chain{too_deep});
  }
  // The limit is the same for arrays alone, with no object around them.
  EXPECT_TRUE(parse_manifest(nested_arrays(127)).ok());
}

// The texts have something after the value, no value at all, and a member without its value. The
// check on the message's start shows that the library's bracketed exception name has been removed.
TEST(ManifestText, ReaderErrorsWithoutTheirTag) {
  for (const char* text : {"{\"a\": 1} x", "", "{\"a\": }"}) {
    auto parsed = parse_manifest(text);
    ASSERT_FALSE(parsed.ok()) << text;
    ASSERT_EQ(parsed.error().chain().size(), 1u);
    EXPECT_TRUE(parsed.error().message().starts_with("parse error at line 1, column ")) << parsed.error().message();
  }
  // null is a valid document, so a caller must tell failure by ok() and not by a null value.
  auto null_value = parse_manifest("null");
  ASSERT_TRUE(null_value.ok());
  EXPECT_TRUE(null_value->is_null());
}

}  // namespace
}  // namespace inspection
