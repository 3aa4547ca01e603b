// Seeds of a libFuzzer target, made by the target itself: call WriteFuzzSeeds from
// LLVMFuzzerInitialize and they are written into the first corpus directory named on the command
// line (add_fuzz_test passes a fresh one) before libFuzzer reads it. Nothing is written when the
// first argument that is not an option is a file (a reproducer being replayed).
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

namespace test_support {

inline void WriteFuzzSeeds(int argc, char** argv, const std::vector<std::string>& seeds) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-') continue;
    struct stat st;
    if (stat(argv[i], &st) != 0 || !S_ISDIR(st.st_mode)) return;
    for (size_t n = 0; n < seeds.size(); ++n) {
      std::ofstream(std::string(argv[i]) + "/seed-" + std::to_string(n), std::ios::binary) << seeds[n];
    }
    return;
  }
}

}  // namespace test_support
