// Runs Debian's log daemon with a private configuration for the imfeedport tests and benchmark:
// a temporary directory, the daemon process, socket clients and the daemon's output file.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/temp_dir.h"

namespace imfeedport_test {

inline constexpr const char kDaemonPath[] = "/usr/sbin/rsyslogd";

// Ends the test program with status 77 (skipped), saying why, when the daemon is not installed.
void SkipUnlessDaemonInstalled();

// The module under test: imfeedport.so of this build's lib/ directory.
std::string ModulePath();

using test_support::TempDir;

// The daemon in the foreground (-n, no pid file) with the given configuration text, standard
// output and error going to files in `dir`.
class Daemon {
 public:
  Daemon(const TempDir& dir, const std::string& config);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Waits until the daemon serves the socket `path`: a stream socket listens, a datagram socket is
  // bound. False when the daemon ended or the time ran out.
  bool WaitForSocket(const std::string& path,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends SIGTERM and waits for the process; returns how long it took to end (or the time-out).
  std::chrono::milliseconds Terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // What the daemon wrote to its standard error so far.
  std::string Stderr() const;

 private:
  std::string stderr_path_;
  pid_t pid_ = -1;
};

// The address of a UNIX socket at `path` (which must fit).
sockaddr_un UnixAddress(const std::string& path);

// A client of a UNIX stream socket.
class Client {
 public:
  explicit Client(const std::string& path);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void Send(std::string_view data);
  void Close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The configuration text of one daemon run: imfeedport loaded by absolute path on `socket_path`,
// internal messages processed by the daemon itself, and every message written to `output_path`
// as "tag|priority|facility|severity|input name|text".
std::string DaemonConfig(const std::string& socket_path, const std::string& output_path,
                         int max_message_size = 8096);

// The whole content of a file (empty when it does not exist).
std::string ReadFile(const std::string& path);
// Waits until `path` holds at least `count` complete lines and returns its lines.
std::vector<std::string> WaitForLines(const std::string& path, size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Waits until a line of `path` contains `text`; returns its lines either way.
std::vector<std::string> WaitForLineContaining(const std::string& path, std::string_view text,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace imfeedport_test
