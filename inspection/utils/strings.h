// String utilities of the inspection programs: UTF-8 decoding, white-space trimming and key/value lines.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace inspection {

// Key/value map; consumers that print it order it themselves.
using KeyValueMap = std::map<std::string, std::string>;

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subsequence by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The characters of UTF-8 text, each ill-formed sequence read as U+FFFD.
std::u32string to_code_points(std::string_view bytes);

// Appends the UTF-8 form of `c`.
void append_utf8(std::string& out, char32_t c);

// Splits at every occurrence of `separator`; n separators give n + 1 pieces.
std::vector<std::string_view> split(std::string_view text, char separator);

// The value of an ASCII hexadecimal digit (0-9, a-f, A-F), or -1 for any other character.
int hex_digit_value(char c);

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// Removes leading and trailing Unicode white space from UTF-8 text.
std::string_view trim_whitespace(std::string_view text);

// Removes every Unicode white-space character, wherever it stands.
std::string remove_whitespace(std::string_view text);

// Splits at runs of Unicode white space; leading and trailing white space gives no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Splits at every line feed; the piece after a final line feed is an empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Turns lines of a key, `delimiter` and a value into a map. A line counts only when it contains the
// delimiter exactly once; key and value are trimmed; the last line with a given key wins. An empty
// delimiter splits only an empty line into two pieces (an empty key with an empty value).
KeyValueMap parse_key_value_lines(const std::vector<std::string_view>& lines, std::string_view delimiter);

}  // namespace inspection
