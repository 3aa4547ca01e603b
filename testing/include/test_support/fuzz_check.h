// The check of a libFuzzer target's properties beyond "no crash": a property that does not hold is
// reported on standard error and aborts, which libFuzzer counts as a finding and keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace test_support {

inline void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

}  // namespace test_support
