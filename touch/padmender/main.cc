#include "clock.h"
#include "hidraw_io.h"
#include "padmender.h"

int main(int argc, char** argv) {
  touch::LinuxHidrawIo io;
  touch::LinuxClock clock;
  return padmender::run(argc, argv, io, clock);
}
