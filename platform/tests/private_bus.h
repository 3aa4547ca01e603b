// A private dbus-daemon for tests: it listens on a socket in a temporary directory and becomes the
// system bus of the test process (DBUS_SYSTEM_BUS_ADDRESS) for as long as the object lives.
#ifndef PLATFORM_TESTS_PRIVATE_BUS_H_
#define PLATFORM_TESTS_PRIVATE_BUS_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/ref_counted.h"
#include "dbus/bus.h"
#include "temp_dir.h"

namespace platform_test {

class PrivateBus {
 public:
  // Starts the daemon and waits until it listens; address() is empty when that failed.
  PrivateBus() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return;
    const std::string listen = "--address=unix:path=" + dir_.path().Append("bus").value();
    const std::string print = "--print-address=" + std::to_string(pipe_fds[1]);
    pid_ = fork();
    if (pid_ == 0) {
      close(pipe_fds[0]);
      execlp("dbus-daemon", "dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
             "--nofork", "--nopidfile", listen.c_str(), print.c_str(), nullptr);
      _exit(127);
    }
    close(pipe_fds[1]);
    char buffer[512];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) {
      address_.append(buffer, got);
      if (address_.find('\n') != std::string::npos) break;
    }
    close(pipe_fds[0]);
    if (address_.empty() || address_.back() != '\n') {
      address_.clear();
      return;
    }
    address_.pop_back();
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  ~PrivateBus() {
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

// A new, unconnected bus object for the system bus.
inline scoped_refptr<dbus::Bus> NewSystemBus() {
  dbus::Bus::Options options;
  options.bus_type = dbus::Bus::SYSTEM;
  return base::MakeRefCounted<dbus::Bus>(options);
}

// Makes the system bus unreachable for as long as the object lives.
class NoBus {
 public:
  NoBus() {
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir_.path().Append("none").value()).c_str(),
           1);
  }
  ~NoBus() { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

 private:
  TempDir dir_;
};

}  // namespace platform_test

#endif  // PLATFORM_TESTS_PRIVATE_BUS_H_
