#include "prelvik/parsers.h"

#include <re2/re2.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "utils/strings.h"

namespace inspection {

namespace {

// The character classes \d, \s and \w match Unicode characters of their class; the engine's own are
// ASCII, so they are written out as Unicode classes before compiling.
constexpr std::string_view kSpaceItems =
    "\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
constexpr std::string_view kNotSpaceItems =
    "\\x00-\\x08\\x0E-\\x1F\\x21-\\x{84}\\x{86}-\\x{9F}\\x{A1}-\\x{167F}\\x{1681}-\\x{1FFF}\\x{200B}-\\x{2027}"
    "\\x{202A}-\\x{202E}\\x{2030}-\\x{205E}\\x{2060}-\\x{2FFF}\\x{3001}-\\x{10FFFF}";
// Letters, marks, decimal digits, connector punctuation, letter numbers, the joiners and the
// alphabetic symbols outside those categories.
constexpr std::string_view kWordItems =
    "\\p{L}\\p{M}\\p{Nd}\\p{Pc}\\p{Nl}\\x{200C}\\x{200D}\\x{24B6}-\\x{24E9}\\x{1F130}-\\x{1F149}"
    "\\x{1F150}-\\x{1F169}\\x{1F170}-\\x{1F189}";

std::string hex_code_point(char32_t c) {
  char text[16];
  std::snprintf(text, sizeof text, "\\x{%X}", static_cast<unsigned>(c));
  return text;
}

// The items of a bracket class for \W, the characters that are not word characters. A bracket class
// cannot hold a negated class, so the complement of the word characters is written out as ranges. They
// are taken from the engine's own tables (each code point tried against the word class once, on first
// use), so that \W inside brackets means exactly what it means outside.
const std::string& non_word_items() {
  static const std::string items = [] {
    constexpr char32_t kLast = 0x10FFFF;
    RE2::Options options;
    options.set_log_errors(false);
    const RE2 word("[" + std::string(kWordItems) + "]", options);
    std::string out;
    const auto add_range = [&out](char32_t first, char32_t last) {
      out += hex_code_point(first);
      if (last > first) out += "-" + hex_code_point(last);
    };
    std::optional<char32_t> range_start;  // the first code point of the non-word range being walked
    std::string character;
    for (char32_t c = 0; c <= kLast; ++c) {
      // The surrogates, which UTF-8 cannot carry, are no word characters.
      bool is_word = false;
      if (c < 0xD800 || c > 0xDFFF) {
        character.clear();
        append_utf8(character, c);
        is_word = word.Match(character, 0, character.size(), RE2::ANCHOR_BOTH, nullptr, 0);
      }
      if (!is_word && !range_start) range_start = c;
      if (is_word && range_start) {
        add_range(*range_start, c - 1);
        range_start.reset();
      }
    }
    if (range_start) add_range(*range_start, kLast);
    return out;
  }();
  return items;
}

std::string unicode_classes(std::string_view pattern) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[++i];
      if (e == 'Q') {
        // Quoted text stays as it is up to \E.
        const size_t end = pattern.find("\\E", i + 1);
        const size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
        out.append(pattern.substr(i - 1, stop - (i - 1)));
        i = stop - 1;
        continue;
      }
      switch (e) {
        case 'd': out += "\\p{Nd}"; break;
        case 'D': out += "\\P{Nd}"; break;
        case 's': out += in_class ? std::string(kSpaceItems) : "[" + std::string(kSpaceItems) + "]"; break;
        case 'S': out += in_class ? std::string(kNotSpaceItems) : "[^" + std::string(kSpaceItems) + "]"; break;
        case 'w': out += in_class ? std::string(kWordItems) : "[" + std::string(kWordItems) + "]"; break;
        case 'W': out += in_class ? non_word_items() : "[^" + std::string(kWordItems) + "]"; break;
        default:
          out += c;
          out += e;
      }
      continue;
    }
    out += c;
    if (!in_class && c == '[') {
      in_class = true;
      // A "]" right after the opening bracket (and its "^") is a literal.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
    } else if (in_class && c == '[' && i + 1 < pattern.size() && pattern[i + 1] == ':') {
      // A named class such as [:alpha:] inside brackets.
      const size_t end = pattern.find(":]", i + 2);
      if (end != std::string_view::npos) {
        out.append(pattern.substr(i + 1, end + 2 - (i + 1)));
        i = end + 1;
      }
    } else if (in_class && c == ']') {
      in_class = false;
    }
  }
  return out;
}

size_t char_length(std::string_view text, size_t at) {
  const unsigned char c = static_cast<unsigned char>(text[at]);
  const size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

Result<std::unique_ptr<RE2>> compile(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto regex = std::make_unique<RE2>(unicode_classes(pattern), options);
  if (!regex->ok()) return Error(regex->error());
  return regex;
}

}  // namespace

nlohmann::json parse_default(std::string_view text) { return std::string(trim_whitespace(text)); }

nlohmann::json parse_dict(const DictParser& parser, std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  if (parser.comment_mark) {
    for (std::string_view& line : lines) line = line.substr(0, line.find(*parser.comment_mark));
  }
  nlohmann::json object = nlohmann::json::object();
  for (auto& [key, value] : parse_key_value_lines(lines, parser.delimiter)) object[key] = value;
  return object;
}

Result<nlohmann::json> parse_regex(std::string_view pattern, std::string_view text) {
  auto compiled = compile(pattern);
  if (!compiled) return std::move(compiled).error();
  const RE2& regex = **compiled;

  const int groups = regex.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> captures(static_cast<size_t>(groups) + 1);
  const re2::StringPiece input(text.data(), text.size());

  const std::map<std::string, int>& named = regex.NamedCapturingGroups();
  if (named.empty()) {
    if (!regex.Match(input, 0, input.size(), RE2::UNANCHORED, captures.data(), 1))
      return Error("Pattern not found: " + std::string(pattern));
    return std::string(captures[0].data(), captures[0].size());
  }

  // Named groups in the order they stand in the pattern.
  std::vector<std::pair<std::string, int>> order(named.begin(), named.end());
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second < b.second; });

  nlohmann::json object = nlohmann::json::object();
  size_t start = 0;
  std::optional<size_t> last_end;
  while (start <= text.size() &&
         regex.Match(input, start, input.size(), RE2::UNANCHORED, captures.data(), groups + 1)) {
    const size_t begin = static_cast<size_t>(captures[0].data() - text.data());
    const size_t end = begin + captures[0].size();
    if (begin == end) {
      // After an empty match the search goes on one character further; an empty match right where the
      // previous match ended is not a match of its own.
      start = end < text.size() ? end + char_length(text, end) : text.size() + 1;
      if (last_end == end) continue;
    } else {
      start = end;
    }
    last_end = end;
    for (const auto& [name, index] : order) {
      const re2::StringPiece& group = captures[static_cast<size_t>(index)];
      if (group.data() != nullptr) object[name] = std::string(group.data(), group.size());
    }
  }
  return object;
}

Result<std::optional<std::vector<std::string>>> first_match(std::string_view pattern, std::string_view text) {
  auto compiled = compile(pattern);
  if (!compiled) return std::move(compiled).error();
  const RE2& regex = **compiled;
  std::vector<re2::StringPiece> captures(static_cast<size_t>(regex.NumberOfCapturingGroups()) + 1);
  if (!regex.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, captures.data(),
                   static_cast<int>(captures.size())))
    return std::optional<std::vector<std::string>>();
  std::vector<std::string> groups;
  for (const re2::StringPiece& group : captures) groups.emplace_back(group.data(), group.size());
  return std::optional(std::move(groups));
}

Result<nlohmann::json> parse_output(const DataParser& parser, std::string_view text) {
  if (const auto* dict = std::get_if<DictParser>(&parser)) return parse_dict(*dict, text);
  if (const auto* regex = std::get_if<RegexParser>(&parser)) return parse_regex(regex->pattern, text);
  return parse_default(text);
}

}  // namespace inspection
