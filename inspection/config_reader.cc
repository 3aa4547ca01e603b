// The JSON reader of the collector configuration. It reads the text directly, so that each error names
// the line and column where it was found, and follows these rules:
// - positions count lines and columns (in bytes) from 1; an error found on reading a character points
//   at that character, and an error about a value already read points at the value's last character;
//   a line feed is the last column of its line;
// - errors about a record as a whole (a missing or repeated member, a wrong length) point at the place
//   where reading the enclosing record stopped;
// - in a record's object form every member name, known or not, may stand only once;
// - arrays and objects nest at most 127 levels deep, skipped values included.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <set>
#include <span>

#include "config.h"
#include "utils/strings.h"

namespace inspection {

namespace {

struct Position {
  size_t line;
  size_t column;
};

// Thrown inside the reader and turned into an Error at its edge. A failure without a position gets the
// position of the enclosing value once that value has been read as far as it goes.
struct ParseFailure {
  std::string message;
  std::optional<Position> position;
};

constexpr std::string_view kCollectorKinds[] = {"DataCommand", "DataFiles", "BuiltInCollector"};
constexpr std::string_view kParserKinds[] = {"DefaultParser", "DictParser", "RegexParser"};
constexpr std::string_view kBuiltInNames[] = {
    "partition_table",  "release_image_info", "signing_keys",     "qbd_data", "device_ap_ro_hash",
    "release_image_stateful_partition", "ro_qmvvd_board_id"};
constexpr int kMaxDepth = 128;

std::string quoted_list(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  if (names.empty()) return "unknown variant `" + std::string(found) + "`, there are no variants";
  return "unknown variant `" + std::string(found) + "`, expected " + quoted_list(names);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }
std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }
std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}
std::string invalid_length(size_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}
// " with N elements", naming a record's field count in "invalid length" messages.
std::string with_elements(size_t count) {
  return " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}
std::string elements_in_sequence(size_t count) {
  return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

void append_hex(std::string& out, uint32_t value) {
  char buffer[16];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, 16).ptr;
  out.append(buffer, end);
}

// A string as it appears in "invalid type" messages: quoted, with quotes, backslashes and
// invisible characters escaped.
std::string describe_string(std::string_view s) {
  std::string out = "string \"";
  for (char32_t cp : to_code_points(s)) {
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default: {
        const bool invisible = cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0xAD ||
                               (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 || cp == 0x2029 ||
                               (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
        if (invisible) {
          out += "\\u{";
          append_hex(out, cp);
          out += "}";
        } else {
          append_utf8(out, cp);
        }
      }
    }
  }
  return out + "\"";
}

std::string describe_float(double value) {
  char buffer[400];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  std::string text(buffer, end);
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return "floating point `" + text + "`";
}

// A JSON number as read: an unsigned or signed 64-bit integer, or a double.
struct Number {
  enum class Kind { Unsigned, Signed, Float } kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;

  std::string describe() const {
    switch (kind) {
      case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
      case Kind::Signed: return "integer `" + std::to_string(i) + "`";
      case Kind::Float: return describe_float(f);
    }
    return {};
  }
};

// A value held back while a record's kind is not known yet. Only what error messages need is kept.
struct Content {
  enum class Kind { Null, Bool, Number, String, Sequence, Map } kind;
  bool boolean = false;
  Number number{};
  std::string string;

  std::string describe() const {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Bool: return boolean ? "boolean `true`" : "boolean `false`";
      case Kind::Number: return number.describe();
      case Kind::String: return describe_string(string);
      case Kind::Sequence: return "sequence";
      case Kind::Map: return "map";
    }
    return {};
  }
};

// The members (or, in the array form, the elements after the kind) of a parser record.
struct TaggedParser {
  size_t kind = 0;
  bool array_form = false;
  std::vector<std::pair<std::string, Content>> members;
  std::vector<Content> elements;
};

[[noreturn]] void fail_unplaced(std::string message) { throw ParseFailure{std::move(message), std::nullopt}; }

// Tracks member names of one record object; a name given twice is an error.
class MemberNames {
 public:
  void add(const std::string& name) {
    if (!names_.insert(name).second) fail_unplaced(duplicate_field(name));
  }

 private:
  std::set<std::string> names_;
};

std::string content_string(const Content& content) {
  if (content.kind != Content::Kind::String) fail_unplaced(invalid_type(content.describe(), "a string"));
  return content.string;
}

std::optional<std::string> content_optional_string(const Content& content) {
  if (content.kind == Content::Kind::Null) return std::nullopt;
  return content_string(content);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  FaiConfig read_config() {
    FaiConfig config = placed([&] {
      const auto peek = parse_whitespace();
      if (!peek) fail_peek("EOF while parsing a value");
      if (*peek != '{') invalid_type_here("a map");
      return compound('{', [&] {
        FaiConfig entries;
        bool first = true;
        while (auto name = next_key(first)) {
          parse_object_colon();
          entries.insert_or_assign(std::move(*name), read_collector());
        }
        return entries;
      });
    });
    if (parse_whitespace()) fail_peek("trailing characters");
    return config;
  }

 private:
  // ---- positions and failures

  // The place just after text_[index - 1]. Columns count from 1, so a place at the start of a line
  // is reported at the character next to it: after a line feed at that line feed (the end of its
  // line), at the start of the text at the first character. Only an empty text has column 0.
  Position position_of(size_t index) const {
    if (index > 0 && text_[index - 1] == '\n') {
      Position at_line_feed = position_after(index - 1);
      ++at_line_feed.column;
      return at_line_feed;
    }
    if (index == 0 && !text_.empty()) return Position{1, 1};
    return position_after(index);
  }
  // Line and count of the characters of that line before text_[index].
  Position position_after(size_t index) const {
    Position position{1, 0};
    for (size_t k = 0; k < index; ++k) {
      if (text_[k] == '\n') {
        ++position.line;
        position.column = 0;
      } else {
        ++position.column;
      }
    }
    return position;
  }
  // Just after the last character read.
  Position position() const { return position_of(index_); }
  // At the next character.
  Position peek_position() const { return position_of(std::min(index_ + 1, text_.size())); }

  [[noreturn]] void fail(std::string message) const { throw ParseFailure{std::move(message), position()}; }
  [[noreturn]] void fail_peek(std::string message) const {
    throw ParseFailure{std::move(message), peek_position()};
  }

  // Runs `read`; a failure without a position gets the current one.
  template <typename F>
  auto placed(F&& read) -> decltype(read()) {
    try {
      return read();
    } catch (ParseFailure& failure) {
      if (!failure.position) failure.position = position();
      throw;
    }
  }

  // ---- characters

  std::optional<char> peek() const {
    if (index_ < text_.size()) return text_[index_];
    return std::nullopt;
  }
  char peek_or_nul() const { return index_ < text_.size() ? text_[index_] : '\0'; }
  void eat() { ++index_; }
  std::optional<char> next_char() {
    if (index_ < text_.size()) return text_[index_++];
    return std::nullopt;
  }

  std::optional<char> parse_whitespace() {
    while (index_ < text_.size()) {
      const char c = text_[index_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
      ++index_;
    }
    return std::nullopt;
  }

  void parse_ident(std::string_view rest) {
    for (char expected : rest) {
      const auto c = next_char();
      if (!c) fail("EOF while parsing a value");
      if (*c != expected) fail("expected ident");
    }
  }

  // ---- nesting

  void enter() {
    if (--depth_left_ == 0) fail_peek("recursion limit exceeded");
  }
  void leave() { ++depth_left_; }

  // Reads an array or object whose opening bracket is next: `visit` reads its inside, then the closing
  // bracket is checked. The check runs even when `visit` failed, as an error without a position is placed
  // where it leaves off.
  template <typename F>
  auto compound(char open, F&& visit) -> decltype(visit()) {
    enter();
    eat();
    std::optional<ParseFailure> failure;
    std::optional<decltype(visit())> value;
    try {
      value.emplace(visit());
    } catch (ParseFailure& f) {
      failure = std::move(f);
    }
    try {
      open == '{' ? end_map() : end_seq();
    } catch (ParseFailure& f) {
      if (!failure) failure = std::move(f);
    }
    leave();
    if (failure) throw std::move(*failure);
    return std::move(*value);
  }

  void end_map() {
    const auto c = parse_whitespace();
    if (!c) fail_peek("EOF while parsing an object");
    if (*c == '}') return eat();
    if (*c == ',') fail_peek("trailing comma");
    fail_peek("trailing characters");
  }

  void end_seq() {
    const auto c = parse_whitespace();
    if (!c) fail_peek("EOF while parsing a list");
    if (*c == ']') return eat();
    if (*c == ',') {
      eat();
      if (parse_whitespace() == ']') fail_peek("trailing comma");
    }
    fail_peek("trailing characters");
  }

  // Moves to the next member's name inside an object and reads it; nothing at the end of the object.
  std::optional<std::string> next_key(bool& first) {
    auto c = parse_whitespace();
    if (!c) fail_peek("EOF while parsing an object");
    if (*c == '}') return std::nullopt;
    if (*c == ',' && !first) {
      eat();
      c = parse_whitespace();
    } else if (first) {
      first = false;
    } else {
      fail_peek("expected `,` or `}`");
    }
    if (!c) fail_peek("EOF while parsing a value");
    if (*c == '"') {
      eat();
      return parse_str(true);
    }
    if (*c == '}') fail_peek("trailing comma");
    fail_peek("key must be a string");
  }

  // Moves to the next element inside an array; false at the end of the array.
  bool next_element(bool& first) {
    auto c = parse_whitespace();
    if (!c) fail_peek("EOF while parsing a list");
    if (*c == ']') return false;
    if (*c == ',' && !first) {
      eat();
      c = parse_whitespace();
    } else if (first) {
      first = false;
    } else {
      fail_peek("expected `,` or `]`");
    }
    if (!c) fail_peek("EOF while parsing a value");
    if (*c == ']') fail_peek("trailing comma");
    return true;
  }

  void parse_object_colon() {
    const auto c = parse_whitespace();
    if (!c) fail_peek("EOF while parsing an object");
    if (*c != ':') fail_peek("expected `:`");
    eat();
  }

  // ---- strings

  uint16_t decode_hex_escape() {
    if (text_.size() - index_ < 4) {
      index_ = text_.size();
      fail("EOF while parsing a string");
    }
    uint16_t n = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = hex_digit_value(text_[index_++]);
      if (digit < 0) fail("invalid escape");
      n = static_cast<uint16_t>(n * 16 + digit);
    }
    return n;
  }

  char next_or_eof() {
    const auto c = next_char();
    if (!c) fail("EOF while parsing a string");
    return *c;
  }

  // Reads an escape after its backslash. With `keep`, appends the character to `out` and refuses lone
  // surrogates; otherwise only checks the escape's form.
  void parse_escape(std::string& out, bool keep) {
    const char c = next_or_eof();
    switch (c) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail("invalid escape");
    }
    const uint16_t n1 = decode_hex_escape();
    if (!keep) return;
    char32_t code_point = n1;
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) fail("lone leading surrogate in hex escape");
    if (n1 >= 0xD800 && n1 <= 0xDBFF) {
      if (peek_or_eof() != '\\') {
        eat();
        fail("unexpected end of hex escape");
      }
      eat();
      if (peek_or_eof() != 'u') {
        eat();
        fail("unexpected end of hex escape");
      }
      eat();
      const uint16_t n2 = decode_hex_escape();
      if (n2 < 0xDC00 || n2 > 0xDFFF) fail("lone leading surrogate in hex escape");
      code_point = ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
    }
    append_utf8(out, code_point);
  }

  char peek_or_eof() {
    const auto c = peek();
    if (!c) fail("EOF while parsing a string");
    return *c;
  }

  // Reads a string after its opening quote. Without `keep`, only checks its form.
  std::string parse_str(bool keep) {
    std::string out;
    while (true) {
      const size_t start = index_;
      while (index_ < text_.size() && text_[index_] != '"' && text_[index_] != '\\' &&
             static_cast<unsigned char>(text_[index_]) >= 0x20)
        ++index_;
      if (keep) out.append(text_.substr(start, index_ - start));
      if (index_ == text_.size()) fail("EOF while parsing a string");
      const char c = text_[index_++];
      if (c == '"') return out;
      if (c == '\\')
        parse_escape(out, keep);
      else
        fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
  }

  // ---- numbers

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Reads a number after its optional minus sign. While skipping a value (`skipping`), an end of text
  // inside the number is reported as an invalid number and its value is not needed.
  Number parse_number(bool positive, bool skipping) {
    const size_t start = index_;
    const auto first = next_char();
    if (!first) fail(skipping ? "invalid number" : "EOF while parsing a value");
    if (*first == '0') {
      if (is_digit(peek_or_nul())) fail_peek("invalid number");
    } else if (is_digit(*first)) {
      while (is_digit(peek_or_nul())) eat();
    } else {
      fail("invalid number");
    }
    bool integral = true;
    if (peek_or_nul() == '.') {
      integral = false;
      eat();
      if (!is_digit(peek_or_nul())) {
        if (peek() || skipping) fail_peek("invalid number");
        fail_peek("EOF while parsing a value");
      }
      while (is_digit(peek_or_nul())) eat();
    }
    if (peek_or_nul() == 'e' || peek_or_nul() == 'E') {
      integral = false;
      eat();
      if (peek_or_nul() == '+' || peek_or_nul() == '-') eat();
      const auto digit = skipping ? std::optional<char>(peek_or_nul()) : next_char();
      if (skipping && peek()) eat();
      if (!digit) fail("EOF while parsing a value");
      if (!is_digit(*digit)) fail("invalid number");
      while (is_digit(peek_or_nul())) eat();
    }
    Number number{Number::Kind::Float};
    if (skipping) return number;
    const std::string_view digits = text_.substr(start, index_ - start);
    if (integral) {
      uint64_t value;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        if (positive) return Number{Number::Kind::Unsigned, value};
        if (value != 0 && value <= (uint64_t{1} << 63)) {
          number.kind = Number::Kind::Signed;
          number.i = value == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(value);
          return number;
        }
      }
    }
    const std::string literal(digits);
    number.f = std::strtod(literal.c_str(), nullptr);
    if (std::isinf(number.f)) fail("number out of range");
    if (!positive) number.f = -number.f;
    return number;
  }

  // ---- values of the wrong type

  // Reads the value that stands where one of type `expected` should and fails with "invalid type".
  [[noreturn]] void invalid_type_here(std::string_view expected) {
    std::string found;
    switch (peek_or_nul()) {
      case 'n': eat(); parse_ident("ull"); found = "null"; break;
      case 't': eat(); parse_ident("rue"); found = "boolean `true`"; break;
      case 'f': eat(); parse_ident("alse"); found = "boolean `false`"; break;
      case '-': eat(); found = parse_number(false, false).describe(); break;
      case '"': eat(); found = describe_string(parse_str(true)); break;
      case '[': found = "sequence"; break;
      case '{': found = "map"; break;
      default:
        if (is_digit(peek_or_nul())) {
          found = parse_number(true, false).describe();
          break;
        }
        fail_peek("expected value");
    }
    fail(invalid_type(found, expected));
  }

  // ---- typed values

  std::string read_string() {
    return placed([&] {
      const auto c = parse_whitespace();
      if (!c) fail_peek("EOF while parsing a value");
      if (*c != '"') invalid_type_here("a string");
      eat();
      return parse_str(true);
    });
  }

  bool read_bool() {
    return placed([&] {
      const auto c = parse_whitespace();
      if (!c) fail_peek("EOF while parsing a value");
      if (*c == 't') {
        eat();
        parse_ident("rue");
        return true;
      }
      if (*c == 'f') {
        eat();
        parse_ident("alse");
        return false;
      }
      invalid_type_here("a boolean");
    });
  }

  std::vector<std::string> read_string_list() {
    return placed([&] {
      const auto c = parse_whitespace();
      if (!c) fail_peek("EOF while parsing a value");
      if (*c != '[') invalid_type_here("a sequence");
      return compound('[', [&] {
        std::vector<std::string> items;
        bool first = true;
        while (next_element(first)) items.push_back(read_string());
        return items;
      });
    });
  }

  // A string naming one of `names`; returns its index.
  size_t read_variant(std::span<const std::string_view> names) {
    return placed([&] {
      const auto c = parse_whitespace();
      if (!c) fail_peek("EOF while parsing a value");
      if (*c != '"') invalid_type_here("variant identifier");
      eat();
      const std::string name = parse_str(true);
      const auto it = std::find(names.begin(), names.end(), name);
      if (it == names.end()) fail_unplaced(unknown_variant(name, names));
      return static_cast<size_t>(it - names.begin());
    });
  }

  // Skips any value, checking only its form.
  void skip_value() {
    const auto c = parse_whitespace();
    if (!c) fail_peek("EOF while parsing a value");
    switch (*c) {
      case 'n': eat(); return parse_ident("ull");
      case 't': eat(); return parse_ident("rue");
      case 'f': eat(); return parse_ident("alse");
      case '-': eat(); parse_number(false, true); return;
      case '"': eat(); parse_str(false); return;
      case '[': {
        enter();
        eat();
        auto next = parse_whitespace();
        if (!next) fail_peek("EOF while parsing a list");
        if (*next != ']') {
          while (true) {
            skip_value();
            next = parse_whitespace();
            if (!next) fail_peek("EOF while parsing a list");
            if (*next == ']') break;
            if (*next != ',') fail_peek("expected `,` or `]`");
            eat();
          }
        }
        eat();
        return leave();
      }
      case '{': {
        enter();
        eat();
        auto next = parse_whitespace();
        if (!next) fail_peek("EOF while parsing an object");
        if (*next != '}') {
          while (true) {
            next = parse_whitespace();
            if (!next) fail_peek("EOF while parsing an object");
            if (*next != '"') fail_peek("key must be a string");
            eat();
            parse_str(false);
            parse_object_colon();
            skip_value();
            next = parse_whitespace();
            if (!next) fail_peek("EOF while parsing an object");
            if (*next == '}') break;
            if (*next != ',') fail_peek("expected `,` or `}`");
            eat();
          }
        }
        eat();
        return leave();
      }
      default:
        if (is_digit(*c)) {
          parse_number(true, true);
          return;
        }
        fail_peek("expected value");
    }
  }

  // Reads any value, keeping what a later check of its type needs.
  Content read_content() {
    return placed([&] {
      const auto c = parse_whitespace();
      if (!c) fail_peek("EOF while parsing a value");
      Content content{Content::Kind::Null, false, {}, {}};
      switch (*c) {
        case 'n': eat(); parse_ident("ull"); return content;
        case 't':
        case 'f':
          eat();
          parse_ident(*c == 't' ? "rue" : "alse");
          content.kind = Content::Kind::Bool;
          content.boolean = *c == 't';
          return content;
        case '-':
          eat();
          content.kind = Content::Kind::Number;
          content.number = parse_number(false, false);
          return content;
        case '"':
          eat();
          content.kind = Content::Kind::String;
          content.string = parse_str(true);
          return content;
        case '[':
          content.kind = Content::Kind::Sequence;
          return compound('[', [&] {
            bool first = true;
            while (next_element(first)) read_content();
            return content;
          });
        case '{':
          content.kind = Content::Kind::Map;
          return compound('{', [&] {
            bool first = true;
            while (next_key(first)) {
              parse_object_colon();
              read_content();
            }
            return content;
          });
        default:
          if (is_digit(*c)) {
            content.kind = Content::Kind::Number;
            content.number = parse_number(true, false);
            return content;
          }
          fail_peek("expected value");
      }
    });
  }

  // ---- records

  // An object whose one member names the kind and holds its value, or a bare string naming the kind.
  // `read_kind` gets the kind's index and whether it was a bare string, and reads the value if any.
  template <typename F>
  auto read_tagged(std::span<const std::string_view> kinds, F&& read_kind) -> decltype(read_kind(size_t{}, false)) {
    const auto c = parse_whitespace();
    if (!c) fail_peek("EOF while parsing a value");
    if (*c == '"') return read_kind(read_variant(kinds), true);
    if (*c != '{') fail_peek("expected value");
    enter();
    eat();
    const size_t kind = read_variant(kinds);
    parse_object_colon();
    auto value = read_kind(kind, false);
    leave();
    const auto close = parse_whitespace();
    if (!close) fail("EOF while parsing an object");
    if (*close != '}') fail("expected value");
    eat();
    return value;
  }

  Collector read_collector() {
    return read_tagged(kCollectorKinds, [&](size_t kind, bool bare) -> Collector {
      // Every collector kind holds a value.
      if (bare) fail_unplaced(invalid_type("unit variant", "newtype variant"));
      switch (kind) {
        case 0: return read_data_command();
        case 1: return read_data_files();
        default: return BuiltInCollector{read_builtin_kind()};
      }
    });
  }

  // A built-in's name as a string, or an object whose one member is named so and holds null.
  BuiltInCollectorKind read_builtin_kind() {
    return read_tagged(kBuiltInNames, [&](size_t kind, bool bare) {
      if (!bare) {
        placed([&] {
          const auto c = parse_whitespace();
          if (!c) fail_peek("EOF while parsing a value");
          if (*c != 'n') invalid_type_here("unit");
          eat();
          parse_ident("ull");
          return 0;
        });
      }
      return kBuiltInCollectorKinds[kind];
    });
  }

  // One field of a record: its member name, whether it must be given, and how to read its value.
  struct Field {
    std::string_view name;
    bool required;
    std::function<void()> read;
  };

  // A record written as an object of members (in any order; others are skipped) or as an array of its
  // field values in declaration order, where missing trailing optional fields keep their defaults.
  void read_record(std::string_view type_name, std::span<const Field> fields) {
    placed([&] {
      const auto c = parse_whitespace();
      if (!c) fail_peek("EOF while parsing a value");
      if (*c == '{') {
        return compound('{', [&] {
          std::vector<bool> given(fields.size());
          MemberNames names;
          bool first = true;
          while (auto key = next_key(first)) {
            names.add(*key);
            parse_object_colon();
            const auto field =
                std::find_if(fields.begin(), fields.end(), [&](const Field& f) { return f.name == *key; });
            if (field == fields.end()) {
              skip_value();
              continue;
            }
            field->read();
            given[static_cast<size_t>(field - fields.begin())] = true;
          }
          for (size_t i = 0; i < fields.size(); ++i)
            if (fields[i].required && !given[i]) fail_unplaced(missing_field(fields[i].name));
          return true;
        });
      }
      if (*c == '[') {
        return compound('[', [&] {
          bool first = true;
          for (size_t i = 0; i < fields.size(); ++i) {
            if (!next_element(first)) {
              if (fields[i].required)
                fail_unplaced(invalid_length(i, std::string(type_name) + with_elements(fields.size())));
              break;
            }
            fields[i].read();
          }
          return true;
        });
      }
      invalid_type_here(type_name);
    });
  }

  DataCommand read_data_command() {
    DataCommand command;
    const Field fields[] = {
        {"cmd", true, [&] { command.cmd = read_string(); }},
        {"args", false, [&] { command.args = read_string_list(); }},
        {"parser", false, [&] { command.parser = read_parser(); }},
    };
    read_record("struct DataCommand", fields);
    return command;
  }

  DataFiles read_data_files() {
    DataFiles files;
    const Field fields[] = {
        {"root", true, [&] { files.root = read_string(); }},
        {"glob", false, [&] { files.glob = read_string(); }},
        {"read_content", false, [&] { files.read_content = read_bool(); }},
    };
    read_record("struct DataFiles", fields);
    return files;
  }

  // A parser record: an object whose member "type" names the kind, wherever it stands, or an array
  // whose first element names it. The other members are read first and checked once the kind is known.
  DataParser read_parser() {
    TaggedParser tagged = placed([&] {
      const auto c = parse_whitespace();
      if (!c) fail_peek("EOF while parsing a value");
      if (*c == '{') {
        return compound('{', [&] {
          TaggedParser t;
          std::optional<size_t> kind;
          bool first = true;
          while (auto key = next_key(first)) {
            if (*key == "type") {
              if (kind) fail_unplaced(duplicate_field("type"));
              parse_object_colon();
              kind = read_variant(kParserKinds);
            } else {
              parse_object_colon();
              t.members.emplace_back(std::move(*key), read_content());
            }
          }
          if (!kind) fail_unplaced(missing_field("type"));
          t.kind = *kind;
          return t;
        });
      }
      if (*c == '[') {
        return compound('[', [&] {
          TaggedParser t;
          t.array_form = true;
          bool first = true;
          if (!next_element(first)) fail_unplaced(missing_field("type"));
          t.kind = read_variant(kParserKinds);
          while (next_element(first)) t.elements.push_back(read_content());
          return t;
        });
      }
      invalid_type_here("internally tagged enum DataParser");
    });
    return build_parser(tagged);
  }

  // One field of a parser kind: its member name, whether the object form must give it, and where to put
  // its value. The array form must give every field.
  struct ContentField {
    std::string_view name;
    bool required;
    std::function<void(const Content&)> set;
  };

  static void fill_parser(const TaggedParser& t, std::string_view type_name, std::span<const ContentField> fields) {
    if (t.array_form) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (i >= t.elements.size())
          fail_unplaced(invalid_length(i, std::string(type_name) + with_elements(fields.size())));
        fields[i].set(t.elements[i]);
      }
      if (t.elements.size() > fields.size())
        fail_unplaced(invalid_length(t.elements.size(), elements_in_sequence(fields.size())));
      return;
    }
    std::vector<bool> given(fields.size());
    MemberNames names;
    for (const auto& [key, value] : t.members) {
      names.add(key);
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name != key) continue;
        fields[i].set(value);
        given[i] = true;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i)
      if (fields[i].required && !given[i]) fail_unplaced(missing_field(fields[i].name));
  }

  static DataParser build_parser(const TaggedParser& t) {
    switch (t.kind) {
      case 0:
        fill_parser(t, "", {});
        return DefaultParser{};
      case 1: {
        DictParser parser;
        const ContentField fields[] = {
            {"delimiter", true, [&](const Content& c) { parser.delimiter = content_string(c); }},
            {"comment_mark", false, [&](const Content& c) { parser.comment_mark = content_optional_string(c); }},
        };
        fill_parser(t, "struct variant DataParser::DictParser", fields);
        return parser;
      }
      default: {
        RegexParser parser;
        const ContentField fields[] = {
            {"pattern", true, [&](const Content& c) { parser.pattern = content_string(c); }},
        };
        fill_parser(t, "struct variant DataParser::RegexParser", fields);
        return parser;
      }
    }
  }

  std::string_view text_;
  size_t index_ = 0;
  int depth_left_ = kMaxDepth;
};

}  // namespace

Result<FaiConfig> parse_config(std::string_view text) {
  Reader reader(text);
  try {
    return reader.read_config();
  } catch (const ParseFailure& failure) {
    std::string message = failure.message;
    if (failure.position)
      message += " at line " + std::to_string(failure.position->line) + " column " +
                 std::to_string(failure.position->column);
    return Error(std::move(message));
  }
}

}  // namespace inspection
