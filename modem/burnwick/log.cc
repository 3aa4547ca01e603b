/*
 * Routes printf-style text to one process-wide target: standard output takes precedence over an
 * open file, and text is dropped when neither is set. The channel mask is kept here too, but
 * log_print does not consult it; the LOG macro asks log_test first.
 */
#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "error.h"

namespace {
unsigned g_mask = 0;
bool g_to_stdout = false;
std::FILE* g_file = nullptr;
}  // namespace

int log_open(const char* name) {
  if (std::strncmp(name, "stdout", 6) == 0) {
    g_to_stdout = true;
    return 0;
  }
  if (g_file != nullptr) std::fclose(g_file);
  g_file = std::fopen(name, "w");
  if (g_file == nullptr) {
    error_set("could not open log file %s\n", name);
    return 1;
  }
  return 0;
}

void log_print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (g_to_stdout) {
    std::vprintf(format, args);
  } else if (g_file != nullptr) {
    std::vfprintf(g_file, format, args);
    std::fflush(g_file);
  }
  va_end(args);
}

void log_enable(unsigned bits) { g_mask |= bits; }

// With mask 4096, a test for 4096 + 256 gives false.
bool log_test(unsigned bits) { return (g_mask & bits) == bits; }

void log_close() {
  g_mask = 0;
  g_to_stdout = false;
  if (g_file != nullptr) std::fclose(g_file);
  g_file = nullptr;
}

int log_get_error(char* dst, std::size_t len) { return error_copy(dst, len); }
