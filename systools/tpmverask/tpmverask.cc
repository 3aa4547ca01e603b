// Reports the TPM version of this device, which is always 2 (TPM 2.0).
#include <cstdio>

#include "vantle/log.h"
#include "standard_streams/standard_streams.h"

int main() {
  standard_streams::keep_standard_streams();
  vantle::InitLog(vantle::kLogToSyslog | vantle::kLogToStderr);
  printf("2\n");
  return 0;
}
