/*
 * Feeds sample program output to parse_output, parse_regex and first_match and compares the JSON
 * or groups that come back. A table pairs a parser description with a text and its expected value,
 * and one parameterised test runs each row. The separate tests after it cover what a table row
 * cannot: a sweep over Unicode that compares character classes, the error results, and the lookup
 * that stops at the first match. Non-ASCII samples appear throughout because classes and positions
 * must work on characters, not bytes.
 */
#include "prelvik/parsers.h"

#include <gtest/gtest.h>

#include "utils/strings.h"

namespace inspection {
namespace {

using nlohmann::json;

struct ParseCase {
  const char* name;
  // Holds one of the parser descriptions; its type decides how parse_output reads the text.
  DataParser parser;
  std::string text;
  json expected;
  friend void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }
};

class Parsers : public testing::TestWithParam<ParseCase> {};

TEST_P(Parsers, TurnOutputIntoJson) {
  const ParseCase& c = GetParam();
  const Result<json> value = parse_output(c.parser, c.text);
  // Fatal, because the next line dereferences the result, which holds no value after an error.
  ASSERT_TRUE(value.ok()) << value.error().message();
  EXPECT_EQ(*value, c.expected);
}

// Shared by the rows for a match and for no match. With a named group, no match gives an empty
// object, not an error.
const RegexParser kWriteProtect{"WP status: (?P<status>enabled|disabled)"};

INSTANTIATE_TEST_SUITE_P(
    Cases, Parsers,
    testing::Values(
        ParseCase{"DefaultTrims", DefaultParser{}, "\n  Version 1.2 \r\n", "Version 1.2"},
        ParseCase{"DefaultBlankIsEmpty", DefaultParser{}, " \t\n", ""},
        ParseCase{"DictLines", DictParser{":", std::nullopt}, "a: 1\nb:2:3\nno pair\n c : x y \r\n",
                  json{{"a", "1"}, {"c", "x y"}}},
        ParseCase{"DictCommentCutsLines", DictParser{"=", "#"}, "key=value # note\n# hidden=1\nurl=a#b\n",
                  json{{"key", "value"}, {"url", "a"}}},
        ParseCase{"DictEmptyCommentMarkCutsEverything", DictParser{"=", ""}, "a=1\nb=2", json::object()},
        ParseCase{"DictMultiCharacterCommentMark", DictParser{"=", "//"}, "a=1 / 2 // why\n", json{{"a", "1 / 2"}}},
        ParseCase{"RegexWriteProtectEnabled", kWriteProtect, "SR1\nWP status: enabled\nWP range: 0\n",
                  json{{"status", "enabled"}}},
        ParseCase{"RegexWriteProtectAbsent", kWriteProtect, "nothing to see\n", json::object()},
        ParseCase{"RegexLaterMatchWins", RegexParser{"v=(?P<v>\\d+)"}, "v=1 v=22", json{{"v", "22"}}},
        ParseCase{"RegexAlternationKeepsEarlierGroup", RegexParser{"a=(?P<a>\\d)|b=(?P<b>\\d)"}, "a=1 b=2",
                  json{{"a", "1"}, {"b", "2"}}},
        ParseCase{"RegexMatchedTextNotTrimmed", RegexParser{"\\[(?P<t>[^\\]]*)\\]"}, "[ x ]", json{{"t", " x "}}},
        ParseCase{"RegexWithoutNamedGroupGivesWholeMatch", RegexParser{"(\\d+)-(\\d+)"}, "id 12-34 end", "12-34"},
        ParseCase{"RegexLeftmostAlternativePreferred", RegexParser{"(?P<x>a|ab)"}, "ab", json{{"x", "a"}}},
        ParseCase{"RegexAnchorsAtWholeText", RegexParser{"^(?P<l>\\w+)$"}, "one\ntwo", json::object()},
        ParseCase{"RegexMultiLineFlag", RegexParser{"(?m)^(?P<l>\\w+)$"}, "one\ntwo", json{{"l", "two"}}},
        ParseCase{"RegexDotStopsAtLineFeed", RegexParser{"flags: (?P<f>.*)"}, "flags: 0x1 x\nnext", json{{"f", "0x1 x"}}},
        ParseCase{"RegexUnicodeClasses", RegexParser{"(?P<d>\\d+)\\s(?P<w>\\w+)[\\s,]+(?P<s>\\S+)"},
                  "\u0663\u0664\u00a0h\u00e9llo ,\u3000z\u00fc", json{{"d", "\u0663\u0664"}, {"w", "h\u00e9llo"}, {"s", "z\u00fc"}}},
        // \W and \w mean the same inside a bracket class as outside, alone, negated or beside others.
        ParseCase{"RegexNonWordInBrackets", RegexParser{"[\\W]+"}, "\u00e9!", "!"},
        ParseCase{"RegexNonWordOutsideBrackets", RegexParser{"\\W+"}, "\u00e9!", "!"},
        ParseCase{"RegexNonWordInBracketsIgnoringCase", RegexParser{"(?i)[\\W]+"}, "\u00c9\u00e9\u212a!k", "!"},
        ParseCase{"RegexNotWordInBrackets", RegexParser{"(?P<a>[^\\w]+)"}, "\u00e9!\u0663", json{{"a", "!"}}},
        ParseCase{"RegexNotNonWordInBrackets", RegexParser{"(?P<a>[^\\W]+)"}, "!\u00e9\u0663_!", json{{"a", "\u00e9\u0663_"}}},
        ParseCase{"RegexWordInBrackets", RegexParser{"(?P<a>[\\w]+)"}, "!\u00e9\u0663_!", json{{"a", "\u00e9\u0663_"}}},
        ParseCase{"RegexNonWordOrDigitInBrackets", RegexParser{"(?P<a>[\\W\\d]+)"}, "\u00e9!\u0663 7x",
                  json{{"a", "!\u0663 7"}}},
        ParseCase{"RegexNeitherNonWordNorDigitInBrackets", RegexParser{"(?P<a>[^\\W\\d]+)"}, "7\u0663\u00e9_x!",
                  json{{"a", "\u00e9_x"}}},
        ParseCase{"RegexNonWordOrLetterInBrackets", RegexParser{"(?P<a>[\\Wa]+)"}, "\u00e9a!\u3000b", json{{"a", "a!\u3000"}}},
        ParseCase{"RegexEmptyMatchAfterAMatchIsSkipped", RegexParser{"(?P<d>\\d*)"}, "123", json{{"d", "123"}}},
        ParseCase{"RegexEmptyMatchesMoveByCharacters", RegexParser{"(?P<c>x?)"}, "\u00e9x", json{{"c", "x"}}}),
    [](const auto& info) { return info.param.name; });

// Every character falls in a class escape written inside brackets exactly when it falls in the same class
// written alone: over a text that holds each code point twice in a row, each pair must match the class
// in brackets and then its own form outside, or the negated bracket class and the opposite form outside.
TEST(RegexParser, ClassesMeanTheSameInsideBrackets) {
  // Each kept code point is written twice, so one copy can be tested by the class in brackets and
  // the other by the class outside.
  std::string pairs;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // The surrogates cannot be written in UTF-8. Every character of the planes with scripts and symbols (0
    // and 1) and of the start of plane 14 (tags, variation selectors), a sample of the rest (ideographs,
    // planes with nothing assigned yet, private use).
    if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0x20000 && (c < 0xE0000 || c >= 0xE0200) && c % 0x100 != 0xFF))
      continue;
    append_utf8(pairs, c);
    append_utf8(pairs, c);
  }
  // Each form is paired with its complement, which the negated bracket class has to equal.
  const std::pair<const char*, const char*> forms[] = {{"\\W", "\\w"}, {"\\w", "\\W"}};
  for (const auto& [form, opposite] : forms) {
    // For \W this builds ^(?:[\W]\W|[^\W]\w)*$. The pair "!!" takes the first branch and "aa" the
    // second. A character on which the two spellings disagree fits neither branch, so the anchored
    // match over the whole text fails.
    const std::string pattern = std::string("^(?:[") + form + "]" + form + "|[^" + form + "]" + opposite + ")*$";
    const Result<json> value = parse_regex(pattern, pairs);
    ASSERT_TRUE(value.ok()) << form << ": " << value.error().message();
    // The pattern has no named group, so the value is the whole match as a string. Comparing sizes
    // is enough and keeps a failure from printing the entire text.
    EXPECT_EQ(value->get_ref<const std::string&>().size(), pairs.size()) << form;
  }
}

// Without a named group there is no object to leave empty, so a missing match is an error that
// quotes the pattern. For a malformed pattern only the presence of a message is checked, not its
// wording.
TEST(RegexParser, FailuresWithoutNamedGroups) {
  const Result<json> missing = parse_regex("(\\d+)-(\\d+)", "no numbers");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().chain(), std::vector<std::string>{"Pattern not found: (\\d+)-(\\d+)"});

  const Result<json> invalid = parse_regex("(?P<open>x", "x");
  ASSERT_FALSE(invalid.ok());
  EXPECT_FALSE(invalid.error().message().empty());
}

TEST(FirstMatch, GroupsOfTheFirstMatchOnly) {
  using Groups = std::vector<std::string>;
  // Entry 0 is the whole match and the groups follow in order. The third group belongs to the
  // branch not taken and comes back as "", and "3: OTHER" is ignored as a later match. \d and \s
  // accept the Arabic-Indic digits and the no-break space.
  auto match = first_match("(\\d+):\\s*([A-Z_]+)|(-)", "x \u0661\u0662:\u00a0SKU_ID 3: OTHER");
  ASSERT_TRUE(match.ok());
  EXPECT_EQ(*match, Groups({"\u0661\u0662:\u00a0SKU_ID", "\u0661\u0662", "SKU_ID", ""}));
  auto none = first_match("(\\d+)", "no digits");
  ASSERT_TRUE(none.ok());
  // Here no match is a success holding an empty optional, unlike in parse_regex; only a bad
  // pattern is an error.
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(first_match("(", "x").ok());
}

}  // namespace
}  // namespace inspection
