// Binds a UNIX socket at a path after a delay and keeps it open for a while, then removes it.
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void SleepMs(long ms) {
  struct timespec pause = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&pause, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s dgram|stream <path> <delay ms> <hold ms>\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const std::string path = argv[2];
  struct sockaddr_un address = {};
  if (path.size() > sizeof(address.sun_path)) return 2;
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.data(), path.size());
  SleepMs(atol(argv[3]));
  const int fd = socket(AF_UNIX, kind == "stream" ? SOCK_STREAM : SOCK_DGRAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) != 0) {
    perror("bind");
    return 1;
  }
  if (kind == "stream") listen(fd, 1);
  SleepMs(atol(argv[4]));
  unlink(path.c_str());
  return 0;
}
