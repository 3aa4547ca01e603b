// Splitting, trimming, joining, number parsing and encodings of text.
#ifndef BASE_STRINGS_H_
#define BASE_STRINGS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// ASCII white space: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kWhitespaceASCII = " \t\n\v\f\r";

enum WhitespaceHandling { KEEP_WHITESPACE, TRIM_WHITESPACE };
enum SplitResult { SPLIT_WANT_ALL, SPLIT_WANT_NONEMPTY };
enum TrimPositions { TRIM_NONE = 0, TRIM_LEADING = 1, TRIM_TRAILING = 2, TRIM_ALL = 3 };
enum class CompareCase { SENSITIVE, INSENSITIVE_ASCII };

// Splits at every character of `separators`. Empty input gives an empty list.
std::vector<std::string> SplitString(std::string_view input, std::string_view separators,
                                     WhitespaceHandling whitespace, SplitResult result_type);
std::vector<std::string_view> SplitStringPiece(std::string_view input, std::string_view separators,
                                               WhitespaceHandling whitespace,
                                               SplitResult result_type);

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// Splits `input` at `pair_delimiter`; each piece is trimmed of ASCII white space and empty pieces are
// dropped. Every remaining piece adds a pair: the text before the first `key_value_delimiter` and all
// the text after it (a piece without the delimiter adds two empty texts). Returns false when a piece
// lacks the delimiter or has an empty value; the pairs are kept either way.
bool SplitStringIntoKeyValuePairs(std::string_view input, char key_value_delimiter,
                                  char pair_delimiter, StringPairs* key_value_pairs);

std::string_view TrimWhitespaceASCII(std::string_view input, TrimPositions positions);
// Removes the characters of `trim_chars` from both ends; returns whether anything was removed.
bool TrimString(std::string_view input, std::string_view trim_chars, std::string* output);
std::string_view TrimString(std::string_view input, std::string_view trim_chars,
                            TrimPositions positions);

bool StartsWith(std::string_view text, std::string_view prefix,
                CompareCase case_sensitivity = CompareCase::SENSITIVE);
bool EndsWith(std::string_view text, std::string_view suffix,
              CompareCase case_sensitivity = CompareCase::SENSITIVE);
bool EqualsCaseInsensitiveASCII(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view text);
std::string ToUpperASCII(std::string_view text);

std::string JoinString(const std::vector<std::string>& parts, std::string_view separator);
std::string JoinString(const std::vector<std::string_view>& parts, std::string_view separator);

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
void StringAppendF(std::string* dst, const char* format, ...) __attribute__((format(printf, 2, 3)));

std::string NumberToString(int value);
std::string NumberToString(unsigned value);
std::string NumberToString(long value);
std::string NumberToString(unsigned long value);
std::string NumberToString(long long value);
std::string NumberToString(unsigned long long value);
std::string NumberToString(double value);

// Decimal conversions of the whole text: an optional sign ("-" or "+"; none for unsigned types), then
// digits only, no white space, and no overflow. On failure the output holds a best-effort value.
bool StringToInt(std::string_view input, int* output);
bool StringToUint(std::string_view input, unsigned* output);
bool StringToInt64(std::string_view input, int64_t* output);
bool StringToUint64(std::string_view input, uint64_t* output);
bool StringToSizeT(std::string_view input, size_t* output);
// Hexadecimal, with an optional "0x" prefix.
bool HexStringToInt(std::string_view input, int* output);
bool HexStringToUInt(std::string_view input, uint32_t* output);

// An even, non-zero number of hexadecimal digits.
bool HexStringToBytes(std::string_view input, std::vector<uint8_t>* output);
// Upper-case hexadecimal.
std::string HexEncode(const void* bytes, size_t size);
std::string HexEncode(std::string_view bytes);

enum class Base64UrlEncodePolicy { INCLUDE_PADDING, OMIT_PADDING };
void Base64UrlEncode(std::string_view input, Base64UrlEncodePolicy policy, std::string* output);
std::string Base64Encode(std::string_view input);

}  // namespace base

#endif  // BASE_STRINGS_H_
