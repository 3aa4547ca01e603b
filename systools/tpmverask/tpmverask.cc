// Reports the TPM version of this device, which is always 2 (TPM 2.0).
#include <cstdio>

#include "vantle/log.h"

int main() {
  vantle::InitLog(vantle::kLogToSyslog | vantle::kLogToStderr);
  printf("2\n");
  return 0;
}
