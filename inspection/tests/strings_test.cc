/*
 * Checks the text helpers: splitting into lines and words, key and value parsing, trimming and
 * lossy UTF-8 decoding. Two tables drive the parsing and decoding tests, and short tests cover the
 * rest. Several samples use Unicode white space or ill-formed bytes, as the helpers have to cope
 * with both.
 */
#include "utils/strings.h"

#include <gtest/gtest.h>

namespace inspection {
namespace {

struct KeyValueCase {
  const char* name;
  std::string text;  // split at line feeds
  std::string delimiter;
  KeyValueMap expected;
  friend void PrintTo(const KeyValueCase& c, std::ostream* os) { *os << c.name; }
};

class KeyValueLines : public testing::TestWithParam<KeyValueCase> {};

TEST_P(KeyValueLines, ParsesAsExpected) {
  const KeyValueCase& c = GetParam();
  // split_lines returns views, so the text must outlive the call; here it lives in the test
  // parameter.
  EXPECT_EQ(parse_key_value_lines(split_lines(c.text), c.delimiter), c.expected);
}

// A line counts only if the delimiter occurs in it exactly once: "time: 12:30" has two colons and
// is skipped, and with "::" neither "c:d" nor "e::f::g" is taken. Empty keys and values are
// allowed. With an empty delimiter only an empty line qualifies, giving "" for the key "".
INSTANTIATE_TEST_SUITE_P(
    Cases, KeyValueLines,
    testing::Values(
        KeyValueCase{"LastValueWins", "k=1\nk=2", "=", {{"k", "2"}}},
        KeyValueCase{"TwoDelimitersSkipped", "time: 12:30\nname: x", ":", {{"name", "x"}}},
        KeyValueCase{"TrimsBlanksAndCarriageReturn", "  key  =  two words \r", "=", {{"key", "two words"}}},
        KeyValueCase{"EmptyAndPlainLinesSkipped", "\nno delimiter here\na=b\n", "=", {{"a", "b"}}},
        KeyValueCase{"EmptyPieces", "=value\nkey=", "=", {{"", "value"}, {"key", ""}}},
        KeyValueCase{"DelimiterOfSeveralCharacters", "a::b\nc:d\ne::f::g", "::", {{"a", "b"}}},
        KeyValueCase{"UnicodeWhiteSpaceTrimmed", "\u00a0k\u3000=\u2003v\u0085", "=", {{"k", "v"}}},
        KeyValueCase{"EmptyDelimiterTakesOnlyEmptyLines", "abc\n\nx", "", {{"", ""}}},
        KeyValueCase{"EmptyDelimiterAndNoEmptyLine", "a", "", {}}),
    [](const auto& info) { return info.param.name; });

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string text;
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class LossyDecoding : public testing::TestWithParam<DecodeCase> {};

TEST_P(LossyDecoding, ReplacesEachMaximalIllFormedSequence) {
  const DecodeCase& c = GetParam();
  EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
  // Ties the two functions together: bytes are valid exactly when decoding leaves them unchanged.
  EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text);
}

// A valid start that breaks off is replaced as one unit, so \xe2\x82 before "b" gives one
// replacement character. Where the second byte is already impossible after the first, each byte is
// replaced alone: \xed\xa0\x80 gives three and \xf4\x90\x80\x80 four.
INSTANTIATE_TEST_SUITE_P(
    Cases, LossyDecoding,
    testing::Values(DecodeCase{"Valid", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
                    DecodeCase{"StrayContinuation", "a\x80" "b", "a\ufffd" "b"},
                    DecodeCase{"TruncatedSequenceIsOne", "a\xe2\x82" "b", "a\ufffd" "b"},
                    DecodeCase{"TruncatedAtEnd", "a\xf0\x9f\x98", "a\ufffd"},
                    DecodeCase{"OverlongBytesEachReplaced", "\xc0\xaf", "\ufffd\ufffd"},
                    DecodeCase{"SurrogateBytesEachReplaced", "\xed\xa0\x80", "\ufffd\ufffd\ufffd"},
                    DecodeCase{"AboveUnicodeRange", "\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
                    DecodeCase{"InvalidLeadByte", "\xff", "\ufffd"}),
    [](const auto& info) { return info.param.name; });

TEST(Strings, TrimAndRemoveWhiteSpace) {
  EXPECT_EQ(trim_whitespace(" \t\r\n\v\f\u2028 inner  text\u00a0\u205f"), "inner  text");
  EXPECT_EQ(trim_whitespace("\u00a0\u3000"), "");
  // An ill-formed byte is not white space: it stops the trimming and is kept unchanged.
  EXPECT_EQ(trim_whitespace("\xff "), "\xff");
  // Unlike trimming, this also takes out the blank inside the text.
  EXPECT_EQ(remove_whitespace("  vg one\n"), "vgone");
}

TEST(Strings, SplitWhiteSpaceTakesRuns) {
  EXPECT_EQ(split_whitespace(" 0x0:0xF \t RO_SECTION\u3000x "),
            (std::vector<std::string_view>{"0x0:0xF", "RO_SECTION", "x"}));
  // Runs at either end produce no empty pieces, so a blank text gives an empty list.
  EXPECT_TRUE(split_whitespace(" \n ").empty());
}

TEST(Strings, SplitLinesKeepsTheLastEmptyLine) {
  // Only the line feed separates, so "\r" stays with its line and is left for a later trim. A
  // final line feed adds an empty last piece, and an empty text is one empty line, not none.
  EXPECT_EQ(split_lines("a\r\nb\n"), (std::vector<std::string_view>{"a\r", "b", ""}));
  EXPECT_EQ(split_lines(""), (std::vector<std::string_view>{""}));
}

}  // namespace
}  // namespace inspection
