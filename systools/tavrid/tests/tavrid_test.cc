// Black-box tests of tavrid: every case builds a small root tree with firmware files and an
// identity table, runs the real program on it with --sysroot and checks its output and exit status.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support/temp_dir.h"

// Starts the tavrid binary as a child process for each scenario and compares its stdout, stderr
// and exit status with literal expected text. Test data flows one way: case structs hold device
// files and table entries, the table writers turn entries into bytes, Sysroot puts them on disk,
// and run_on passes that directory to run_tavrid, which returns a Result. A tree must be complete
// before the program starts, since the program reads it once per run. Cases share nothing but
// constants, so they can run in any order. Most groups are a struct of inputs and expectations,
// one parameterized test body and a list of named cases.
extern char **environ;

namespace {

namespace fs = std::filesystem;

// These are absolute paths as the program knows them; Sysroot::write places them below the
// temporary root. Product_sku is text such as "sku7\n" and is tried before the device-tree file,
// which holds four raw bytes.
const char kSmbiosSku[] = "/sys/class/dmi/id/product_sku";
const char kFdtSku[] = "/proc/device-tree/firmware/coreboot/sku-id";
// The four FRID sources are numbered in the order of preference the tests expect:
// FridFirstSourceWins supplies the first, second and fourth together and expects the text of the
// first.
const char kFrid1[] = "/sys/devices/platform/tavrin_acpi/FRID";
const char kFrid2[] = "/sys/devices/platform/QNF0001:00/FRID";
const char kFrid3[] = "/sys/devices/platform/QNFR0016:00/FRID";
const char kFrid4[] = "/proc/device-tree/firmware/tavrin/readonly-firmware-version";
const char kCustomizationId[] = "/sys/firmware/vpd/ro/customization_id";
const char kCustomLabelTag[] = "/sys/firmware/vpd/ro/custom_label_tag";
// Second source for the custom label tag, used when custom_label_tag is absent. With both files
// present, custom_label_tag wins.
const char kWhitelabelTag[] = "/sys/firmware/vpd/ro/whitelabel_tag";
const char kIdentityTable[] = "/usr/share/tavrin-config/identity.bin";

// Compared byte for byte with stderr, both for --help and after an argument error, so a change to
// the program's help text has to be made here too.
const char kUsage[] =
    "Usage: tavrid [options...]\n"
    "\n"
    "Options:\n"
    "  -h, --help              Show this help message and exit\n"
    "  -v, --verbose           Print debug messages to stderr that can help diagnose\n"
    "                          identity probe errors\n"
    "  -f, --filter KEY        Print only the value matching KEY, no shell quoting\n"
    "  --sku-id SKU            Override the SKU number (used by factory process)\n"
    "  --custom-label-tag TAG  Override the custom label tag (used by factory process)\n"
    "  --sysroot SYSROOT       Specify an alternative root directory for testing\n";

// Quiet runs must print exactly this on stderr when no entry matches, and the verbose tests expect
// it as the end of their log.
const char kNoMatchMessage[] =
    "No defined device identities matched this device.\n"
    "This is likely one of the following problems:\n"
    "- You are running an OS image for the wrong board on this device\n"
    "- Your device is not correctly provisioned (i.e., QBD or VPD unprovisioned)\n"
    "- model.yaml or Quarrow has not been set up for your correctly provisioned device\n"
    "\n"
    "Hint: you can always run \"tavrid -v\" for a full explanation.\n";

// Output for a device without a SKU and without a match. All three lines are still printed, so a
// script that evaluates them gets each variable set.
const char kNoIdentityOutput[] = "SKU='none'\nCONFIG_INDEX='unknown'\nFIRMWARE_MANIFEST_KEY=''\n";

// Requirement bits of a table entry, which can be combined: kSku | kFrid demands both. An entry
// with no bit set demands nothing. kLabel and kCustomization both refer to the entry's single
// custom text and differ in which device value it is compared with.
constexpr uint32_t kSku = 0x1;
constexpr uint32_t kLabel = 0x2;
constexpr uint32_t kCustomization = 0x4;
constexpr uint32_t kFrid = 0x8;

// ---- identity.bin writer ----

void put_le32(std::string &out, uint32_t value) {
  // Emits the lowest byte first by shifting, so the file has the same bytes whatever the host's
  // byte order: 258 becomes 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// An entry with raw string offsets.
struct RawEntry {
  // Offsets count from the start of the string area, not of the file. On disk these are five
  // 32-bit fields in this order, 20 bytes per entry.
  uint32_t flags, frid_offset, sku, custom_offset, key_offset;
};

// Layout is an 8-byte header (version, count), the 20-byte entries, then the string area. The
// count is passed separately from the entries so that a test can make the header disagree with the
// data, and nothing is validated here for the same reason.
std::string table_bytes(uint32_t version, uint32_t count, const std::vector<RawEntry> &entries,
                        const std::string &strings) {
  std::string out;
  put_le32(out, version);
  put_le32(out, count);
  for (const RawEntry &e : entries) {
    // Fields are written one at a time in file order, so the bytes don't depend on how the
    // compiler lays out RawEntry.
    for (uint32_t field : {e.flags, e.frid_offset, e.sku, e.custom_offset, e.key_offset})
      put_le32(out, field);
  }
  return out + strings;
}

// An entry with its texts; custom is the customization id or custom label tag.
struct Entry {
  uint32_t flags;
  std::string frid;
  uint32_t sku;
  // One text serves both uses; the flags decide whether it is compared as a customization id or as
  // a custom label tag.
  std::string custom;
  std::string key;
};

// Builds a well-formed table by laying out the texts and filling in their offsets. For {kSku, "",
// 7, "", "model-a"} the FRID text lands at 0, the custom text at 1 and the key at 2, giving 10
// string bytes and a file of 8 + 20 + 10 = 38 bytes. Equal texts are stored again rather than
// shared.
std::string identity_table(const std::vector<Entry> &entries) {
  std::string strings;
  auto add = [&strings](const std::string &text) {
    // The offset has to be taken before the text is appended, because it is the old end of the
    // area where the new text starts. The NUL pushed afterwards ends the text, so an empty string
    // still occupies one byte.
    uint32_t offset = static_cast<uint32_t>(strings.size());
    strings += text;
    strings.push_back('\0');
    return offset;
  };
  std::vector<RawEntry> raw;
  for (const Entry &e : entries) {
    uint32_t frid = add(e.frid), custom = add(e.custom), key = add(e.key);
    raw.push_back({e.flags, frid, e.sku, custom, key});
  }
  // Version 4 is the one the program accepts; tests for other versions or wrong counts call
  // table_bytes directly.
  return table_bytes(4, static_cast<uint32_t>(raw.size()), raw, strings);
}

// ---- root tree and program runner ----

using Files = std::map<std::string, std::string>;

// A temporary directory that stands in for the device's root. It starts with the given files and
// can be extended with write() until the program is run on it.
class Sysroot {
 public:
  explicit Sysroot(const Files &files = {}) : dir_("tavrid-test") {
    for (const auto &[path, content] : files) write(path, content);
  }

  void write(const std::string &path, const std::string &content) const {
    // The leading slash must go first: joining a std::filesystem path with an absolute one
    // discards the left side, and the write would then aim at the host's real /sys or /proc.
    fs::path file = fs::path(dir_.path()) / fs::path(path).relative_path();
    fs::create_directories(file.parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content is on disk before a program run follows. Binary mode keeps NULs and newlines as
    // given, and writing a path again replaces its content.
    std::ofstream(file, std::ios::binary) << content;
  }
  std::string path() const { return dir_.path(); }

 private:
  test_support::TempDir dir_;
};

struct Result {
  // Exit code of a normal exit, or 128 plus the signal number if the program was killed.
  int status;
  std::string out;
  std::string err;
};

// Returns the whole file, NULs included. For an empty file the stream insertion sets an error flag
// on the string stream, but str() still gives "", which is what tests expecting silence compare
// with.
std::string read_file(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs build/bin/tavrid (as "tavrid") with the given arguments.
Result run_tavrid(const std::vector<std::string> &args) {
  // The directory with the built program comes from the environment. Without it there is nothing
  // to test, so the exception fails the test instead of letting it pass or skip.
  const char *bin_dir = getenv("BIN_DIR");
  if (!bin_dir) throw std::runtime_error("BIN_DIR is not set");
  std::string program = std::string(bin_dir) + "/tavrid";
  // The captured output goes into a directory of its own, so it never appears in the tree that the
  // program under test reads.
  Sysroot capture;
  std::string out_path = capture.path() + "/stdout", err_path = capture.path() + "/stderr";

  // The argv entries point into the strings of args, which must stay alive and unchanged until
  // posix_spawn returns. The casts are needed only because the interface takes char *; the list
  // must end with a null pointer.
  std::vector<char *> argv{const_cast<char *>("tavrid")};
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is empty, so a program that tried to read it would get end of file at once.
  // Sending stdout and stderr to files rather than pipes means the child can't stall on a full
  // pipe while the loop below only polls for its exit.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value, not through errno and -1. The file
  // actions are destroyed before this test so that both paths release them.
  if (spawned != 0) throw std::runtime_error("cannot start " + program);
  // A run that blocks (on a FIFO, for example) is ended after 20 s and reported as killed.
  int wait_status = 0;
  // waitpid with WNOHANG returns 0 while the child is still running, and each turn then sleeps 5
  // ms. The count reaches exactly 20000 after 4000 turns, so the step must keep dividing that
  // limit or the kill is skipped. After SIGKILL the loop goes on until the child has been reaped.
  for (int waited_ms = 0; waitpid(pid, &wait_status, WNOHANG) == 0; waited_ms += 5) {
    if (waited_ms == 20000) kill(pid, SIGKILL);
    usleep(5000);
  }
  // Folds both kinds of ending into one number, as shells do: a run ended by SIGKILL (9) gives
  // 137, which cannot be mistaken for the 0 or 1 that the tests expect.
  int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return {status, read_file(out_path), read_file(err_path)};
}

// The sysroot goes first, so that an option at the end of args really lacks its argument.
Result run_on(const Sysroot &root, std::vector<std::string> args) {
  // Args is a copy, so inserting here leaves the caller's list alone, and a case's arguments can
  // be used for several runs.
  args.insert(args.begin(), {"--sysroot", root.path()});
  return run_tavrid(args);
}

// Names a table case in test names and failure reports.
template <typename Case>
  requires requires(const Case &c) { c.name; }
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the case
// structs. The constraint limits it to types with a name member; others keep the default printing.
void PrintTo(const Case &c, std::ostream *os) {
  *os << c.name;
}

// Expected unfiltered stdout. Values are put between the quotes as they are, so pass "none" for a
// missing SKU, and "unknown" with an empty key when nothing matches.
std::string output(const std::string &sku, const std::string &index, const std::string &key) {
  return "SKU='" + sku + "'\nCONFIG_INDEX='" + index + "'\nFIRMWARE_MANIFEST_KEY='" + key + "'\n";
}

// ---- output lines and the filter ----

struct OutputCase {
  const char *name;
  std::vector<std::string> args;
  // Complete expected stdout. With a filter this is the bare value, without quotes or a trailing
  // newline.
  std::string out;
  int status;
};

class TavridOutput : public testing::TestWithParam<OutputCase> {};

TEST_P(TavridOutput, PrintsLinesOrFilteredValue) {
  const OutputCase &c = GetParam();
  // One device with SKU 7 and one entry requiring it, so a case without --sku-id matches entry 0
  // and a case with --sku-id 8 matches nothing.
  Sysroot root({{kSmbiosSku, "sku7\n"},
                {kIdentityTable, identity_table({{kSku, "", 7, "", "model-a"}})}});
  Result r = run_on(root, c.args);
  EXPECT_EQ(r.out, c.out);
  EXPECT_EQ(r.status, c.status);
}

// The filter changes only what is printed, not the exit status. An unknown key such as "FRID" or
// the lower-case "sku" prints nothing yet exits 0 when the device matched, while the same kind of
// filter exits 1 when it did not.
INSTANTIATE_TEST_SUITE_P(
    Cases, TavridOutput,
    testing::Values(
        OutputCase{"Match", {}, output("7", "0", "model-a"), 0},
        OutputCase{"FilterSku", {"-f", "SKU"}, "7", 0},
        OutputCase{"FilterIndex", {"--filter=CONFIG_INDEX"}, "0", 0},
        OutputCase{"FilterKey", {"--filter", "FIRMWARE_MANIFEST_KEY"}, "model-a", 0},
        OutputCase{"FilterUnknownKey", {"-f", "FRID"}, "", 0},
        OutputCase{"FilterIsCaseSensitive", {"-f", "sku"}, "", 0},
        OutputCase{"NoMatch", {"--sku-id", "8"}, output("8", "unknown", ""), 1},
        OutputCase{"NoMatchFilterIndex", {"--sku-id", "8", "-f", "CONFIG_INDEX"}, "unknown", 1},
        OutputCase{"NoMatchFilterUnknownKey", {"--sku-id", "8", "-f", "X"}, "", 1}),
    [](const auto &info) { return info.param.name; });

// The only entry demands SKU 7 and the tree has no SKU file. Comparing stderr for equality proves
// that probe messages about missing data stay hidden without -v.
TEST(TavridOutput, NoMatchMessageIsAllThatQuietRunsPrintOnStderr) {
  Sysroot root({{kIdentityTable, identity_table({{kSku, "", 7, "", "model-a"}})}});
  Result r = run_on(root, {});
  EXPECT_EQ(r.out, kNoIdentityOutput);
  EXPECT_EQ(r.err, kNoMatchMessage);
  EXPECT_EQ(r.status, 1);
}

// ---- tables that are rejected or corrupted ----

struct TableCase {
  const char *name;
  // False leaves the file out altogether, which is a different case from a file that exists with
  // no bytes.
  bool present;
  std::string table;
  // Text that must occur somewhere in the -v log; the log also holds probe messages, so it isn't
  // compared whole.
  std::string message;
};

class TavridTable : public testing::TestWithParam<TableCase> {};

// An unusable table must look like an unknown device on stdout and differ only in the log. The
// last check makes sure no entry was accepted before the table was refused.
TEST_P(TavridTable, YieldsNoIdentity) {
  const TableCase &c = GetParam();
  Sysroot root;
  if (c.present) root.write(kIdentityTable, c.table);
  Result r = run_on(root, {"-v"});
  EXPECT_EQ(r.out, kNoIdentityOutput);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("is a match"), std::string::npos) << r.err;
}

// The explicit length keeps the terminating NUL, which the usual constructor would drop. Valid
// offsets are therefore 0 to 7, and 8 is the first one outside.
const std::string kOneString("model-a\0", 8);

// The sizes sit at the limits. Seven bytes is one short of the header; a count of 2 needs 8 + 40 =
// 48 bytes where the file has 28; and 0xffffffff entries need about 86 billion bytes, more than 32
// bits can express. NoEntries is the accepted neighbour of these cases: its table is read, and
// only the match fails.
INSTANTIATE_TEST_SUITE_P(
    Rejected, TavridTable,
    testing::Values(
        TableCase{"Missing", false, "", "Failed to read omnimage device identity table\n"},
        TableCase{"Empty", true, "", "Identity table corrupted (too small?)\n"},
        TableCase{"SevenBytes", true, std::string("\4\0\0\0\0\0\0", 7),
                  "Identity table corrupted (too small?)\n"},
        TableCase{"WrongVersion", true, table_bytes(3, 0, {}, ""),
                  "Incorrect table version: expected 4, got 3\n"},
        // N claims one entry more than the file holds: nothing is read from the entries.
        TableCase{"CountOneTooMany", true, table_bytes(4, 2, {{0, 0, 0, 0, 0}}, ""),
                  "Table file is too small to contain all entries\n"},
        TableCase{"HugeCount", true, table_bytes(4, 0xffffffff, {{0, 0, 0, 0, 0}}, kOneString),
                  "Table file is too small to contain all entries\n"},
        // Exactly 8 bytes with N = 0 is a valid table that matches nothing.
        TableCase{"NoEntries", true, table_bytes(4, 0, {}, ""),
                  std::string("There are 0 possible identities\n") + kNoMatchMessage}),
    [](const auto &info) { return info.param.name; });

// Common start of the message; each case appends the index of the offending entry and the closing
// parenthesis.
const char kCorrupted[] = "Identity table corrupted (string offset out of range in identity ";

// Each table has one bad offset. KeyFarOutside tests wraparound: the string area starts at byte
// 28, and 28 + 0xfffffff0 in 32 bits is 12, which would fall back inside the file. KeyWithoutNul
// has an offset in range, but its text runs to the end of the file unterminated. The FRID and
// custom cases set the matching flag, because those offsets count only when the entry uses them,
// and keep the key offset valid so that it can't be the cause.
INSTANTIATE_TEST_SUITE_P(
    BadStringOffsets, TavridTable,
    testing::Values(
        TableCase{"KeyAtEndOfArea", true, table_bytes(4, 1, {{0, 0, 0, 0, 8}}, kOneString),
                  std::string(kCorrupted) + "0)\n"},
        TableCase{"KeyFarOutside", true, table_bytes(4, 1, {{0, 0, 0, 0, 0xfffffff0}}, kOneString),
                  std::string(kCorrupted) + "0)\n"},
        TableCase{"EmptyStringArea", true, table_bytes(4, 1, {{0, 0, 0, 0, 0}}, ""),
                  std::string(kCorrupted) + "0)\n"},
        TableCase{"KeyWithoutNul", true, table_bytes(4, 1, {{0, 0, 0, 0, 0}}, "model-a"),
                  std::string(kCorrupted) + "0)\n"},
        TableCase{"FridOutside", true, table_bytes(4, 1, {{kFrid, 100, 0, 0, 0}}, kOneString),
                  std::string(kCorrupted) + "0)\n"},
        TableCase{"CustomizationIdOutside", true,
                  table_bytes(4, 1, {{kCustomization, 0, 0, 9, 0}}, kOneString),
                  std::string(kCorrupted) + "0)\n"},
        TableCase{"CustomLabelTagOutside", true,
                  table_bytes(4, 1, {{kLabel, 0, 0, 9, 0}}, kOneString),
                  std::string(kCorrupted) + "0)\n"},
        // A later bad entry spoils the table even though entry 0 would match.
        TableCase{"SecondEntryBad", true,
                  table_bytes(4, 2, {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 8}}, kOneString),
                  std::string(kCorrupted) + "1)\n"}),
    [](const auto &info) { return info.param.name; });

// ---- matching rules ----

struct MatchCase {
  const char *name;
  // Files of the device, without the identity table, which the test writes itself from the
  // entries.
  Files device;
  std::vector<std::string> args;
  std::vector<Entry> entries;
  std::string index;  // "unknown" when nothing matches
  // Manifest key of the expected entry, empty when nothing matches.
  std::string key;
};

class TavridMatch : public testing::TestWithParam<MatchCase> {};

// Checks the index as well as the key, so picking a wrong entry shows up even if its key were the
// same.
TEST_P(TavridMatch, ReportsFirstMatchingEntry) {
  const MatchCase &c = GetParam();
  Sysroot root(c.device);
  root.write(kIdentityTable, identity_table(c.entries));
  Result r = run_on(root, c.args);
  // A device here has either no SKU or SKU 7, and the expected output relies on that. A case with
  // another number or with --sku-id would need its SKU added to MatchCase.
  bool has_sku = c.device.count(kSmbiosSku) || c.device.count(kFdtSku);
  EXPECT_EQ(r.out, output(has_sku ? "7" : "none", c.index, c.key));
  EXPECT_EQ(r.status, c.index == "unknown" ? 1 : 0);
}

const Files kSku7{{kSmbiosSku, "sku7\n"}};

// Entries ahead of the expected one are near misses. In AllRequirementsMustHold entry 0 has the
// wrong customization id, entry 1 the wrong SKU, and entry 2 fits although its texts differ in
// case. "BoardX.1234.0\n" is compared as "BoardX", but without a dot the newline stays part of the
// FRID. A missing FRID or label tag compares as empty text, whereas a missing SKU never satisfies
// kSku, not even for 0. A device with a non-empty label tag accepts only entries with kLabel, so
// even an entry without requirements is passed over.
INSTANTIATE_TEST_SUITE_P(
    Rules, TavridMatch,
    testing::Values(
        MatchCase{"FirstMatchWins",
                  kSku7,
                  {},
                  {{kSku, "", 5, "", "a"}, {kSku, "", 7, "", "b"}, {kSku, "", 7, "", "c"}},
                  "1",
                  "b"},
        MatchCase{"FlagsZeroMatchesAnyDevice", kSku7, {}, {{kSku, "", 9, "", "a"}, {0, "", 0, "", "b"}},
                  "1", "b"},
        MatchCase{"FlagsZeroWithoutAnyDeviceData", {}, {}, {{0, "", 0, "", "k"}}, "0", "k"},
        MatchCase{"SkuRequiredButDeviceHasNone", {}, {}, {{kSku, "", 0, "", "a"}}, "unknown", ""},
        MatchCase{"UnknownFlagBitsIgnored", kSku7, {}, {{0xfffffff0 | kSku, "", 7, "", "a"}}, "0", "a"},
        MatchCase{"EmptyManifestKey", kSku7, {}, {{kSku, "", 7, "", ""}}, "0", ""},
        MatchCase{"AllRequirementsMustHold",
                  {{kSmbiosSku, "sku7\n"}, {kFrid1, "BoardX.42\n"}, {kCustomizationId, "acme-1\n"}},
                  {},
                  {{kSku | kFrid | kCustomization, "boardx", 7, "acme-2", "a"},
                   {kSku | kFrid | kCustomization, "boardx", 8, "acme-1", "b"},
                   {kSku | kFrid | kCustomization, "boardx", 7, "ACME-1", "c"}},
                  "2",
                  "c"},
        MatchCase{"FridIgnoresCase",
                  {{kFrid1, "BoardX.1234.0\n"}},
                  {},
                  {{kFrid, "boardy", 0, "", "a"}, {kFrid, "BOARDX", 0, "", "b"}},
                  "1",
                  "b"},
        MatchCase{"FridWithoutDotKeepsNewline",
                  {{kFrid1, "BoardX\n"}},
                  {},
                  {{kFrid, "BoardX", 0, "", "a"}, {kFrid, "boardx\n", 0, "", "b"}},
                  "1",
                  "b"},
        MatchCase{"NoFridMatchesOnlyEmptyText",
                  {},
                  {},
                  {{kFrid, "boardx", 0, "", "a"}, {kFrid, "", 0, "", "b"}},
                  "1",
                  "b"},
        MatchCase{"FridSecondSource", {{kFrid2, "Second.1\n"}}, {}, {{kFrid, "second", 0, "", "a"}},
                  "0", "a"},
        MatchCase{"FridThirdSource", {{kFrid3, "Third.1\n"}}, {}, {{kFrid, "third", 0, "", "a"}},
                  "0", "a"},
        MatchCase{"FridDeviceTreeSource", {{kFrid4, std::string("Fourth\0", 7)}}, {},
                  {{kFrid, "fourth", 0, "", "a"}}, "0", "a"},
        MatchCase{"FridFirstSourceWins",
                  {{kFrid1, "First.1\n"}, {kFrid2, "Second.1\n"}, {kFrid4, "Fourth.1"}},
                  {},
                  {{kFrid, "second", 0, "", "a"}, {kFrid, "fourth", 0, "", "b"},
                   {kFrid, "first", 0, "", "c"}},
                  "2",
                  "c"},
        MatchCase{"CustomizationIdIgnoresCase",
                  {{kCustomizationId, "Vendor-X\n"}},
                  {},
                  {{kCustomization, "", 0, "vendor-y", "a"}, {kCustomization, "", 0, "VENDOR-x", "b"}},
                  "1",
                  "b"},
        MatchCase{"CustomLabelTagNeedsLabelEntry",
                  {{kCustomLabelTag, "Acme\n"}},
                  {},
                  {{0, "", 0, "", "a"}, {kLabel, "", 0, "other", "b"}, {kLabel, "", 0, "ACME", "c"}},
                  "2",
                  "c"},
        MatchCase{"CustomLabelTagOnlyMatchesLabelEntries", {{kCustomLabelTag, "acme\n"}}, {},
                  {{0, "", 0, "", "a"}, {kCustomization, "", 0, "acme", "b"}}, "unknown", ""},
        MatchCase{"WhitelabelTagIsSecondSource", {{kWhitelabelTag, "acme\n"}}, {},
                  {{0, "", 0, "", "a"}, {kLabel, "", 0, "acme", "b"}}, "1", "b"},
        MatchCase{"CustomLabelTagBeforeWhitelabelTag",
                  {{kCustomLabelTag, "acme\n"}, {kWhitelabelTag, "other\n"}},
                  {},
                  {{kLabel, "", 0, "other", "a"}, {kLabel, "", 0, "acme", "b"}},
                  "1",
                  "b"},
        MatchCase{"EmptyCustomLabelTagIsNoTag", {{kCustomLabelTag, "\n"}}, {}, {{0, "", 0, "", "a"}},
                  "0", "a"},
        MatchCase{"LabelEntryWithoutDeviceTag", {}, {},
                  {{kLabel, "", 0, "acme", "a"}, {kLabel, "", 0, "", "b"}}, "1", "b"},
        MatchCase{"CustomLabelTagOverride",
                  {},
                  {"--custom-label-tag", "Acme"},
                  {{0, "", 0, "", "a"}, {kLabel, "", 0, "acme", "b"}},
                  "1",
                  "b"},
        MatchCase{"OverrideReplacesVpdTag",
                  {{kCustomLabelTag, "other\n"}},
                  {"--custom-label-tag", "acme"},
                  {{kLabel, "", 0, "other", "a"}, {kLabel, "", 0, "acme", "b"}},
                  "1",
                  "b"},
        // The override comes after the both-tags test, so it does not trip it.
        MatchCase{"OverrideWithCustomizationId",
                  {{kCustomizationId, "cid\n"}},
                  {"--custom-label-tag", "acme"},
                  {{kLabel, "", 0, "acme", "a"}},
                  "0",
                  "a"}),
    [](const auto &info) { return info.param.name; });

// Counterpart of the BadStringOffsets cases: only offsets that an entry's flags put to use can
// spoil a table. The key offset is used whatever the flags, so it stays valid here and yields
// "model-a".
TEST(TavridMatch, UnusedStringOffsetsAreNotChecked) {
  // Entry 0 carries out-of-range FRID and customization offsets but uses neither.
  Sysroot root({{kIdentityTable, table_bytes(4, 1, {{0, 500, 0, 0xffffffff, 0}}, kOneString)}});
  Result r = run_on(root, {});
  EXPECT_EQ(r.out, output("none", "0", "model-a"));
  EXPECT_EQ(r.status, 0);
}

// ---- SKU sources ----

struct SkuCase {
  const char *name;
  Files device;
  std::vector<std::string> args;
  // Printed value as decimal text, or "none" when no source gives a SKU.
  std::string sku;
  std::string log;  // expected in the -v log
};

class TavridSku : public testing::TestWithParam<SkuCase> {};

// Filtering on SKU leaves just the number on stdout, while the log on stderr tells which source
// supplied it. No identity table is present, so the exit status says nothing about the SKU and
// isn't checked.
TEST_P(TavridSku, ReadsSku) {
  const SkuCase &c = GetParam();
  Sysroot root(c.device);
  std::vector<std::string> args{"-v", "-f", "SKU"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  Result r = run_on(root, args);
  EXPECT_EQ(r.out, c.sku);
  EXPECT_NE(r.err.find(c.log), std::string::npos) << r.err;
}

// Big-endian bytes 00 00 01 02, that is 1 * 256 + 2 = 258. The length is given because the text
// starts with NULs.
const std::string kFdt258("\0\0\1\2", 4);

// Numbers are reduced to 32 bits: "sku-5" gives 2^32 - 5 = 4294967291, "sku4294967298" gives 2,
// and --sku-id 4294967297 gives 1. The SMBIOS text needs a newline right after the digits; without
// it the file is rejected, the log quotes whatever followed, and the device tree is tried. A wrong
// prefix gets the "too short" message as well. In SmbiosBeforeFdt the FRID line directly after the
// SKU line shows that the device-tree file was not consulted. An override takes effect after
// probing, so the probe's messages still appear.
INSTANTIATE_TEST_SUITE_P(
    Sources, TavridSku,
    testing::Values(
        SkuCase{"Smbios", {{kSmbiosSku, "sku123\n"}}, {}, "123", "Read SKU=123 (from SMBIOS)\n"},
        SkuCase{"SmbiosBeforeFdt", {{kSmbiosSku, "sku123\n"}, {kFdtSku, kFdt258}}, {}, "123",
                "Read SKU=123 (from SMBIOS)\nDevice has no FRID\n"},
        SkuCase{"SmbiosNegativeKeptIn32Bits", {{kSmbiosSku, "sku-5\n"}}, {}, "4294967291",
                "Read SKU=4294967291 (from SMBIOS)\n"},
        SkuCase{"SmbiosWideKeptIn32Bits", {{kSmbiosSku, "sku4294967298\n"}}, {}, "2",
                "Read SKU=2 (from SMBIOS)\n"},
        SkuCase{"SmbiosWithoutNewlineFallsBackToFdt",
                {{kSmbiosSku, "sku123"}, {kFdtSku, kFdt258}},
                {},
                "258",
                "Extra data at end of SKU file \"\"\nRead SKU=258 (from FDT)\n"},
        SkuCase{"SmbiosExtraData", {{kSmbiosSku, "sku12x\n"}}, {}, "none",
                "Extra data at end of SKU file \"x\n\"\n"},
        SkuCase{"SmbiosTooShort", {{kSmbiosSku, "sku1"}}, {}, "none", "SKU file is too short\n"},
        SkuCase{"SmbiosWrongPrefix", {{kSmbiosSku, "SKU12\n"}, {kFdtSku, kFdt258}}, {}, "258",
                "SKU file is too short\n"},
        SkuCase{"FdtBigEndian", {{kFdtSku, kFdt258}}, {}, "258", "Read SKU=258 (from FDT)\n"},
        SkuCase{"FdtWrongLength", {{kFdtSku, std::string("\0\1\2", 3)}}, {}, "none",
                "FDT SKU file should always be 4 bytes\nSystem has no SKU ID (this is normal on "
                "some models, especially older ones)\n"},
        SkuCase{"NoSource", {}, {}, "none",
                "System has no SKU ID (this is normal on some models, especially older ones)\n"},
        SkuCase{"OverrideHex", {}, {"--sku-id", "0x10"}, "16", "System has no SKU ID"},
        SkuCase{"OverrideOctal", {}, {"--sku-id", "010"}, "8", "System has no SKU ID"},
        SkuCase{"OverrideKeptIn32Bits", {}, {"--sku-id", "4294967297"}, "1", "System has no SKU ID"},
        SkuCase{"OverrideAfterProbe", {{kSmbiosSku, "sku123\n"}}, {"--sku-id", "42"}, "42",
                "Read SKU=123 (from SMBIOS)\n"}),
    [](const auto &info) { return info.param.name; });

// ---- command line ----

struct ArgumentCase {
  const char *name;
  std::vector<std::string> args;
  std::string message;  // printed before the usage text
};

class TavridArguments : public testing::TestWithParam<ArgumentCase> {};

// The table would match any device, so empty stdout shows that the arguments were refused before
// an identity was reported. Stderr must be the one-line message followed by the usage text and
// nothing else.
TEST_P(TavridArguments, RefusedWithUsage) {
  const ArgumentCase &c = GetParam();
  Sysroot root({{kIdentityTable, identity_table({{0, "", 0, "", "a"}})}});
  Result r = run_on(root, c.args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, c.message + kUsage);
}

// A bad letter in a group is reported with the whole argument, so "-vx" is named rather than "-x".
// An unknown option is reported ahead of a positional argument that precedes it, as with "foo
// -xv". Asking for help doesn't excuse other errors: -h with a stray word or a bad number still
// fails with status 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, TavridArguments,
    testing::Values(
        ArgumentCase{"UnknownLong", {"--bogus"}, "Unknown argument: --bogus\n"},
        ArgumentCase{"UnknownLongWithValue", {"--bogus=1"}, "Unknown argument: --bogus=1\n"},
        ArgumentCase{"UnknownShort", {"-x"}, "Unknown argument: -x\n"},
        ArgumentCase{"UnknownShortLastInGroup", {"-vx"}, "Unknown argument: -vx\n"},
        ArgumentCase{"UnknownShortFirstInGroup", {"-xv"}, "Unknown argument: -xv\n"},
        ArgumentCase{"UnknownShortAfterPositional", {"foo", "-xv"}, "Unknown argument: -xv\n"},
        ArgumentCase{"FilterWithoutKey", {"-f"}, "Unknown argument: -f\n"},
        ArgumentCase{"GroupedFilterWithoutKey", {"-vf"}, "Unknown argument: -vf\n"},
        ArgumentCase{"LongFilterWithoutKey", {"--filter"}, "Unknown argument: --filter\n"},
        ArgumentCase{"SkuIdWithoutValue", {"--sku-id"}, "Unknown argument: --sku-id\n"},
        ArgumentCase{"Positional", {"foo"}, "Unknown argument: foo\n"},
        ArgumentCase{"HelpWithPositional", {"-h", "foo"}, "Unknown argument: foo\n"},
        ArgumentCase{"EmptySkuId", {"--sku-id", ""}, "Invalid argument for --sku-id: \n"},
        ArgumentCase{"SkuIdTrailingLetters", {"--sku-id", "12ab"},
                     "Invalid argument for --sku-id: 12ab\n"},
        ArgumentCase{"SkuIdNotANumber", {"--sku-id=abc"}, "Invalid argument for --sku-id: abc\n"},
        ArgumentCase{"HelpWithBadSkuId", {"--help", "--sku-id", "0x"},
                     "Invalid argument for --sku-id: 0x\n"}),
    [](const auto &info) { return info.param.name; });

// Calls run_tavrid without a sysroot, since valid help requests end before a device result is
// printed. The usage text goes to stderr even on success, which keeps stdout empty for callers
// that evaluate it.
TEST(TavridArguments, HelpPrintsUsageAndExitsZero) {
  // The first element spells out its type so that the list's element type can be deduced; the
  // others can then be plain brace lists.
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-h"}, {"--help", "-v"}, {"-vh", "--sku-id", "3"}}) {
    Result r = run_tavrid(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kUsage);
  }
}

// ---- vital product data with both tags ----

struct BothTagsCase {
  const char *name;
  Files device;
};

class TavridBothTags : public testing::TestWithParam<BothTagsCase> {};

// Both entries are ones a device could otherwise match, so the empty stdout comes from the
// conflict itself. The second run shows that overriding the tag and the SKU doesn't lift the
// refusal, because the files are judged before overrides apply.
TEST_P(TavridBothTags, RefusedWithoutOutput) {
  Sysroot root(GetParam().device);
  root.write(kIdentityTable, identity_table({{0, "", 0, "", "a"}, {kLabel, "", 0, "", "b"}}));
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{}, {"--custom-label-tag", "x", "--sku-id", "1"}}) {
    Result r = run_on(root, args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Device has both a customization_id and a custom_label_tag. VPD invalid?\n");
  }
}

// Existence of the files is what counts, not their content: BothEmpty is refused too, although an
// empty label tag on its own is treated as no tag. The whitelabel_tag file conflicts in the same
// way as custom_label_tag.
INSTANTIATE_TEST_SUITE_P(
    Vpd, TavridBothTags,
    testing::Values(
        BothTagsCase{"CustomLabelTag", {{kCustomizationId, "cid\n"}, {kCustomLabelTag, "acme\n"}}},
        BothTagsCase{"WhitelabelTag", {{kCustomizationId, "cid\n"}, {kWhitelabelTag, "acme\n"}}},
        BothTagsCase{"BothEmpty", {{kCustomizationId, ""}, {kCustomLabelTag, ""}}}),
    [](const auto &info) { return info.param.name; });

// ---- verbose log ----

TEST(TavridLog, VerboseExplainsEveryRequirement) {
  Sysroot root({{kSmbiosSku, "sku7\n"},
                {kFrid1, "BoardX.5\n"},
                {kIdentityTable, identity_table({{kSku | kCustomization, "", 8, "cid", "a"},
                                                 {kFrid, "boardy", 0, "", "b"},
                                                 {kSku | kFrid, "BOARDX", 7, "", "c"},
                                                 {0, "", 0, "", "d"}})}});
  Result r = run_on(root, {"--verbose"});
  EXPECT_EQ(r.out, output("7", "2", "c"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Read SKU=7 (from SMBIOS)\n"
            "Read FRID \"BoardX\"\n"
            "Device has no customization_id (this is to be expected on models released in 2018 "
            "and later)\n"
            "Device has no custom_label_tag (this is to be expected, except of custom label "
            "devices)\n"
            "There are 4 possible identities\n"
            "\nIdentity 0:\n"
            "  Requires SKU ID == 8 (7 does not match)\n"
            "  Requires customization_id == \"cid\" (mismatch, device has no customization_id)\n"
            "Identity 0 is incompatible.\n"
            "\nIdentity 1:\n"
            "  Requires FRID == \"boardy\" (\"BoardX\" does not match)\n"
            "Identity 1 is incompatible.\n"
            "\nIdentity 2:\n"
            "  Requires FRID == \"BOARDX\" (matches!)\n"
            "  Requires SKU ID == 7 (matches!)\n"
            "Identity 2 is a match!\n");
}

// The override gives the device a label tag next to its customization id. Identity 0 then fails
// although its customization id matches, since it lacks kLabel, and identity 1 fails on the tag's
// text. The probe still logs that there is no custom_label_tag, because it looks at the files
// only.
TEST(TavridLog, VerboseExplainsCustomLabelRule) {
  Sysroot root({{kCustomizationId, "Vendor\n"},
                {kIdentityTable, identity_table({{kCustomization, "", 0, "vendor", "a"},
                                                 {kLabel, "", 0, "acme", "b"}})}});
  Result r = run_on(root, {"-v", "--custom-label-tag", "other"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "System has no SKU ID (this is normal on some models, especially older ones)\n"
            "Device has no FRID\n"
            "Read customization_id=\"Vendor\" (from VPD)\n"
            "Device has no custom_label_tag (this is to be expected, except of custom label "
            "devices)\n"
            "There are 2 possible identities\n"
            "\nIdentity 0:\n"
            "  Requires customization_id == \"vendor\" (matches!)\n"
            "mismatch, as the config has no custom-label-tag, but this device does\n"
            "Identity 0 is incompatible.\n"
            "\nIdentity 1:\n"
            "  Requires custom_label_tag == \"acme\" (\"other\" does not match)\n"
            "Identity 1 is incompatible.\n" +
                std::string(kNoMatchMessage));
}

// A single -v explains the result; the second raises the level to include each file that could not
// be opened. Missing files are normal while sources are tried in turn, so they would clutter the
// first level.
TEST(TavridLog, OpenFailuresNeedTwoVerboseOptions) {
  Sysroot root;
  std::string missing = "Failed to open \"" + root.path() +
                        "/sys/class/dmi/id/product_sku\" for reading: No such file or directory\n";
  EXPECT_EQ(run_on(root, {"-v"}).err.find(missing), std::string::npos);
  EXPECT_NE(run_on(root, {"-vv"}).err.find(missing), std::string::npos);
}

// With the 37 characters of "/usr/share/tavrin-config/identity.bin" the path comes to 4127, beyond
// Linux's PATH_MAX of 4096. The directory needn't exist: the length is refused first, and the
// message appears without -v.
TEST(TavridLog, OverlongPathIsRefused) {
  std::string sysroot(4090, 'a');
  Result r = run_tavrid({"--sysroot", sysroot});
  EXPECT_EQ(r.out, kNoIdentityOutput);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("File path too long!\n  sysroot=" + sysroot +
                       "\n  dir=/usr/share/tavrin-config\n  file=identity.bin\n"
                       "Failed to read omnimage device identity table\n"),
            std::string::npos);
}

// ---- files that are not regular files ----

// Where a file is expected, a FIFO (which would block a reader for good) or a directory (whose
// reported size is no file size) is refused like a missing file, and the next source is tried.
struct OddFileCase {
  const char *name;
  const char *odd_path;  // made a FIFO and then a directory
  // The rest of the tree. It must not contain odd_path, or creating the FIFO or directory there
  // would fail because the name exists.
  Files files;
  std::string out;
  int status;
};

class TavridOddFile : public testing::TestWithParam<OddFileCase> {};

// Runs each case twice, on a fresh tree each time, as the same path can't be both a FIFO and a
// directory. A program that blocked on the FIFO would be killed by run_tavrid and fail the status
// check with 137.
TEST_P(TavridOddFile, IsRefusedWithoutWaiting) {
  const OddFileCase &c = GetParam();
  for (const bool fifo : {true, false}) {
    Sysroot root(c.files);
    const fs::path odd = fs::path(root.path()) / fs::path(c.odd_path).relative_path();
    // The case's files may lie in other directories, so the parent may not exist yet, and neither
    // mkfifo nor mkdir creates it.
    fs::create_directories(odd.parent_path());
    ASSERT_EQ(fifo ? mkfifo(odd.c_str(), 0600) : mkdir(odd.c_str(), 0700), 0) << odd;
    // Two verbose levels are needed, since failures to open a file aren't logged at the first.
    Result r = run_on(root, {"-vv"});
    EXPECT_EQ(r.out, c.out) << (fifo ? "FIFO" : "directory") << "\n" << r.err;
    EXPECT_EQ(r.status, c.status) << (fifo ? "FIFO" : "directory");
    // The reason differs by kind, which shows that the odd file itself was reached and refused
    // rather than found missing.
    EXPECT_NE(r.err.find("Failed to open \"" + odd.string() + "\" for reading: " +
                         (fifo ? "Invalid argument" : "Is a directory")),
              std::string::npos)
        << r.err;
  }
}

// The matching index reveals which SKU was found. Entry 0 needs SKU 0x0102 = 258 together with the
// FRID, so it matches only if the device-tree file was read; entry 1 needs the FRID alone and
// catches a device without a SKU.
const std::string kSkuAndFridTable =
    identity_table({{kSku | kFrid, "second", 0x0102, "", "by-fdt"}, {kFrid, "second", 0, "", "any"}});

// CustomizationIdIsAbsent also has a label tag, so it would be refused as a conflict if the odd
// file counted as a customization id. In the last case the SKU is still reported as 5, because a
// table that can't be read doesn't undo the probing.
INSTANTIATE_TEST_SUITE_P(
    Cases, TavridOddFile,
    testing::Values(
        OddFileCase{"SmbiosSkuFallsBackToDeviceTree", kSmbiosSku,
                    {{kFdtSku, std::string("\0\0\x01\x02", 4)}, {kFrid2, "Second.9\n"},
                     {kIdentityTable, kSkuAndFridTable}},
                    output("258", "0", "by-fdt"), 0},
        OddFileCase{"FirstFridSourceFallsBackToSecond", kFrid1,
                    {{kFrid2, "Second.9\n"}, {kIdentityTable, kSkuAndFridTable}},
                    output("none", "1", "any"), 0},
        OddFileCase{"CustomizationIdIsAbsent", kCustomizationId,
                    {{kCustomLabelTag, "acme\n"},
                     {kIdentityTable, identity_table({{kLabel, "", 0, "ACME", "label"}})}},
                    output("none", "0", "label"), 0},
        OddFileCase{"IdentityTableIsUnreadable", kIdentityTable, {{kFdtSku, std::string("\0\0\0\x05", 4)}},
                    output("5", "unknown", ""), 1}),
    [](const auto &info) { return info.param.name; });

}  // namespace
