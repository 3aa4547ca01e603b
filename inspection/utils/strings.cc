/*
 * Decodes UTF-8 one sequence at a time and builds validation, lossy decoding, trimming and
 * splitting on top of that. utf8_step judges the bytes at one position; the forward loops either
 * stop at a malformed sequence or move past it by at least one byte, so they end on any input.
 * Trimming also walks backwards through last_char, which finds a likely start byte and has
 * utf8_step confirm it. Functions that return string_view results point into the caller's text,
 * which must outlive them.
 */
#include "utils/strings.h"

#include <cstdint>

namespace inspection {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the longest well-formed prefix of a UTF-8 sequence starting at `s[i]` (0 when `s[i]` cannot
// start one), and whether that prefix is a complete character.
struct Step {
  size_t length;
  bool complete;
  char32_t code_point;
};

// Needs i < s.size(), since the lead byte is read unchecked. On failure, length counts the good
// bytes before the offending one, which the caller then examines afresh as a possible lead: E2 82
// 41 gives length 2, and 41 is next read as 'A'.
Step utf8_step(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  if (lead < 0x80) return {1, true, lead};
  size_t need;
  // Bounds for the first continuation byte only; some leads narrow them below, and later bytes use
  // the full 80 to BF.
  uint8_t low = 0x80, high = 0xBF;
  char32_t cp;
  // C0 and C1 could only begin overlong forms of ASCII, so they fall through to the rejecting
  // branch, as stray continuation bytes do.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    cp = lead & 0x0F;
    // After E0, a second byte below A0 would encode a value that fits in two bytes; after ED, one
    // above 9F would encode a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    cp = lead & 0x07;
    // F0 needs at least 90 to reach 0x10000, and F4 stops at 8F to stay within 0x10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, false, 0};
  }
  size_t length = 1;
  for (size_t k = 0; k < need; ++k) {
    if (i + length >= s.size()) return {length, false, 0};
    const uint8_t b = byte(i + length);
    const uint8_t lo = k == 0 ? low : 0x80;
    const uint8_t hi = k == 0 ? high : 0xBF;
    if (b < lo || b > hi) return {length, false, 0};
    // For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++length;
  }
  return {length, true, cp};
}

}  // namespace

// The value is not checked, so a surrogate or a number above 0x10FFFF must be kept out by the
// caller if the output is to stay well-formed.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// The character that ends at `end` in valid UTF-8 text, and its length.
std::pair<char32_t, size_t> last_char(std::string_view text, size_t end) {
  // Needs end > 0. The loop steps back over at most three continuation bytes, the most a character
  // can have.
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80) --start;
  const Step step = utf8_step(text, start);
  // Unless the sequence ends exactly at end, the last byte counts alone as U+FFFD. That is not
  // white space, so trimming stops there.
  if (!step.complete || start + step.length != end) return {kReplacement, 1};
  return {step.code_point, step.length};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Step step = utf8_step(bytes, i);
    if (!step.complete) return false;
    i += step.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a first guess: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Step step = utf8_step(bytes, i);
    if (step.complete) {
      out.append(bytes.substr(i, step.length));
      i += step.length;
    } else {
      append_utf8(out, kReplacement);
      // Length 0 means the byte cannot start a character; stepping over it keeps the loop moving.
      i += step.length == 0 ? 1 : step.length;
    }
  }
  return out;
}

std::u32string to_code_points(std::string_view bytes) {
  std::u32string out;
  for (size_t i = 0; i < bytes.size();) {
    const Step step = utf8_step(bytes, i);
    if (step.complete) {
      out += step.code_point;
      i += step.length;
    } else {
      out += kReplacement;
      i += step.length == 0 ? 1 : step.length;
    }
  }
  return out;
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Step step = utf8_step(text, begin);
    if (!step.complete || !is_white_space(step.code_point)) break;
    begin += step.length;
  }
  size_t end = text.size();
  while (end > begin) {
    const auto [c, length] = last_char(text, end);
    if (!is_white_space(c)) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::string remove_whitespace(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const Step step = utf8_step(text, i);
    const size_t length = step.length == 0 ? 1 : step.length;
    // Malformed bytes are copied through unchanged, not replaced.
    if (!step.complete || !is_white_space(step.code_point)) out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1)
    pieces.push_back(text.substr(start, at - start));
  // Added even when empty, so empty text gives one empty piece and "a," gives "a" and "".
  pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  // npos means that no piece is open; otherwise start is where the current piece began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const Step step = utf8_step(text, i);
    const size_t length = step.length == 0 ? 1 : step.length;
    const bool space = step.complete && is_white_space(step.code_point);
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::vector<std::string_view> split_lines(std::string_view text) { return split(text, '\n'); }

KeyValueMap parse_key_value_lines(const std::vector<std::string_view>& lines, std::string_view delimiter) {
  KeyValueMap map;
  for (std::string_view line : lines) {
    if (delimiter.empty()) {
      // An empty delimiter matches at every character boundary, both ends included: only an empty line
      // gives exactly two pieces.
      if (line.empty()) map.insert_or_assign(std::string(), std::string());
      continue;
    }
    const size_t at = line.find(delimiter);
    if (at == std::string_view::npos) continue;
    const std::string_view value = line.substr(at + delimiter.size());
    // A second delimiter after the first disqualifies the line: with "=", "a=b=c" is skipped.
    if (value.find(delimiter) != std::string_view::npos) continue;
    map.insert_or_assign(std::string(trim_whitespace(line.substr(0, at))), std::string(trim_whitespace(value)));
  }
  return map;
}

}  // namespace inspection
