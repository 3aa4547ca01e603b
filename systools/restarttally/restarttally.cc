// Increments the reset counter once per boot. The counter is the decimal text of a signed 64-bit
// value; a value that cannot be used is reset before it is incremented.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ext/stdio_filebuf.h>
#include <istream>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "base/files.h"
#include "base/logging.h"
#include "standard_streams/standard_streams.h"

namespace {

constexpr char kResetCounterPath[] = "/var/lib/metrics/structured/reset-counter";
// Longer texts cannot hold a usable value (the largest is 19 digits).
constexpr std::streamoff kMaxCounterSize = 19;

using FileBuffer = __gnu_cxx::stdio_filebuf<char>;

// Opens the counter file as a stream buffer, only when it is a regular file, and never waits for a
// peer (a FIFO at the path must not hold up the boot). A symbolic link at the path is not followed
// (it fails with ELOOP), so no other file is ever read, truncated or created. Null with errno set
// otherwise.
std::unique_ptr<FileBuffer> OpenCounterFile(int flags, std::ios::openmode mode) {
  const int fd =
      HANDLE_EINTR(open(kResetCounterPath, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd < 0) return nullptr;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    errno = error;
    return nullptr;
  }
  auto buffer = std::make_unique<FileBuffer>(fd, mode);
  if (!buffer->is_open()) {
    close(fd);
    return nullptr;
  }
  return buffer;
}

}  // namespace

int main(int argc, char* argv[]) {
  standard_streams::keep_standard_streams();
  (void)argv;
  if (argc > 1) {
    LOG(ERROR) << "Unexpected command line arguments";
    return 1;
  }

  int64_t counter = 0;
  std::unique_ptr<FileBuffer> input_file = OpenCounterFile(O_RDONLY, std::ios::in);
  if (!input_file) {
    PLOG(ERROR) << "Error when opening input file " << kResetCounterPath;
    return 1;
  }
  std::istream input(input_file.get());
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
  if (!input_file->close()) {
    PLOG(ERROR) << "Error when closing input file " << kResetCounterPath;
  }

  ++counter;

  std::unique_ptr<FileBuffer> output_file =
      OpenCounterFile(O_WRONLY | O_CREAT | O_TRUNC, std::ios::out | std::ios::trunc);
  if (!output_file) {
    PLOG(ERROR) << "Error when opening output file " << kResetCounterPath;
    return 1;
  }
  std::ostream output(output_file.get());
  output << counter;
  if (output.bad()) {
    PLOG(ERROR) << "Error when writing " << kResetCounterPath;
    return 1;
  }
  if (!output_file->close()) {
    PLOG(ERROR) << "Error when closing output file " << kResetCounterPath;
    return 1;
  }
  return 0;
}
