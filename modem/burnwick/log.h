// Channel-filtered log of burnwick: a statement is printed only when all its channel bits are
// enabled, prefixed with the channel's name.
#pragma once

#include <cstddef>

enum LogChannel : unsigned {
  LOG_META_PARSE = 1,
  LOG_META_SAVE = 2,
  LOG_FLS3_ACC = 16,
  LOG_COMM_FX = 256,
  LOG_COMM_RXTX = 512,
  LOG_PROC_FX = 4096,
};

// "stdout" (compared on its first six characters) selects standard output; any other name is
// opened for writing. 0 or 1.
int log_open(const char* name);
// Prints printf-style to standard output, or to the log file (flushed), or nowhere.
void log_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_enable(unsigned bits);
bool log_test(unsigned bits);
// Clears the mask and closes the log file.
void log_close();
int log_get_error(char* dst, std::size_t len);

#define LOG(channel, ...)                  \
  do {                                     \
    if (log_test(channel)) {               \
      log_print("%s: ", #channel);         \
      log_print(__VA_ARGS__);              \
    }                                      \
  } while (0)
