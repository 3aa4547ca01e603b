/*
 * Provides string helpers for splitting, trimming, comparing, joining, formatting, and converting
 * numbers, hex and Base64. The public functions are mostly thin wrappers over shared templates and
 * helpers in the unnamed namespace, so a change there reaches several of them. Letter case is
 * handled for ASCII only, independent of the locale. Functions that return string_view hand back
 * views into the caller's text, which must outlive them. Several parsers leave a partial result in
 * their output when they return false, so the return value has to be checked first.
 */
#include "base/strings.h"

#include <cstdarg>
#include <cstdio>
#include <limits>
#include <type_traits>

namespace base {

namespace {

// Each character of separators splits on its own; the set is not matched as one string. With
// SPLIT_WANT_ALL, "a,,b," gives "a", "", "b" and "", while SPLIT_WANT_NONEMPTY gives "a" and "b".
// With Piece as string_view the results point into input.
template <typename Piece>
std::vector<Piece> SplitImpl(std::string_view input, std::string_view separators,
                             WhitespaceHandling whitespace, SplitResult result_type) {
  std::vector<Piece> result;
  // Empty input gives no pieces, even with SPLIT_WANT_ALL.
  if (input.empty()) return result;
  size_t start = 0;
  while (true) {
    const size_t end = input.find_first_of(separators, start);
    std::string_view piece =
        input.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (whitespace == TRIM_WHITESPACE) piece = TrimWhitespaceASCII(piece, TRIM_ALL);
    // The emptiness test follows trimming, so a piece of blanks alone is dropped under
    // SPLIT_WANT_NONEMPTY when trimming is on.
    if (result_type == SPLIT_WANT_ALL || !piece.empty()) result.emplace_back(piece);
    if (end == std::string_view::npos) break;
    // After a trailing separator start equals input.size(), which substr still accepts, and the
    // last piece is empty.
    start = end + 1;
  }
  return result;
}

// Bytes outside A to Z, including those of UTF-8 sequences, pass through unchanged.
char ToLowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char ToUpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Reads an optional sign and then digits only; blanks are refused. On a bad character the output
// keeps the digits read so far, so "12x" returns false with 12; on overflow it holds the nearest
// limit of T.
template <typename T>
bool ParseDecimal(std::string_view input, T* output) {
  *output = 0;
  bool negative = false;
  if (!input.empty() && (input[0] == '-' || input[0] == '+')) {
    if (input[0] == '-') {
      // Any minus sign is refused for an unsigned type, even in "-0".
      if (!std::is_signed_v<T>) return false;
      negative = true;
    }
    input.remove_prefix(1);
  }
  if (input.empty()) return false;
  T value = 0;
  for (const char c : input) {
    if (c < '0' || c > '9') return false;
    const T digit = static_cast<T>(c - '0');
    // Negative numbers are built downwards, because the minimum of a signed type has no positive
    // counterpart.
    if (negative) {
      // Tests before multiplying, as signed overflow is undefined. For a 32-bit int at -214748364,
      // digit 8 gives the limit -214748364 and passes, making -2147483648; digit 9 gives
      // -214748363 and is refused.
      if (value < (std::numeric_limits<T>::min() + digit) / 10) {
        *output = std::numeric_limits<T>::min();
        return false;
      }
      value = static_cast<T>(value * 10 - digit);
    } else {
      // The same test upwards: at 214748364, digit 7 passes and makes 2147483647, while digit 8
      // lowers the limit to 214748363 and is refused.
      if (value > (std::numeric_limits<T>::max() - digit) / 10) {
        *output = std::numeric_limits<T>::max();
        return false;
      }
      value = static_cast<T>(value * 10 + digit);
    }
    *output = value;
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes an optional "0x" or "0X" and no sign. On overflow the output keeps the last value that
// fitted instead of the limit: with a 32-bit max, "123456789" returns false with 0x12345678.
bool ParseHex(std::string_view input, uint64_t max, uint64_t* output) {
  *output = 0;
  if (StartsWith(input, "0x", CompareCase::INSENSITIVE_ASCII)) input.remove_prefix(2);
  if (input.empty()) return false;
  uint64_t value = 0;
  for (const char c : input) {
    const int digit = HexDigit(c);
    if (digit < 0) return false;
    // Checks that value * 16 + digit stays within max without computing it. For max 0xFFFFFFFF and
    // digit 15 the limit is 0x0FFFFFFF, which leads exactly to max.
    if (value > (max - static_cast<uint64_t>(digit)) / 16) return false;
    value = value * 16 + static_cast<uint64_t>(digit);
    *output = value;
  }
  return true;
}

std::string VStringPrintf(const char* format, va_list args) {
  va_list copy;
  // Measuring uses up a va_list, so it works on a copy and args stays fresh for the second pass.
  va_copy(copy, args);
  const int size = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // A formatting error and an empty result both come back as an empty string.
  if (size <= 0) return std::string();
  // vsnprintf also writes a closing zero byte; the extra place for it is cut off again below.
  std::string result(static_cast<size_t>(size) + 1, '\0');
  vsnprintf(result.data(), result.size(), format, args);
  result.resize(static_cast<size_t>(size));
  return result;
}

template <typename Piece>
std::string JoinImpl(const std::vector<Piece>& parts, std::string_view separator) {
  std::string result;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) result.append(separator);
    result.append(parts[i]);
  }
  return result;
}

std::string Base64(std::string_view input, const char* alphabet, bool pad) {
  std::string out;
  size_t i = 0;
  auto byte = [&](size_t at) { return static_cast<uint32_t>(static_cast<uint8_t>(input[at])); };
  // Three bytes make 24 bits, written as four 6-bit characters from the top down.
  for (; i + 3 <= input.size(); i += 3) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  const size_t rest = input.size() - i;
  // One byte left over gives two characters and two bytes give three, with the missing low bits
  // zero. Padding fills the group to four: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (rest) {
    uint32_t v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

}  // namespace

std::vector<std::string> SplitString(std::string_view input, std::string_view separators,
                                     WhitespaceHandling whitespace, SplitResult result_type) {
  return SplitImpl<std::string>(input, separators, whitespace, result_type);
}

std::vector<std::string_view> SplitStringPiece(std::string_view input, std::string_view separators,
                                               WhitespaceHandling whitespace,
                                               SplitResult result_type) {
  return SplitImpl<std::string_view>(input, separators, whitespace, result_type);
}

// Pieces are trimmed as a whole, but blanks next to the key delimiter stay. With '=' and ';',
// "a=1;b;c=" gives ("a", "1"), ("", "") and ("c", "") and returns false; the remaining pairs are
// still parsed after a bad one.
bool SplitStringIntoKeyValuePairs(std::string_view input, char key_value_delimiter,
                                  char pair_delimiter, StringPairs* key_value_pairs) {
  key_value_pairs->clear();
  bool success = true;
  for (std::string_view piece : SplitStringPiece(input, std::string_view(&pair_delimiter, 1),
                                                 TRIM_WHITESPACE, SPLIT_WANT_NONEMPTY)) {
    // Only the first delimiter splits, so "a=b=c" has the key "a" and the value "b=c".
    const size_t delimiter = piece.find(key_value_delimiter);
    if (delimiter == std::string_view::npos) {
      key_value_pairs->emplace_back(std::string(), std::string());
      success = false;
      continue;
    }
    std::string_view value = piece.substr(delimiter + 1);
    if (value.empty()) success = false;
    key_value_pairs->emplace_back(std::string(piece.substr(0, delimiter)), std::string(value));
  }
  return success;
}

std::string_view TrimString(std::string_view input, std::string_view trim_chars,
                            TrimPositions positions) {
  if (positions & TRIM_LEADING) {
    const size_t first = input.find_first_not_of(trim_chars);
    // When every character is trimmed, nothing is found and the whole view is removed.
    input.remove_prefix(first == std::string_view::npos ? input.size() : first);
  }
  if (positions & TRIM_TRAILING) {
    const size_t last = input.find_last_not_of(trim_chars);
    input = input.substr(0, last == std::string_view::npos ? 0 : last + 1);
  }
  return input;
}

std::string_view TrimWhitespaceASCII(std::string_view input, TrimPositions positions) {
  return TrimString(input, kWhitespaceASCII, positions);
}

bool TrimString(std::string_view input, std::string_view trim_chars, std::string* output) {
  const std::string_view trimmed = TrimString(input, trim_chars, TRIM_ALL);
  // Trimming only shortens the text, so comparing sizes is enough to detect a change.
  const bool changed = trimmed.size() != input.size();
  *output = std::string(trimmed);
  return changed;
}

bool StartsWith(std::string_view text, std::string_view prefix, CompareCase case_sensitivity) {
  if (text.size() < prefix.size()) return false;
  text = text.substr(0, prefix.size());
  return case_sensitivity == CompareCase::SENSITIVE ? text == prefix
                                                    : EqualsCaseInsensitiveASCII(text, prefix);
}

bool EndsWith(std::string_view text, std::string_view suffix, CompareCase case_sensitivity) {
  if (text.size() < suffix.size()) return false;
  // Taking the suffix by position relies on the length test above; otherwise the subtraction would
  // wrap around.
  text = text.substr(text.size() - suffix.size());
  return case_sensitivity == CompareCase::SENSITIVE ? text == suffix
                                                    : EqualsCaseInsensitiveASCII(text, suffix);
}

bool EqualsCaseInsensitiveASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLowerChar(a[i]) != ToLowerChar(b[i])) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToLowerChar(c);
  return out;
}

std::string ToUpperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ToUpperChar(c);
  return out;
}

std::string JoinString(const std::vector<std::string>& parts, std::string_view separator) {
  return JoinImpl(parts, separator);
}

std::string JoinString(const std::vector<std::string_view>& parts, std::string_view separator) {
  return JoinImpl(parts, separator);
}

std::string StringPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = VStringPrintf(format, args);
  va_end(args);
  return result;
}

void StringAppendF(std::string* dst, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The text is formatted in full before dst grows, so an argument may point into dst.
  dst->append(VStringPrintf(format, args));
  va_end(args);
}

std::string NumberToString(int value) { return std::to_string(value); }
std::string NumberToString(unsigned value) { return std::to_string(value); }
std::string NumberToString(long value) { return std::to_string(value); }
std::string NumberToString(unsigned long value) { return std::to_string(value); }
std::string NumberToString(long long value) { return std::to_string(value); }
std::string NumberToString(unsigned long long value) { return std::to_string(value); }
// Seventeen significant digits let a double be read back exactly, at the cost of output such as
// "0.10000000000000001" for 0.1.
std::string NumberToString(double value) { return StringPrintf("%.17g", value); }

bool StringToInt(std::string_view input, int* output) { return ParseDecimal(input, output); }
bool StringToUint(std::string_view input, unsigned* output) { return ParseDecimal(input, output); }
bool StringToInt64(std::string_view input, int64_t* output) { return ParseDecimal(input, output); }
bool StringToUint64(std::string_view input, uint64_t* output) {
  return ParseDecimal(input, output);
}
bool StringToSizeT(std::string_view input, size_t* output) { return ParseDecimal(input, output); }

bool HexStringToInt(std::string_view input, int* output) {
  // Accepts up to 8 digits; values above INT_MAX wrap as a 32-bit pattern would.
  uint64_t value;
  const bool ok = ParseHex(input, std::numeric_limits<uint32_t>::max(), &value);
  *output = static_cast<int>(static_cast<uint32_t>(value));
  return ok;
}

bool HexStringToUInt(std::string_view input, uint32_t* output) {
  uint64_t value;
  const bool ok = ParseHex(input, std::numeric_limits<uint32_t>::max(), &value);
  *output = static_cast<uint32_t>(value);
  return ok;
}

// Takes digit pairs with no "0x" prefix: "4A6f" gives the bytes 0x4A and 0x6F. Empty or odd-length
// input fails with an empty output; a bad digit leaves the bytes decoded before it.
bool HexStringToBytes(std::string_view input, std::vector<uint8_t>* output) {
  output->clear();
  if (input.empty() || input.size() % 2 != 0) return false;
  for (size_t i = 0; i < input.size(); i += 2) {
    const int high = HexDigit(input[i]);
    const int low = HexDigit(input[i + 1]);
    if (high < 0 || low < 0) return false;
    output->push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return true;
}

std::string HexEncode(const void* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(size * 2);
  const auto* data = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string HexEncode(std::string_view bytes) { return HexEncode(bytes.data(), bytes.size()); }

void Base64UrlEncode(std::string_view input, Base64UrlEncodePolicy policy, std::string* output) {
  *output = Base64(input, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
                   policy == Base64UrlEncodePolicy::INCLUDE_PADDING);
}

std::string Base64Encode(std::string_view input) {
  return Base64(input, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", true);
}

}  // namespace base
