// The local data migration step of the TPM manager: there is nothing to migrate on this device.
#include "base/command_line.h"
#include "base/logging.h"
#include "vantle/log.h"
#include "standard_streams/standard_streams.h"

int main(int argc, char* argv[]) {
  standard_streams::keep_standard_streams();
  base::CommandLine::Init(argc, argv);
  const bool log_to_stderr = base::CommandLine::ForCurrentProcess()->HasSwitch("log_to_stderr");
  vantle::InitLog(vantle::kLogToSyslog | (log_to_stderr ? vantle::kLogToStderr : 0));
  LOG(INFO) << "local data migration is non-applicable and performs no-ops.";
  return 0;
}
