/*
 * Fixes which texts the JSON reader accepts and how it maps them to values. One table lists
 * refused documents, another pairs accepted texts with the resulting type, and the last test walks
 * a nested document through the dictionary and list accessors. A refused document shows up as an
 * empty optional, so tests check for a value before using it or rely on a text known to parse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/json_reader.h"
#include "base/values.h"

namespace {

using base::JSONReader;
using base::Value;
using namespace std::string_literals;

// Nested(2, "1") gives "[[1]]".
std::string Nested(int depth, const std::string& inner) {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Documents the reader refuses.
TEST(JSONReaderTest, RefusesWhatIsNotStrictJson) {
  // The s suffix makes a string of the literal's full length; without it the text would end at the
  // first zero byte and the case would test something else.
  const std::string refused[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\":1,}",
      "// comment\n{}",
      "{/* c */}",
      "{'a':1}",
      "{a:1}",
      "[1] [2]",
      "[1] x",
      "01",
      "1.",
      ".5",
      "+1",
      "NaN",
      "Infinity",
      "[\"\\x41\"]",
      "\"tab\there\"",
      "\"\xff\"",              // invalid UTF-8
      "\"\xc3\x28\"",          // broken two-byte sequence
      "\"\xed\xa0\x80\"",      // an encoded surrogate
      "\"\\ud800\"",           // a lone surrogate escape
      "tru",
      "{\"a\":1}\0garbage"s,  // a zero byte ends neither the text nor the document
      "{\"a\":1}\0{\"b\":2}"s,
      "[1] \0"s,
      "[\"a\0b\"]"s,
      Nested(201, ""),
      Nested(200, "{}"),
  };
  // Up to 200 nested containers are accepted. Nested(200, "{}") fails because the dictionary is
  // the 201st level.
  for (const std::string& text : refused) {
    EXPECT_FALSE(JSONReader::Read(text).has_value()) << text;
  }
}

// A number is an INTEGER only when it is written without fraction or exponent and fits 32 bits. So
// 2147483647 stays an integer, while 2147483648 and "1.0" become doubles.
TEST(JSONReaderTest, ReadsScalarsAndContainers) {
  struct Case {
    std::string text;
    Value::Type type;
  } cases[] = {
      {"null", Value::Type::NONE},
      {" true ", Value::Type::BOOLEAN},
      {"0", Value::Type::INTEGER},
      {"-2147483648", Value::Type::INTEGER},
      {"2147483647", Value::Type::INTEGER},
      {"2147483648", Value::Type::DOUBLE},
      {"-2147483649", Value::Type::DOUBLE},
      {"18446744073709551616", Value::Type::DOUBLE},
      {"1.0", Value::Type::DOUBLE},
      {"1e2", Value::Type::DOUBLE},
      {"\"\\u00e9\xc3\xa9\"", Value::Type::STRING},
      {"[]", Value::Type::LIST},
      {"{}", Value::Type::DICT},
      {Nested(200, ""), Value::Type::LIST},
  };
  for (const Case& c : cases) {
    const std::optional<Value> value = JSONReader::Read(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(value->type(), c.type) << c.text;
  }
  EXPECT_EQ(JSONReader::Read("2147483647")->GetInt(), 2147483647);
  EXPECT_EQ(JSONReader::Read("2147483648")->GetDouble(), 2147483648.0);
  // The escape and the raw UTF-8 bytes denote the same character and must come out as the same two
  // bytes.
  EXPECT_EQ(JSONReader::Read("\"\\u00e9\xc3\xa9\"")->GetString(), "\xc3\xa9\xc3\xa9");
}

TEST(JSONReaderTest, BuildsNestedDictionaries) {
  std::optional<Value> value = JSONReader::Read(
      R"({"b": [1, 2.5, "x", {"c": false}], "a": {"d": null}, "k": 1, "k": "last"})");
  ASSERT_TRUE(value && value->is_dict());
  // Moves the dictionary out of the parsed value, which is not read again.
  const Value::Dict dict = std::move(*value).TakeDict();
  // Four members are written, but the repeated "k" takes one slot.
  EXPECT_EQ(dict.size(), 3u);
  EXPECT_EQ(dict.begin()->first, "a");  // keys in byte order
  ASSERT_NE(dict.FindString("k"), nullptr);
  EXPECT_EQ(*dict.FindString("k"), "last");  // the last of duplicate keys
  // The typed finders do not convert: "k" now holds a string, so the integer lookup finds nothing.
  EXPECT_FALSE(dict.FindInt("k").has_value());
  const Value::List* list = dict.FindList("b");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].GetInt(), 1);
  EXPECT_EQ((*list)[1].GetDouble(), 2.5);
  EXPECT_EQ((*list)[2].GetString(), "x");
  // Comparing with a filled optional tells a stored false from a missing key.
  EXPECT_EQ((*list)[3].GetDict().FindBool("c"), std::optional<bool>(false));
  ASSERT_NE(dict.FindDict("a"), nullptr);
  // An explicit null is kept as an entry of type NONE.
  EXPECT_TRUE(dict.FindDict("a")->Find("d")->is_none());
  EXPECT_EQ(dict.FindDict("missing"), nullptr);

  Value::Dict expected;
  expected.Set("x", Value(1));
  EXPECT_EQ(JSONReader::Read(R"({"x": 1})")->GetDict(), expected);
  // Equality includes the number type, so 1 and 1.0 differ.
  EXPECT_FALSE(JSONReader::Read(R"({"x": 1.0})")->GetDict() == expected);
}

}  // namespace
