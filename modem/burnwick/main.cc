// burnwick: writes firmware containers into the MZ905-HD modem over USB while the modem is in its
// boot-ROM download mode.
#include <csignal>
#include <unistd.h>

#include <cstdio>

#include "comm.h"
#include "error.h"
#include "fls3.h"
#include "log.h"
#include "proc.h"
#include "standard_streams/standard_streams.h"

namespace {

constexpr const char* kVersion = "BURNWICK_V00.03_T08";

int finish(int status) {
  comm_close();
  log_close();
  return status;
}

int fail_with_error_text() {
  std::fprintf(stderr, "%s", error_text());
  return finish(1);
}

}  // namespace

int main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  std::signal(SIGPIPE, SIG_IGN);  // a closed output must not end a run midway
  const bool interactive = isatty(STDIN_FILENO) != 0;
  std::printf("\n burnwick Version:%s\n\n", kVersion);
  const int count = argc - 1;
  if (count < 1 || count > 3) {
    std::printf("USE: burnwick file1.fls3 [file2.fls3] [file3.fls3]\n\n");
    return finish(1);
  }
  if (log_open("stdout") != 0) return fail_with_error_text();
  log_enable(LOG_PROC_FX);

  const char* const* paths = argv + 1;
  for (int i = 0; i < count; ++i) std::printf("Downloading file: %s\r\n", paths[i]);
  for (int i = 0; i < count; ++i) {
    // Anything but a regular file counts as missing, before the modem is touched.
    std::FILE* file = fls3_open_file(paths[i]);
    if (file == nullptr) {
      std::printf("%s fls3 file does not exist\r\n", paths[i]);
      return finish(1);
    }
    std::fclose(file);
    std::printf("%s fls3 file  exists\r\n", paths[i]);
  }

  comm_set_timeout(interactive ? 60000 : 2000);
  std::printf("Please Reboot Your 3G Or 4G Devices, Otherwise it will exit in %d seconds\n\n",
              static_cast<int>(comm_get_timeout() / 1000));
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  const int missing = comm_wait_for_device(&vid, &pid);
  std::printf("[%s] st[0].vid[%04x] st[0].pid[%04x]\r\n", "main", vid, pid);
  if (missing != 0) return finish(1);

  if (comm_open(vid, pid) != 0) {
    comm_get_error(nullptr, 0);
    return fail_with_error_text();
  }
  if (download_run(paths, count) != 0) return fail_with_error_text();
  std::printf("Upgrade Success\r\n");
  return finish(0);
}
