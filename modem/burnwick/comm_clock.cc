/*
 * Sleeps with nanosleep, continuing with the time left after a signal interrupts.
 */
#include <time.h>

#include "comm.h"

void comm_sleep_ms(unsigned milliseconds) {
  timespec delay{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&delay, &delay) != 0) {
  }
}
