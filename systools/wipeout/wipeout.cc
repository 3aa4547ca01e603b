// Erases the files named on the command line, then drops the kernel's caches.
#include <string>

#include "base/command_line.h"
#include "base/files.h"
#include "base/logging.h"
#include "vantle/flag_helper.h"
#include "vantle/log.h"
#include "wipeout/wipeout.h"
#include "standard_streams/standard_streams.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitIoError = 74;

}  // namespace

int main(int argc, char* argv[]) {
  standard_streams::keep_standard_streams();
  DEFINE_bool(zero_out, false,
              "Use WRITEZERO instead of BLKSECDISCARD, which is more widely supported but less "
              "secure.");
  vantle::FlagHelper::Init(argc, argv, "Secure erase tool.");
  vantle::InitLog(vantle::kLogToSyslog | vantle::kLogToStderr | vantle::kLogHeader);

  const std::vector<std::string> files = base::CommandLine::ForCurrentProcess()->GetArgs();
  // With no files the run ends here with 64, before anything is erased and before the caches are
  // dropped.
  if (files.empty()) {
    LOG(WARNING) << "At least one file argument must be provided.";
    return kExitUsage;
  }

  bool success = true;
  for (const std::string& file : files) {
    const base::FilePath path(file);
    // The &= evaluates its right side even when success is already false, so one failure does not
    // stop the rest: if the second of three files fails, the third is still processed and the exit
    // status is 74.
    success &= FLAGS_zero_out ? wipeout::ZeroFile(path) : wipeout::SecureErase(path);
  }
  // Runs after the last file, even when an erase failed.
  success &= wipeout::DropCaches();
  return success ? 0 : kExitIoError;
}
