/*
 * Starts the tool with Linux hidraw access and the Linux clock.
 */
#include "clock.h"
#include "hidraw_io.h"
#include "padforge.h"

int main(int argc, char** argv) {
  touch::LinuxHidrawIo io;
  touch::LinuxClock clock;
  return lumetra::run(argc, argv, io, clock);
}
