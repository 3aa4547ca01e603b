// Waits until a UNIX datagram socket accepts connect(), retrying every millisecond.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/files.h"
#include "base/logging.h"
#include "vantle/flag_helper.h"
#include "vantle/log.h"
#include "standard_streams/standard_streams.h"

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitTimeout = 69;

volatile sig_atomic_t g_timed_out = 0;

void OnAlarm(int) { g_timed_out = 1; }

// connect answers ECONNREFUSED both for a socket nobody listens on yet, which is waited for, and
// for a path that names no socket at all (a directory, a regular file), where nothing will ever
// listen: that is no reason to wait.
bool NamesNoSocket(const std::string& path) {
  const int saved = errno;
  struct stat st;
  const bool no_socket = stat(path.c_str(), &st) == 0 && !S_ISSOCK(st.st_mode);
  errno = saved;
  return no_socket;
}

bool Retryable(int err, const std::string& path) {
  if (err == ECONNREFUSED) return !NamesNoSocket(path);
  return err == ENOENT || err == EAGAIN;
}

}  // namespace

int main(int argc, char* argv[]) {
  standard_streams::keep_standard_streams();
  DEFINE_int32(timeout, 0, "How many seconds to wait (0 for forever)");
  DEFINE_string(unix_socket, "", "Path to a UNIX socket");
  vantle::FlagHelper::Init(argc, argv, "Ostrel OS Network Poller");
  vantle::InitLog(vantle::kLogToSyslog | vantle::kLogToStderrIfTty);

  if (FLAGS_unix_socket.empty()) {
    LOG(ERROR) << "Missing socket to poll; please see --help";
    return kExitUsage;
  }

  if (FLAGS_timeout > 0) {
    struct sigaction action = {};
    action.sa_handler = OnAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    alarm(static_cast<unsigned>(FLAGS_timeout));
  }

  base::ScopedFD fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.is_valid()) {
    PLOG(ERROR) << "Could not create a UNIX socket";
    return 1;
  }

  struct sockaddr_un address = {};
  // The path may fill the whole field; it then has no terminating NUL.
  if (FLAGS_unix_socket.size() > sizeof(address.sun_path)) {
    LOG(ERROR) << "Path is too long for a UNIX socket: " << FLAGS_unix_socket;
    return 1;
  }
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, FLAGS_unix_socket.data(), FLAGS_unix_socket.size());

  while (connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&address),
                 sizeof(address)) != 0) {
    if (!Retryable(errno, FLAGS_unix_socket)) {
      PLOG(ERROR) << "connect(" << FLAGS_unix_socket << ") failed";
      return 1;
    }
    const struct timespec pause = {0, 1000000};
    nanosleep(&pause, nullptr);
    if (g_timed_out) {
      LOG(ERROR) << "Request timed out: " << FLAGS_unix_socket;
      return kExitTimeout;
    }
  }
  return 0;
}
