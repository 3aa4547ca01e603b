// Fuzzes the collector configuration reader. Beyond not crashing:
// - reading the same text twice gives the same configuration or the same error;
// - an error ends with " at line L column C", L a line of the text and C a column of that line
//   counted from 1, a line feed being the last column of its line (column 0 only for an empty text);
// - a text the reader accepts is JSON to nlohmann-json too, once it is valid UTF-8 (the loader refuses
//   anything else first). The one looseness allowed is the reader's own: a skipped value's strings
//   are only checked for their form, so they may hold \u escapes of lone surrogates. Those escapes
//   are replaced before the comparison, and the text must then read to the same configuration, so a
//   lone surrogate the reader kept would show as a difference.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "config.h"
#include "test_support/fuzz_check.h"
#include "test_support/fuzz_seeds.h"
#include "utils/strings.h"

namespace {

using inspection::parse_config;

using test_support::check;

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at text[i] (the backslash), or -1.
int escape_at(std::string_view text, size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int value = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int digit = hex(text[k]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

// The text with every \u escape of a lone surrogate inside a string replaced by \u0041.
std::string without_lone_surrogates(std::string_view text) {
  std::string out(text);
  bool in_string = false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (!in_string) {
      in_string = out[i] == '"';
      continue;
    }
    if (out[i] == '"') {
      in_string = false;
    } else if (out[i] == '\\') {
      const int unit = escape_at(out, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escape_at(out, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 11;
          continue;
        }
      }
      if (unit >= 0xD800 && unit <= 0xDFFF) out.replace(i, 6, "\\u0041");
      i += unit >= 0 ? 5 : 1;
    }
  }
  return out;
}

void check_position(std::string_view text, const std::string& message) {
  const size_t at = message.rfind(" at line ");
  check(at != std::string::npos, "an error names its line");
  unsigned long line = 0, column = 0;
  int used = 0;
  const std::string tail = message.substr(at);
  check(std::sscanf(tail.c_str(), " at line %lu column %lu%n", &line, &column, &used) == 2 &&
            static_cast<size_t>(used) == tail.size() && tail.find('+') == std::string::npos,
        "an error ends with \" at line L column C\"");
  size_t start = 0;
  for (unsigned long l = 1; l < line; ++l) {
    start = text.find('\n', start);
    check(start != std::string_view::npos, "the error's line is in the text");
    ++start;
  }
  check(line >= 1, "lines count from 1");
  const size_t end = std::min(text.find('\n', start), text.size());
  const size_t length = end - start + (end < text.size() ? 1 : 0);
  check(column <= length, "the error's column is in its line");
  check(column >= 1 || text.empty(), "columns count from 1");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  test_support::WriteFuzzSeeds(
      *argc, *argv,
      {std::string(inspection::DEFAULT_CONFIG), "{}",
       R"json({"a": {"DataCommand": ["ls", ["-l"], ["DictParser", "=", null]]},
           "b": {"DataFiles": {"root": "/r", "glob": "*", "read_content": false, "x": [1, -2.5e3]}},
           "c": {"BuiltInCollector": {"qbd_data": null}},
           "d": {"DataCommand": {"cmd": "c", "parser": {"pattern": "(?P<x>\\d)", "type": "RegexParser"}}}})json",
       R"({"e": {"DataCommand": {"cmd": "c", "skip": "\ud800", "args": ["\ud83d\ude00"]}}})"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto first = parse_config(text);
  const auto second = parse_config(text);
  check(first.ok() == second.ok(), "the same text reads the same way twice");
  if (!first.ok()) {
    check(first.error() == second.error(), "the same text fails the same way twice");
    check_position(text, first.error().message());
    return 0;
  }
  check(*first == *second, "the same text reads to the same configuration twice");
  if (!inspection::is_valid_utf8(text)) return 0;
  const std::string cleaned = without_lone_surrogates(text);
  check(nlohmann::json::accept(cleaned), "an accepted text is JSON");
  const auto again = parse_config(cleaned);
  check(again.ok() && *again == *first, "lone surrogates stood only in skipped values");
  return 0;
}
