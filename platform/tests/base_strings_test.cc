/*
 * Holds tables of inputs and exact results for the string, number, encoding and version helpers.
 * Most cases sit at a boundary, such as empty input, a value one past the range or a separator at
 * the end. The parsers report failure through their return value or IsValid, and some still fill
 * their output, which the tables record where callers can see it.
 */
#include <gtest/gtest.h>

#include <climits>

#include "base/strings.h"
#include "base/version.h"

namespace base {
namespace {

// Empty input gives no pieces at all, yet a trailing separator gives a last empty one: "1.2." has
// three. Each character of the separator string splits by itself, so "\r\n" leaves an empty piece
// between the two that SPLIT_WANT_NONEMPTY drops. Trimming comes before that test, which is why
// the blank piece in " a , ,b" vanishes.
TEST(BaseStrings, SplitString) {
  struct Case {
    std::string input, separators;
    WhitespaceHandling whitespace;
    SplitResult result;
    std::vector<std::string> expected;
  } cases[] = {
      {"", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {}},
      {"a,,b", ",", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"a", "", "b"}},
      {"a,,b", ",", KEEP_WHITESPACE, SPLIT_WANT_NONEMPTY, {"a", "b"}},
      {" a , b ", ",", TRIM_WHITESPACE, SPLIT_WANT_ALL, {"a", "b"}},
      {" a , ,b", ",", TRIM_WHITESPACE, SPLIT_WANT_NONEMPTY, {"a", "b"}},
      {"x\r\ny\n\nz", "\r\n", KEEP_WHITESPACE, SPLIT_WANT_NONEMPTY, {"x", "y", "z"}},
      {"1.2.", ".", KEEP_WHITESPACE, SPLIT_WANT_ALL, {"1", "2", ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitString(c.input, c.separators, c.whitespace, c.result), c.expected)
        << '"' << c.input << '"';
  }
}

// A piece without a value makes the result false, but parsing goes on and still adds an entry.
// "main" yields two empty strings, while "main:" keeps its key. Only the first delimiter splits,
// so "FOO==x" has the value "=x". Pieces are trimmed as a whole, so "B " keeps its inner space,
// and repeated keys stay in order.
TEST(BaseStrings, SplitStringIntoKeyValuePairs) {
  struct Case {
    std::string input;
    char kv, pair;
    bool ok;
    StringPairs expected;
  } cases[] = {
      {"main:/a,oem:/b", ':', ',', true, {{"main", "/a"}, {"oem", "/b"}}},
      {"main", ':', ',', false, {{"", ""}}},
      {"main:", ':', ',', false, {{"main", ""}}},
      {":p", ':', ',', true, {{"", "p"}}},
      {"FOO==x", '=', '\n', true, {{"FOO", "=x"}}},
      {"FOO=", '=', '\n', false, {{"FOO", ""}}},
      {" A=1 \n\n B = 2\nC", '=', '\n', false, {{"A", "1"}, {"B ", " 2"}, {"", ""}}},
      {"main:/a,main:/c", ':', ',', true, {{"main", "/a"}, {"main", "/c"}}},
      {"", ':', ',', true, {}},
  };
  for (const Case& c : cases) {
    StringPairs pairs;
    EXPECT_EQ(SplitStringIntoKeyValuePairs(c.input, c.kv, c.pair, &pairs), c.ok) << c.input;
    EXPECT_EQ(pairs, c.expected) << c.input;
  }
}

TEST(BaseStrings, Trim) {
  EXPECT_EQ(TrimWhitespaceASCII(" \t x y \n", TRIM_ALL), "x y");
  EXPECT_EQ(TrimWhitespaceASCII(" x \n", TRIM_TRAILING), " x");
  EXPECT_EQ(TrimWhitespaceASCII(" x \n", TRIM_LEADING), "x \n");
  EXPECT_EQ(TrimWhitespaceASCII(" \n ", TRIM_ALL), "");
  std::string out;
  // The result tells whether something was removed, not whether the call succeeded.
  EXPECT_TRUE(TrimString("\n12\n", "\n", &out));
  EXPECT_EQ(out, "12");
  EXPECT_FALSE(TrimString("12", "\n", &out));
  EXPECT_EQ(out, "12");
}

TEST(BaseStrings, CompareAndJoin) {
  EXPECT_TRUE(StartsWith("/dev/sda", "/dev/"));
  EXPECT_FALSE(StartsWith("/de", "/dev/"));
  // Case is respected unless the caller asks otherwise.
  EXPECT_TRUE(StartsWith("ABCdef", "abc", CompareCase::INSENSITIVE_ASCII));
  EXPECT_TRUE(EndsWith("x.INFO", ".info", CompareCase::INSENSITIVE_ASCII));
  EXPECT_TRUE(EqualsCaseInsensitiveASCII("1d6B", "1D6b"));
  EXPECT_FALSE(EqualsCaseInsensitiveASCII("1d6", "1d6b"));
  EXPECT_EQ(JoinString(std::vector<std::string>{"a", "b", "c"}, "|"), "a|b|c");
  EXPECT_EQ(JoinString(std::vector<std::string>{}, ","), "");
  EXPECT_EQ(StringPrintf("gpio%u-%s-%c", 17u, "x", 'c'), "gpio17-x-c");
  // A long result must not be cut to the size of a fixed buffer.
  EXPECT_EQ(StringPrintf("%s", std::string(5000, 'a').c_str()).size(), 5000u);
}

// The whole input has to be one decimal number in range. A leading plus is accepted; surrounding
// blanks, trailing characters and a "0x" prefix are not.
TEST(BaseStrings, NumberParsing) {
  struct IntCase {
    std::string input;
    bool ok;
    int value;
  } int_cases[] = {
      {"0", true, 0},           {"-3", true, -3},
      {"+7", true, 7},          {"2147483647", true, INT_MAX},
      {"-2147483648", true, INT_MIN}, {"2147483648", false, 0},
      {"-2147483649", false, 0}, {"5,", false, 0},
      {" 5", false, 0},         {"5 ", false, 0},
      {"", false, 0},           {"-", false, 0},
      {"1x", false, 0},         {"0x10", false, 0},
  };
  for (const IntCase& c : int_cases) {
    int value = 99;
    EXPECT_EQ(StringToInt(c.input, &value), c.ok) << '"' << c.input << '"';
    // The output is compared only for accepted input, so nothing here fixes what a failed parse
    // leaves in it.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.input;
    }
  }
  unsigned u;
  EXPECT_TRUE(StringToUint("4294967295", &u));
  EXPECT_EQ(u, 4294967295u);
  // 4294967296 is 2^32, one past the range. "-1" is refused too, where the C function strtoul
  // would wrap it around.
  EXPECT_FALSE(StringToUint("4294967296", &u));
  EXPECT_FALSE(StringToUint("-1", &u));
  int64_t i64;
  EXPECT_TRUE(StringToInt64("-9223372036854775808", &i64));
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_FALSE(StringToInt64("9223372036854775808", &i64));
  EXPECT_EQ(NumberToString(-12), "-12");
  // 2^64 - 1 does not fit a signed 64-bit integer, so the unsigned type has to be kept while
  // formatting.
  EXPECT_EQ(NumberToString(18446744073709551615ull), "18446744073709551615");
}

TEST(BaseStrings, HexAndBase64) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(HexStringToBytes("00fFa1", &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xff, 0xa1}));
  // Empty input, an odd number of digits, letters outside a-f and a "0x" prefix all fail.
  for (const char* bad : {"", "abc", "zz", "0x12"}) {
    EXPECT_FALSE(HexStringToBytes(bad, &bytes)) << bad;
  }
  EXPECT_EQ(HexEncode(std::string("\x01\xab", 2)), "01AB");
  uint32_t hex;
  // Unlike HexStringToBytes, this parser accepts the "0x" prefix.
  EXPECT_TRUE(HexStringToUInt("0x1d6b", &hex));
  EXPECT_EQ(hex, 0x1d6bu);

  struct Case {
    std::string input, padded, unpadded;
  } cases[] = {
      {"kelpvm", "a2VscHZt", "a2VscHZt"},
      {"a", "YQ==", "YQ"},
      {"ab", "YWI=", "YWI"},
      {"\xfb\xff", "-_8=", "-_8"},
      {"", "", ""},
  };
  // Three bytes become four characters, so the six of "kelpvm" need no padding. One leftover byte
  // gives two characters and "==", two give three and "=".
  for (const Case& c : cases) {
    std::string out;
    Base64UrlEncode(c.input, Base64UrlEncodePolicy::INCLUDE_PADDING, &out);
    EXPECT_EQ(out, c.padded);
    Base64UrlEncode(c.input, Base64UrlEncodePolicy::OMIT_PADDING, &out);
    EXPECT_EQ(out, c.unpadded);
  }
  // The same bytes as in the table, but the standard alphabet has "+" and "/" where the URL form
  // has "-" and "_".
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
}

TEST(BaseVersion, ParsingAndOrder) {
  // Every component must consist of digits alone, so signs, blanks, suffixes and empty components
  // are invalid.
  for (const char* bad : {"", "5.", ".5", "5..1", "a.b", "5.-1", "+5", "5.4-xyz", " 5"}) {
    EXPECT_FALSE(Version(bad).IsValid()) << bad;
  }
  EXPECT_TRUE(Version("5.4.260").IsValid());
  // Components compare as numbers: 4 is below 10, although as text "5.10" would sort first.
  EXPECT_LT(Version("5.4.260"), Version("5.10"));
  EXPECT_LE(Version("5.10"), Version("5.10.0"));
  // Missing trailing components count as zero.
  EXPECT_EQ(Version("5.10"), Version("5.10.0"));
  EXPECT_GE(Version("6.1"), Version("5.10"));
  EXPECT_GT(Version("5.10.1"), Version("5.10"));
  // Components are stored as numbers, so a leading zero is lost on the way back to text.
  EXPECT_EQ(Version("5.010").GetString(), "5.10");
}

}  // namespace
}  // namespace base
