/*
 * Checks the configuration parser from three sides: texts it must accept with the value each
 * gives, texts it must refuse with the exact message and position, and the built-in text against a
 * table kept here. The accepted and refused cases are data tables, each feeding one parameterized
 * test. The built-in text is compared with its table twice, once as a parsed value and once
 * character by character, by rendering the table back to JSON through layout, object and quote.
 * The last fixture covers load_config, which takes either the built-in text or a file written into
 * a temporary directory.
 */
#include "config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace inspection {
namespace {

// The outer braces form the entry list and the inner ones its single pair of name and collector,
// so the result is a configuration with exactly one entry.
FaiConfig one(const std::string& name, Collector collector) { return FaiConfig{{name, std::move(collector)}}; }

// Leaving out args and parser gives an empty list and DefaultParser, the same values a parsed
// command gets when those members are missing. So command("ls") is the expected value for {"cmd":
// "ls"}.
DataCommand command(std::string cmd, std::vector<std::string> args = {}, DataParser parser = DefaultParser{}) {
  return DataCommand{std::move(cmd), std::move(args), std::move(parser)};
}

// The opening brackets all come first, so nested_arrays(2) is [[]] and the deepest level is
// reached at character number count. The depth cases rely on that to compute both the nesting and
// the column.
std::string nested_arrays(size_t count) { return std::string(count, '[') + std::string(count, ']'); }

struct AcceptedCase {
  const char* name;
  std::string json;
  FaiConfig expected;
  // GoogleTest finds this overload by argument-dependent lookup and shows the case name in failure
  // output. Without it the struct would be printed as raw bytes.
  friend void PrintTo(const AcceptedCase& c, std::ostream* os) { *os << c.name; }
};

class AcceptedForms : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedForms, Parse) {
  const AcceptedCase& c = GetParam();
  const Result<FaiConfig> config = parse_config(c.json);
  // A refusal must end the test here, since the next line dereferences the result, and that needs
  // a value to be present.
  ASSERT_TRUE(config.ok()) << config.error().message();
  EXPECT_EQ(*config, c.expected);
}

// Raw strings keep JSON escapes as written: the two backslashes of \\d in the text decode to the
// single one in the expected pattern. The R"j( delimiter is needed where the text itself contains
// a parenthesis followed by a quote, which would end a plain raw string. In the array form
// trailing elements may be left out, so ["ls"] equals a command with default arguments and parser,
// but a DictParser array must still give null for an absent comment mark. Depth127 counts three
// objects around 124 arrays, 3 + 124 = 127, the deepest nesting shown as accepted.
const AcceptedCase kAccepted[] = {
        AcceptedCase{"Empty", " {}\n", {}},
        AcceptedCase{"CommandWithOnlyCmd", R"({"c": {"DataCommand": {"cmd": "ls"}}})", one("c", command("ls"))},
        AcceptedCase{"CommandWithEveryMember",
                     R"j({"c": {"DataCommand": {"parser": {"type": "RegexParser", "pattern": "x(?P<y>\\d)"},
                                               "args": ["-l", "/"], "cmd": "ls"}}})j",
                     one("c", command("ls", {"-l", "/"}, RegexParser{"x(?P<y>\\d)"}))},
        AcceptedCase{"TypeAnywhereAmongParserMembers",
                     R"({"c": {"DataCommand": {"cmd": "x", "parser": {"delimiter": "=", "type": "DictParser"}}}})",
                     one("c", command("x", {}, DictParser{"=", std::nullopt}))},
        AcceptedCase{"NullCommentMarkIsAbsent",
                     R"({"c": {"DataCommand": {"cmd": "x", "parser": {"type": "DictParser", "delimiter": ":", "comment_mark": null}}}})",
                     one("c", command("x", {}, DictParser{":", std::nullopt}))},
        AcceptedCase{"CommentMark",
                     R"({"c": {"DataCommand": {"cmd": "x", "parser": {"comment_mark": "#", "type": "DictParser", "delimiter": "="}}}})",
                     one("c", command("x", {}, DictParser{"=", "#"}))},
        AcceptedCase{"UnknownMembersIgnored",
                     R"({"c": {"DataCommand": {"cmd": "x", "note": {"a": [true, -1.5e3, "\u00e9", null]},
                                               "parser": {"type": "DefaultParser", "extra": [1, {"k": {}}]}}}})",
                     one("c", command("x"))},
        AcceptedCase{"FilesWithOnlyRoot", R"({"f": {"DataFiles": {"root": "/r"}}})", one("f", DataFiles{"/r", "**/*", false})},
        AcceptedCase{"FilesWithEveryMember",
                     R"({"f": {"DataFiles": {"read_content": true, "glob": "*.txt", "root": "/r", "x": 0}}})",
                     one("f", DataFiles{"/r", "*.txt", true})},
        AcceptedCase{"BuiltInByName", R"({"b": {"BuiltInCollector": "qbd_data"}})",
                     one("b", BuiltInCollector{BuiltInCollectorKind::QbdData})},
        AcceptedCase{"BuiltInAsObjectHoldingNull", R"({"b": {"BuiltInCollector": {"ro_qmvvd_board_id": null}}})",
                     one("b", BuiltInCollector{BuiltInCollectorKind::RoQmvvdBoardId})},
        AcceptedCase{"CommandArrays",
                     R"({"a": {"DataCommand": ["ls"]}, "b": {"DataCommand": ["ls", ["-a"]]},
                         "c": {"DataCommand": ["ls", [], ["DictParser", "=", null]]},
                         "d": {"DataCommand": ["ls", [], ["RegexParser", "p"]]},
                         "e": {"DataCommand": ["ls", [], ["DefaultParser"]]},
                         "f": {"DataCommand": ["ls", [], ["DictParser", ":", "#"]]}})",
                     FaiConfig{{"a", command("ls")},
                               {"b", command("ls", {"-a"})},
                               {"c", command("ls", {}, DictParser{"=", std::nullopt})},
                               {"d", command("ls", {}, RegexParser{"p"})},
                               {"e", command("ls")},
                               {"f", command("ls", {}, DictParser{":", "#"})}}},
        AcceptedCase{"FilesArrays", R"({"a": {"DataFiles": ["/r"]}, "b": {"DataFiles": ["/r", "*", true]}})",
                     FaiConfig{{"a", DataFiles{"/r", "**/*", false}}, {"b", DataFiles{"/r", "*", true}}}},
        AcceptedCase{"LaterDuplicateNameWins",
                     R"({"x": {"DataCommand": {"cmd": "first"}}, "x": {"BuiltInCollector": "signing_keys"}})",
                     one("x", BuiltInCollector{BuiltInCollectorKind::SigningKeys})},
        AcceptedCase{"EscapesInStrings", R"({"a\"b": {"DataCommand": {"cmd": "t\u00e9\ud83d\ude00\\\/\n"}}})",
                     one("a\"b", command("t\u00e9\U0001F600\\/\n"))},
        AcceptedCase{"Depth127",
                     R"({"c": {"DataCommand": {"cmd": "x", "deep": )" + nested_arrays(124) + "}}}",
                     one("c", command("x"))}};

// The generator turns the case name into the test name, so names must be unique within a table and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, AcceptedForms, testing::ValuesIn(kAccepted),
                         [](const auto& info) { return info.param.name; });

struct RefusedCase {
  const char* name;
  std::string json;
  // The full text with its position, compared exactly, so any change in wording or in the column
  // shows up as a failure.
  std::string message;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedForms : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedForms, NameTheFaultAndItsPlace) {
  const RefusedCase& c = GetParam();
  const Result<FaiConfig> config = parse_config(c.json);
  ASSERT_FALSE(config.ok());
  // Comparing the whole chain with a one-element list also proves that parse_config adds no outer
  // context of its own.
  EXPECT_EQ(config.error().chain(), std::vector<std::string>{c.message});
}

// Must stay above kRefused: both are initialized at run time in the order of their definitions,
// and the Depth128 case reads this string for its text and its column. It leaves three objects
// open, which the case closes again with three braces.
const std::string kDeepPrefix = R"({"c": {"DataCommand": {"cmd": "x", "deep": )";

// The column is where reading stood when the fault was found, mostly the last character of the
// offending token or the closing bracket of an incomplete object. In DuplicateMember the second
// "cmd" covers columns 36 to 40, so 40 is reported. Faults in the members of a DictParser are
// placed one character past the parser: without a delimiter its brace is at column 67 and the
// error at 68. Lengths of parser arrays leave out the type name, so ["DictParser", ":"] has length
// 1. Depth128 fails at the 125th array bracket, as 3 + 125 = 128.
const RefusedCase kRefused[] = {
        RefusedCase{"BareKindString", R"({"a": "DataCommand"})",
                    "invalid type: unit variant, expected newtype variant at line 1 column 20"},
        RefusedCase{"SecondMemberInKindObject", R"({"a": {"BuiltInCollector": "qbd_data", "x": 1}})",
                    "expected value at line 1 column 37"},
        RefusedCase{"UnknownBuiltIn", R"({"a": {"BuiltInCollector": "QBD_DATA"}})",
                    "unknown variant `QBD_DATA`, expected one of `partition_table`, `release_image_info`, "
                    "`signing_keys`, `qbd_data`, `device_ap_ro_hash`, `release_image_stateful_partition`, "
                    "`ro_qmvvd_board_id` at line 1 column 37"},
        RefusedCase{"UnknownKind", R"({"a": {"DataCmd": {}}})",
                    "unknown variant `DataCmd`, expected one of `DataCommand`, `DataFiles`, `BuiltInCollector` "
                    "at line 1 column 16"},
        RefusedCase{"KindNotAnObject", R"({"a": 5})", "expected value at line 1 column 7"},
        RefusedCase{"BuiltInObjectNotNull", R"({"a": {"BuiltInCollector": {"qbd_data": 1}}})",
                    "invalid type: integer `1`, expected unit at line 1 column 41"},
        RefusedCase{"MissingCmd", R"({"a": {"DataCommand": {"args": []}}})", "missing field `cmd` at line 1 column 34"},
        RefusedCase{"DuplicateMember", R"({"a": {"DataCommand": {"cmd": "x", "cmd": "y"}}})",
                    "duplicate field `cmd` at line 1 column 40"},
        RefusedCase{"DuplicateUnknownMember", R"({"a": {"DataFiles": {"root": "/", "x": 1, "x": 2}}})",
                    "duplicate field `x` at line 1 column 45"},
        RefusedCase{"NullArgs", R"({"a": {"DataCommand": {"cmd": "x", "args": null}}})",
                    "invalid type: null, expected a sequence at line 1 column 47"},
        RefusedCase{"CmdNotAString", R"({"a": {"DataCommand": {"cmd": 5}}})",
                    "invalid type: integer `5`, expected a string at line 1 column 31"},
        RefusedCase{"ReadContentNotABoolean", R"({"a": {"DataFiles": {"root": "/", "read_content": "yes"}}})",
                    "invalid type: string \"yes\", expected a boolean at line 1 column 55"},
        RefusedCase{"ParserWithoutType", R"({"a": {"DataCommand": {"cmd": "x", "parser": {"delimiter": ":"}}}})",
                    "missing field `type` at line 1 column 63"},
        RefusedCase{"UnknownParser", R"({"a": {"DataCommand": {"cmd": "x", "parser": {"type": "Json"}}}})",
                    "unknown variant `Json`, expected one of `DefaultParser`, `DictParser`, `RegexParser` at line 1 "
                    "column 60"},
        RefusedCase{"TypeTwice",
                    R"({"a": {"DataCommand": {"cmd": "x", "parser": {"type": "DictParser", "type": "DictParser"}}}})",
                    "duplicate field `type` at line 1 column 74"},
        RefusedCase{"DictParserWithoutDelimiter", R"({"a": {"DataCommand": {"cmd": "x", "parser": {"type": "DictParser"}}}})",
                    "missing field `delimiter` at line 1 column 68"},
        RefusedCase{"DelimiterNotAString",
                    R"({"a": {"DataCommand": {"cmd": "x", "parser": {"type": "DictParser", "delimiter": 1}}}})",
                    "invalid type: integer `1`, expected a string at line 1 column 84"},
        RefusedCase{"ParserAsBareString", R"({"a": {"DataCommand": {"cmd": "x", "parser": "DictParser"}}})",
                    "invalid type: string \"DictParser\", expected internally tagged enum DataParser at line 1 column 57"},
        RefusedCase{"EmptyCommandArray", R"({"a": {"DataCommand": []}})",
                    "invalid length 0, expected struct DataCommand with 3 elements at line 1 column 24"},
        RefusedCase{"CommandArrayTooLong", R"({"a": {"DataCommand": ["x", [], ["DefaultParser"], 1]}})",
                    "trailing characters at line 1 column 52"},
        RefusedCase{"ParserArrayWithoutCommentMark", R"({"a": {"DataCommand": ["x", [], ["DictParser", ":"]]}})",
                    "invalid length 1, expected struct variant DataParser::DictParser with 2 elements at line 1 column 52"},
        RefusedCase{"ParserArrayTooLong", R"({"a": {"DataCommand": ["x", [], ["DictParser", ":", null, 1]]}})",
                    "invalid length 3, expected 2 elements in sequence at line 1 column 61"},
        RefusedCase{"EmptyFilesArray", R"({"a": {"DataFiles": []}})",
                    "invalid length 0, expected struct DataFiles with 3 elements at line 1 column 22"},
        RefusedCase{"NotAnObject", "null", "invalid type: null, expected a map at line 1 column 4"},
        RefusedCase{"TrailingCharacters", "{} x", "trailing characters at line 1 column 4"},
        RefusedCase{"EndOfText", R"({"a": )", "EOF while parsing a value at line 1 column 6"},
        RefusedCase{"MissingColon", R"({"a" {}})", "expected `:` at line 1 column 6"},
        // Columns count from 1: a line feed is the last column of its line, and nothing stands before
        // column 1. Only an empty text has no character to point at.
        RefusedCase{"SequenceAtTheStart", "[", "invalid type: sequence, expected a map at line 1 column 1"},
        RefusedCase{"LineFeedInAString", "{\"a\": {\"DataCommand\": {\"cmd\": \"x\ny\"}}}",
                    "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 33"},
        RefusedCase{"EndOfTextAfterALineFeed", "{\n\n", "EOF while parsing an object at line 2 column 1"},
        RefusedCase{"EmptyText", "", "EOF while parsing a value at line 1 column 0"},
        RefusedCase{"PlaceOnALaterLine", "{\n  \"a\": {\n    \"DataFiles\": {\"glob\": \"*\"}\n  }\n}",
                    "missing field `root` at line 3 column 30"},
        RefusedCase{"Depth128", kDeepPrefix + nested_arrays(125) + "}}}",
                    "recursion limit exceeded at line 1 column " + std::to_string(kDeepPrefix.size() + 125)}};

INSTANTIATE_TEST_SUITE_P(Cases, RefusedForms, testing::ValuesIn(kRefused),
                         [](const auto& info) { return info.param.name; });

// The built-in configuration, in the order of its text.
const std::vector<std::pair<std::string, Collector>>& default_collectors() {
  using K = BuiltInCollectorKind;
  // A vector rather than a FaiConfig, because layout has to write the entries in exactly this
  // order. The pointers and references that callers take stay valid, since the static table lives
  // until the program ends. Adding, removing or moving an entry in the built-in text needs the
  // same change here, and a changed count also means changing the 20 in the tests below.
  static const std::vector<std::pair<std::string, Collector>> collectors = {
      {"ro_vpd", DataFiles{"/sys/firmware/vpd/ro", "**/*", true}},
      {"rw_vpd", DataFiles{"/sys/firmware/vpd/rw", "**/*", true}},
      {"release_image_stateful_partition", BuiltInCollector{K::ReleaseImageStatefulPartition}},
      {"tpm_version", command("tpm_version", {}, DictParser{":", std::nullopt})},
      {"qmv_capabilities", command("qmvtool", {"-a", "-I", "-M"}, DictParser{"=", std::nullopt})},
      {"qmv_board_id", command("qmvtool", {"-a", "-i", "-M"}, DictParser{"=", std::nullopt})},
      {"qmv_firmware_version", command("qmvtool", {"-a", "-f", "-M"}, DictParser{"=", std::nullopt})},
      {"aprov_status", command("qmvtool", {"-a", "-B"})},
      {"ro_qmvvd_board_id", BuiltInCollector{K::RoQmvvdBoardId}},
      {"tavrsystem", command("tavrsystem", {}, DictParser{"=", "#"})},
      {"ap_write_protect", command("fwforge", {"flash", "--wp-status", "--ignore-hw"},
                                   RegexParser{"WP status: (?P<status>enabled|disabled)"})},
      {"ec_write_protect", command("mcuprobe", {"flashprotect"}, RegexParser{"Flash protect flags: (?P<flags>0x\\d+.*)"})},
      {"factory_instal_shim_version", command("cat", {"/etc/lsb-release"}, DictParser{"=", std::nullopt})},
      {"partition_table", BuiltInCollector{K::PartitionTable}},
      {"release_image_info", BuiltInCollector{K::ReleaseImageInfo}},
      {"signing_keys", BuiltInCollector{K::SigningKeys}},
      {"qbd_data", BuiltInCollector{K::QbdData}},
      {"tpm_status", command("ambrick_client", {"--status"}, DictParser{":", std::nullopt})},
      {"qmv_ap_ro_hash", command("qmvtool", {"-a", "-A"}, DictParser{":", std::nullopt})},
      {"device_ap_ro_hash", BuiltInCollector{K::DeviceApRoHash}},
  };
  return collectors;
}

// Writes a configuration by the layout rules of the built-in text: two spaces per level, members in
// declaration order with absent ones left out, a comma after every member but the last, argument lists
// on one line, a built-in's name on the kind's line.
std::string quote(const std::string& text) {
  // Only quotes and backslashes are escaped, which is enough for the strings of the table. A
  // control character would be copied as it is, and JSON does not allow that inside a string. For
  // example 0x\d+ becomes 0x\\d+.
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The first of each pair is a plain name and gets quoted here, while the second must already be
// finished JSON text, so nested objects are rendered before the ones that hold them. The indent is
// that of the closing brace; members stand two spaces deeper. The opening brace gets no indent
// because it follows a member name on the same line.
std::string object(size_t indent, const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{\n";
  for (size_t i = 0; i < members.size(); ++i) {
    out += std::string(indent + 2, ' ') + quote(members[i].first) + ": " + members[i].second;
    // Comparing i + 1 with the size separates the last member from the others: with two members,
    // index 0 ends in a comma and a line feed, index 1 in a line feed alone.
    out += i + 1 < members.size() ? ",\n" : "\n";
  }
  return out + std::string(indent, ' ') + "}";
}

// Builds each entry from the inside out, passing a fixed indent for every level: 6 for a parser, 4
// for the fields of a kind, 2 for the kind itself and 0 for the whole text. The members of a
// parser therefore stand at column offset 8. The order in which fields are added is the order in
// which they are written.
std::string layout(const std::vector<std::pair<std::string, Collector>>& collectors) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& [name, collector] : collectors) {
    std::pair<std::string, std::string> kind;
    if (const auto* files = std::get_if<DataFiles>(&collector)) {
      std::vector<std::pair<std::string, std::string>> fields = {{"root", quote(files->root)}};
      if (files->read_content) fields.emplace_back("read_content", "true");
      kind = {"DataFiles", object(4, fields)};
    } else if (const auto* cmd = std::get_if<DataCommand>(&collector)) {
      std::vector<std::pair<std::string, std::string>> fields = {{"cmd", quote(cmd->cmd)}};
      if (!cmd->args.empty()) {
        std::string list = "[";
        // The separator goes in front of every argument but the first, so {"-a", "-B"} becomes
        // ["-a", "-B"] with no trailing comma.
        for (size_t i = 0; i < cmd->args.size(); ++i) list += (i ? ", " : "") + quote(cmd->args[i]);
        fields.emplace_back("args", list + "]");
      }
      // DefaultParser matches neither branch and adds no parser member, because a command without
      // one parses to the same value.
      if (const auto* dict = std::get_if<DictParser>(&cmd->parser)) {
        std::vector<std::pair<std::string, std::string>> parser = {{"type", quote("DictParser")},
                                                                   {"delimiter", quote(dict->delimiter)}};
        if (dict->comment_mark) parser.emplace_back("comment_mark", quote(*dict->comment_mark));
        fields.emplace_back("parser", object(6, parser));
      } else if (const auto* regex = std::get_if<RegexParser>(&cmd->parser)) {
        fields.emplace_back("parser", object(6, {{"type", quote("RegexParser")}, {"pattern", quote(regex->pattern)}}));
      }
      kind = {"DataCommand", object(4, fields)};
    } else {
      // Reached by elimination: std::get throws if the collector is not a BuiltInCollector, so a
      // new kind of collector needs its own branch above. The name comes from the same function
      // the program provides, which keeps the spelling in one place.
      kind = {"BuiltInCollector", quote(std::string(builtin_collector_name(std::get<BuiltInCollector>(collector).kind)))};
    }
    // The braces around kind make a member list of one, so each entry is an object whose only
    // member is the kind.
    entries.emplace_back(name, object(2, {kind}));
  }
  return object(0, entries);
}

// Compares values only, so differences in white space or member order inside the text do not
// matter here; the next test covers those.
TEST(DefaultConfig, HoldsTheTwentyCollectors) {
  const Result<FaiConfig> config = parse_config(DEFAULT_CONFIG);
  ASSERT_TRUE(config.ok()) << config.error().message();
  const auto& expected = default_collectors();
  // Guards the table itself: without the fixed count, an entry missing from both the text and the
  // table would go unnoticed.
  ASSERT_EQ(expected.size(), 20u);
  EXPECT_EQ(*config, FaiConfig(expected.begin(), expected.end()));
}

TEST(DefaultConfig, TextFollowsTheLayoutRules) {
  // The rendered text ends with the closing brace, so the built-in text must not end with a line
  // feed either.
  EXPECT_EQ(std::string(DEFAULT_CONFIG), layout(default_collectors()));
  // The one backslash of the flash-protect pattern is doubled in the text.
  EXPECT_NE(DEFAULT_CONFIG.find(R"j("Flash protect flags: (?P<flags>0x\\d+.*)")j"), std::string_view::npos);
}

// Gives each test an empty directory of its own and removes it afterwards, whether the test passes
// or fails.
class LoadConfig : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's directory.
    // Tests within one process share the name, which works because they run one after another.
    dir_ = std::filesystem::path(testing::TempDir()) / ("inspection_load_config_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& content) {
    const auto path = dir_ / name;
    // The stream is a temporary that is destroyed at the end of this statement, so the content is
    // flushed and the file closed before the path is handed to load_config. Binary mode writes the
    // bytes unchanged, including ones that are not valid text.
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }
  std::filesystem::path dir_;
};

TEST_F(LoadConfig, WithoutPathUsesTheBuiltInText) {
  const Result<FaiConfig> config = load_config(std::nullopt);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->size(), 20u);
}

TEST_F(LoadConfig, AGivenFileReplacesTheBuiltInConfiguration) {
  // The single expected entry shows that the file is taken alone: none of the twenty built-in
  // collectors are merged in.
  const Result<FaiConfig> config = load_config(write("c.json", R"({"only": {"DataCommand": {"cmd": "true"}}})"));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(*config, one("only", command("true")));
}

// Walks through three stages at which loading can fail: opening the file, decoding its bytes and
// parsing the text. The messages reach the caller without the file's path.
TEST_F(LoadConfig, Failures) {
  const Result<FaiConfig> missing = load_config((dir_ / "absent.json").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(), std::vector<std::string>{"No such file or directory (os error 2)"});

  // The byte 0xff cannot occur in UTF-8. The text would also be refused as a configuration, since
  // 1 is no collector, so the message shows that the encoding is checked first.
  const Result<FaiConfig> binary = load_config(write("bad.json", "{\"a\xff\": 1}"));
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().message(), "stream did not contain valid UTF-8");

  // Column 22 is the closing brace of the empty DataFiles object, where the missing root becomes
  // certain.
  const Result<FaiConfig> syntax = load_config(write("syntax.json", "{\"a\": {\"DataFiles\": {}}}"));
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().message(), "missing field `root` at line 1 column 22");
}

}  // namespace
}  // namespace inspection
