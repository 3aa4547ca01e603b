// Increments the reset counter once per boot. The counter is the decimal text of a signed 64-bit
// value; a value that cannot be used is reset before it is incremented.
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>

#include "base/logging.h"

namespace {

constexpr char kResetCounterPath[] = "/var/lib/metrics/structured/reset-counter";
// Longer texts cannot hold a usable value (the largest is 19 digits).
constexpr std::streamoff kMaxCounterSize = 19;

}  // namespace

int main(int argc, char* argv[]) {
  (void)argv;
  if (argc > 1) {
    LOG(ERROR) << "Unexpected command line arguments";
    return 1;
  }

  int64_t counter = 0;
  std::ifstream input(kResetCounterPath);
  if (!input.is_open()) {
    PLOG(ERROR) << "Error when opening input file " << kResetCounterPath;
    return 1;
  }
  input.seekg(0, std::ios::end);
  const std::streamoff size = input.tellg();
  input.seekg(0, std::ios::beg);
  if (size > kMaxCounterSize) {
    LOG(ERROR) << "Invalid reset counter value. The reset counter is reset.";
  } else if (size > 0) {
    input >> counter;
    if (input.bad()) {
      PLOG(ERROR) << "Error when reading " << kResetCounterPath;
      return 1;
    }
    // Text that is no number reads as 0; an out-of-range number reads as the limit it passed.
    if (counter < 0 || counter == std::numeric_limits<int64_t>::max()) {
      counter = 0;
      LOG(ERROR) << "Invalid reset counter value. The reset counter is reset.";
    }
  }
  input.clear();  // a text that was no number leaves the fail flag set; closing is checked alone
  input.close();
  if (input.fail()) {
    PLOG(ERROR) << "Error when closing input file " << kResetCounterPath;
  }

  ++counter;

  std::ofstream output(kResetCounterPath, std::ios::out | std::ios::trunc);
  if (!output.is_open()) {
    PLOG(ERROR) << "Error when opening output file " << kResetCounterPath;
    return 1;
  }
  output << counter;
  if (output.bad()) {
    PLOG(ERROR) << "Error when writing " << kResetCounterPath;
    return 1;
  }
  output.close();
  if (output.fail()) {
    PLOG(ERROR) << "Error when closing output file " << kResetCounterPath;
    return 1;
  }
  return 0;
}
