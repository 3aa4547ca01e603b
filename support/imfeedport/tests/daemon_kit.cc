/*
 * Runs a real log daemon as a child process for tests and lets them talk to it over a Unix socket.
 * A test builds a configuration that loads the module and writes messages to a file, starts the
 * daemon with it, waits until the socket accepts connections, sends bytes, then polls the output
 * file for lines. The child's process id is the shared state: it turns to -1 once the child has
 * been reaped, and later calls rely on that. Failed system calls surface as exceptions, while
 * waits that run out of time return what they have.
 */
#include "daemon_kit.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace imfeedport_test {
namespace {

using Clock = std::chrono::steady_clock;

// Reads errno on entry, so callers must keep it intact between the failed call and this one.
[[noreturn]] void Fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Text after the last newline is dropped, so a line still being written is not counted: "a\nb"
// yields only "a".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

}  // namespace

void SkipUnlessDaemonInstalled() {
  if (access(kDaemonPath, X_OK) != 0) {
    std::printf("skipped: %s is not installed (package rsyslog)\n", kDaemonPath);
    // _Exit does not flush stdio buffers, so without this the message could be lost.
    std::fflush(stdout);
    std::_Exit(77);
  }
}

std::string ModulePath() { return IMFEEDPORT_MODULE; }

Daemon::Daemon(const TempDir& dir, const std::string& config) : stderr_path_(dir.file("daemon.stderr")) {
  const std::string config_path = dir.file("daemon.conf");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon starts.
  std::ofstream(config_path) << config;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, dir.file("daemon.stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // With -n the daemon stays in the foreground, so pid_ remains the process to signal and reap.
  const char* argv[] = {kDaemonPath, "-n", "-iNONE", "-f", config_path.c_str(), nullptr};
  const int err =
      posix_spawn(&pid_, kDaemonPath, &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number, while Fail reads errno.
  if (err != 0) {
    errno = err;
    Fail("starting the log daemon");
  }
}

Daemon::~Daemon() {
  if (pid_ > 0) Terminate();
}

// Returns false on timeout and also as soon as the daemon exits. A successful stream probe is
// itself a short connection that the daemon sees.
bool Daemon::WaitForSocket(const std::string& path, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // The socket file appears at bind, before a stream socket listens: ready once a connect works.
    // A datagram socket refuses a stream connect with EPROTOTYPE and is ready once bound.
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      const sockaddr_un addr = UnixAddress(path);
      bool ready = false;
      for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
        if (fd < 0) Fail("socket");
        ready = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
        // Saved because close may overwrite errno.
        const int err = errno;
        close(fd);
        if (ready || err != EPROTOTYPE) break;
      }
      if (ready) return true;
    }
    int status;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped here, so its id may be reused; -1 keeps Terminate from signalling
      // another process.
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Returns how long the shutdown took, or 0 if no child is left. A child that outlasts the timeout
// is killed, so the result is then at least the timeout.
std::chrono::milliseconds Daemon::Terminate(std::chrono::milliseconds timeout) {
  const auto start = Clock::now();
  if (pid_ <= 0) return std::chrono::milliseconds(0);
  kill(pid_, SIGTERM);
  const auto deadline = start + timeout;
  int status;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  pid_ = -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

std::string Daemon::Stderr() const { return ReadFile(stderr_path_); }

sockaddr_un UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills the array is refused too, which leaves room for the terminating zero that
  // addr{} supplies.
  if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

Client::Client(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) Fail("socket");
  const sockaddr_un addr = UnixAddress(path);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    const int err = errno;
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    close(fd_);
    fd_ = -1;
    errno = err;
    Fail("connect " + path);
  }
}

Client::~Client() { Close(); }

void Client::Send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a fatal SIGPIPE. A send may
    // take only part of the data; the loop sends the rest.
    const ssize_t sent = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      Fail("send");
    }
    data.remove_prefix(static_cast<size_t>(sent));
  }
}

void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// The message comes last in the template, so a '|' inside it cannot shift the fields before it.
std::string DaemonConfig(const std::string& socket_path, const std::string& output_path, int max_message_size) {
  std::ostringstream config;
  config << "global(maxMessageSize=\"" << max_message_size << "\" processInternalMessages=\"on\")\n"
         << "module(load=\"" << ModulePath() << "\" path=\"" << socket_path << "\")\n"
         << "template(name=\"fields\" type=\"string\" string=\"%syslogtag%|%pri%|%syslogfacility%|"
            "%syslogseverity%|%inputname%|%msg%\\n\")\n"
         << "*.* action(type=\"omfile\" file=\"" << output_path << "\" template=\"fields\")\n";
  return config.str();
}

// A file that cannot be opened reads as empty, so the wait functions can poll before the daemon
// creates it.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The file is read before the deadline is checked, so even a zero timeout gets one look. The
// result may hold fewer or more lines than count.
std::vector<std::string> WaitForLines(const std::string& path, size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<std::string> lines = Lines(ReadFile(path));
    if (lines.size() >= count || Clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Returns all lines, not just the match, and does the same on timeout, so callers must check for
// the text themselves.
std::vector<std::string> WaitForLineContaining(const std::string& path, std::string_view text,
                                               std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<std::string> lines = Lines(ReadFile(path));
    for (const std::string& line : lines)
      if (line.find(text) != std::string::npos) return lines;
    if (Clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace imfeedport_test
