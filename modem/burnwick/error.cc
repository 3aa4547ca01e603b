/*
 * Holds one static error text that each error_set overwrites. Reading or copying does not clear
 * it; only error_clear empties it.
 */
#include "error.h"

#include <cstdarg>
#include <cstdio>

namespace {
char g_error_text[kErrorTextSize];
}  // namespace

void error_set(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(g_error_text, sizeof g_error_text, format, args);
  va_end(args);
}

void error_clear() { g_error_text[0] = '\0'; }

const char* error_text() { return g_error_text; }

int error_copy(char* dst, std::size_t len) {
  // An empty text means no error, and dst is left untouched.
  if (g_error_text[0] == '\0') return 1;
  // With a null dst or a len of 0 the result still tells whether an error is set.
  if (dst != nullptr && len > 0) std::snprintf(dst, len, "%s", g_error_text);
  return 0;
}

int error_report(const char* who, int line, char* dst, std::size_t len) {
  if (error_copy(dst, len) != 0) return 1;
  std::printf("[%s][%d] [%s]\r\n", who, line, g_error_text);
  return 0;
}
