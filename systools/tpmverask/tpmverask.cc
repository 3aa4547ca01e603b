// Reports the TPM version of this device, which is always 2 (TPM 2.0).
#include <cstdio>

#include "base/logging.h"
#include "vantle/log.h"
#include "standard_streams/standard_streams.h"

int main() {
  standard_streams::keep_standard_streams();
  vantle::InitLog(vantle::kLogToSyslog | vantle::kLogToStderr);
  printf("2\n");
  // The version is the answer: one that never left the process is a failure.
  if (fflush(stdout) != 0 || ferror(stdout)) {
    PLOG(ERROR) << "Failed to write the TPM version";
    return 1;
  }
  return 0;
}
