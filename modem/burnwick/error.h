// The one error text that every burnwick module writes its last failure into.
#pragma once

#include <cstddef>

// Size of the shared error text, terminating NUL included.
constexpr std::size_t kErrorTextSize = 128;

// Formats the error text printf-style; a longer message is cut at 127 characters.
void error_set(const char* format, ...) __attribute__((format(printf, 1, 2)));
void error_clear();
const char* error_text();

// Copies at most kErrorTextSize characters (and at most len - 1) of the error text into dst.
// Returns 1 when the error text is empty, else 0.
int error_copy(char* dst, std::size_t len);

// The modules' get-error operations: like error_copy, and when the text is not empty also prints
// "[<who>][<line>] [<text>]\r\n" on standard output.
int error_report(const char* who, int line, char* dst, std::size_t len);
