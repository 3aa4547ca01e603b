// Creates the marker that stops the TPM manager's pre-initialisation when the system booted from a
// removable disk.
#include <fcntl.h>

#include <string>

#include "base/command_line.h"
#include "base/files.h"
#include "base/logging.h"
#include "base/strings.h"
#include "sysdisk/sysdisk.h"
#include "vantle/log.h"
#include "standard_streams/standard_streams.h"

namespace {

constexpr char kNoPreinitMarker[] = "/run/trustvault/no_preinit";
constexpr char kSysBlockPath[] = "/sys/block/";
constexpr char kDevPrefix[] = "/dev/";

// The name of the root disk ("sda"), or an empty text when it cannot be found.
std::string RootDiskName() {
  char path[4096] = {};
  const int result = sysdisk(path, sizeof(path), true, true);
  if (result != 0) {
    LOG(WARNING) << "sysdisk failed with error code: " << result;
    return std::string();
  }
  const std::string device = path;
  if (!base::StartsWith(device, kDevPrefix)) {
    LOG(WARNING) << "Unknown device prefix: " << device;
    return std::string();
  }
  return device.substr(sizeof(kDevPrefix) - 1);
}

bool BootedFromRemovableDevice() {
  std::string removable;
  const base::FilePath removable_path(kSysBlockPath + RootDiskName() + "/removable");
  if (!base::ReadFileToString(removable_path, &removable)) return false;
  const std::string_view text = base::TrimWhitespaceASCII(removable, base::TRIM_ALL);
  int value;
  if (!base::StringToInt(text, &value)) {
    LOG(WARNING) << "removable is not a number: " << text;
    return false;
  }
  return value != 0;
}

// Creates the marker as a new empty file. Whatever is already at its path, a symbolic link among
// them, is no marker made by this run, and nothing is created through it.
bool CreateMarker(const base::FilePath& marker) {
  const base::ScopedFD fd(HANDLE_EINTR(
      open(marker.value().c_str(),
           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666)));
  return fd.is_valid();
}

}  // namespace

int main(int argc, char* argv[]) {
  standard_streams::keep_standard_streams();
  base::CommandLine::Init(argc, argv);
  const bool log_to_stderr = base::CommandLine::ForCurrentProcess()->HasSwitch("log_to_stderr");
  vantle::InitLog(vantle::kLogToSyslog | (log_to_stderr ? vantle::kLogToStderr : 0));

  const base::FilePath marker(kNoPreinitMarker);
  if (base::PathExists(marker)) {
    LOG(INFO) << marker << " already exists. Quitting.";
    return 0;
  }
  if (!BootedFromRemovableDevice()) {
    LOG(INFO) << "Not Booting from removable device. Quitting.";
    return 0;
  }
  LOG(INFO) << "Booting from removable device: touching" << marker;
  if (!CreateMarker(marker)) {
    LOG(ERROR) << ": Failed to touch " << marker;
    return 0;
  }
  return 1;
}
