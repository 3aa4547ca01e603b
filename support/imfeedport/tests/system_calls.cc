/*
 * Logs system calls as text, makes a chosen one fail, and otherwise passes them to the kernel.
 * While g_recording is set, a wrapper hands the text of its call to a Before function; if that
 * returns true, the wrapper returns -1 without entering the kernel. The names map ties the calls
 * together: epoll_create1, socket and accept name the descriptors they obtain, later calls on a
 * descriptor are logged only if it has a name, and close removes the name. Calls on paths are
 * chosen by the watched prefix instead.
 */
#include "system_calls.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

#include "test_support/call_transcript.h"

namespace system_calls {
namespace {

struct Recording {
  std::mutex mu;  // guards watched, names and sessions
  std::string watched;
  std::map<int, std::string> names;  // the module's descriptors
  int sessions = 0;
  test_support::CallTranscript transcript;
};

Recording& recording() {
  // Never deleted, so a wrapper that runs during static destruction at exit still finds a live
  // mutex and map.
  static Recording* instance = new Recording;
  return *instance;
}

std::string Hex(unsigned value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%x", value);
  return text;
}

bool IsWatched(Recording& r, const char* path) {
  // A path shorter than the prefix compares unequal, a null path never matches, and an empty
  // prefix matches every other path.
  return path && std::string(path).compare(0, r.watched.size(), r.watched) == 0;
}

}  // namespace

// Constant-initialized, so a wrapper called before this program's constructors have run reads
// false and skips the recording state.
std::atomic<bool> g_recording{false};

// Each returns true when the call is to fail; `result` of the after-hooks is the call's result.
bool BeforeFd(const char* what, int fd, const std::string& values) {
  Recording& r = recording();
  std::unique_lock lock(r.mu);
  const auto it = r.names.find(fd);
  if (it == r.names.end()) return false;
  const std::string call = std::string(what) + " " + it->second + (values.empty() ? "" : " " + values);
  // The text is complete by now, since another thread may erase the entry behind `it` once the
  // lock is gone.
  lock.unlock();
  return r.transcript.Record(call);
}

bool BeforePath(const char* what, const char* path, const std::string& values) {
  Recording& r = recording();
  {
    std::lock_guard lock(r.mu);
    if (!IsWatched(r, path)) return false;
  }
  return r.transcript.Record(std::string(what) + " " + path + (values.empty() ? "" : " " + values));
}

// Applies no filter of its own: it serves calls that have no descriptor yet, and epoll_ctl, which
// checks its epoll descriptor first.
bool BeforeNew(const std::string& call) { return recording().transcript.Record(call); }

void Name(int fd, const std::string& name) {
  if (fd < 0) return;
  Recording& r = recording();
  std::lock_guard lock(r.mu);
  // Session numbers only go up until the next Start, so a second connection is "session2" even
  // when it reuses the descriptor number of a closed "session1".
  r.names[fd] = name == "session" ? "session" + std::to_string(++r.sessions) : name;
}

void Forget(int fd) {
  Recording& r = recording();
  std::lock_guard lock(r.mu);
  r.names.erase(fd);
}

bool IsNamed(int fd, const char* name) {
  Recording& r = recording();
  std::lock_guard lock(r.mu);
  const auto it = r.names.find(fd);
  return it != r.names.end() && it->second == name;
}

std::string SocketName(int fd) {
  Recording& r = recording();
  std::lock_guard lock(r.mu);
  const auto it = r.names.find(fd);
  return it == r.names.end() ? std::string() : it->second;
}

std::string FlagsText(long flags) { return test_support::OpenFlagsText(flags); }
std::string HexText(unsigned value) { return Hex(value); }

void Start(const std::string& watched_dir, int fail_at, int error) {
  Recording& r = recording();
  {
    std::lock_guard lock(r.mu);
    r.watched = watched_dir;
    // A close made while recording is off leaves its name behind, and the kernel may since have
    // given that number to an unrelated file.
    r.names.clear();
    r.sessions = 0;
  }
  r.transcript.Start(fail_at, error);
  // Set last, so that calls which see the flag find the new directory, empty names and a restarted
  // transcript.
  g_recording = true;
}

void Stop() { g_recording = false; }

std::vector<std::string> Calls() { return recording().transcript.Calls(); }

bool WaitFor(const std::string& call) { return recording().transcript.WaitFor(call); }

}  // namespace system_calls

// The stand-ins. They may run before the sanitizer's runtime is set up, so they carry no
// instrumentation and reach the kernel directly; the recording above runs only while it is on.
#define STAND_IN extern "C" __attribute__((no_sanitize("address", "undefined"), visibility("default")))

namespace sc = system_calls;

STAND_IN int epoll_create1(int flags) __THROW {
  if (sc::g_recording &&
      sc::BeforeNew("epoll_create1 " + (flags == EPOLL_CLOEXEC ? std::string("EPOLL_CLOEXEC")
                                                               : sc::HexText(flags)))) {
    return -1;
  }
  const int fd = static_cast<int>(syscall(SYS_epoll_create1, flags));
  if (sc::g_recording) sc::Name(fd, "epoll");
  return fd;
}

STAND_IN int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) __THROW {
  if (sc::g_recording && sc::IsNamed(epfd, "epoll")) {
    const std::string name = sc::SocketName(fd);
    const std::string op_name = op == EPOLL_CTL_ADD   ? "ADD"
                                : op == EPOLL_CTL_MOD ? "MOD"
                                : op == EPOLL_CTL_DEL ? "DEL"
                                                      : std::to_string(op);
    if (sc::BeforeNew("epoll_ctl " + op_name + " " + (name.empty() ? "?" : name) + " " +
                      (event ? sc::HexText(event->events) : std::string("-")))) {
      return -1;
    }
  }
  return static_cast<int>(syscall(SYS_epoll_ctl, epfd, op, fd, event));
}

// Only a bare SOCK_STREAM is spelled out; with SOCK_CLOEXEC (0x80000) added, the type is logged as
// "0x80001". Any socket made while recording is named "server".
STAND_IN int socket(int domain, int type, int protocol) __THROW {
  if (sc::g_recording &&
      sc::BeforeNew("socket " + (domain == AF_UNIX ? std::string("AF_UNIX") : std::to_string(domain)) +
                    " " + (type == SOCK_STREAM ? std::string("SOCK_STREAM") : sc::HexText(type)) +
                    " " + std::to_string(protocol))) {
    return -1;
  }
  const int fd = static_cast<int>(syscall(SYS_socket, domain, type, protocol));
  if (sc::g_recording) sc::Name(fd, "server");
  return fd;
}

STAND_IN int fcntl(int fd, int cmd, ...) {
  va_list args;
  va_start(args, cmd);
  const long arg = va_arg(args, long);
  va_end(args);
  if (sc::g_recording) {
    const std::string what = cmd == F_GETFL   ? "F_GETFL"
                             : cmd == F_SETFL ? "F_SETFL " + sc::FlagsText(arg)
                                              : std::to_string(cmd) + " " + std::to_string(arg);
    if (sc::BeforeFd("fcntl", fd, what)) return -1;
  }
  return static_cast<int>(syscall(SYS_fcntl, fd, cmd, arg));
}

STAND_IN int bind(int fd, const struct sockaddr* address, socklen_t length) __THROW {
  if (sc::g_recording) {
    const auto* unix_address = reinterpret_cast<const sockaddr_un*>(address);
    // The length counts the two-byte family field too: 110 leaves 108 bytes for the path, and 2 or
    // less gives 0 instead of wrapping the unsigned subtraction.
    const size_t path_room = length > sizeof(sa_family_t) ? length - sizeof(sa_family_t) : 0;
    const std::string path(unix_address->sun_path, std::min(path_room, sizeof(unix_address->sun_path)));
    if (sc::BeforeFd("bind", fd, path + " " + std::to_string(length))) return -1;
  }
  return static_cast<int>(syscall(SYS_bind, fd, address, length));
}

STAND_IN int listen(int fd, int backlog) __THROW {
  if (sc::g_recording && sc::BeforeFd("listen", fd, std::to_string(backlog))) return -1;
  return static_cast<int>(syscall(SYS_listen, fd, backlog));
}

STAND_IN int chmod(const char* path, mode_t mode) __THROW {
  if (sc::g_recording) {
    char octal[16];
    snprintf(octal, sizeof(octal), "%o", static_cast<unsigned>(mode));
    if (sc::BeforePath("chmod", path, octal)) return -1;
  }
  // Some architectures, arm64 among them, have no plain chmod system call; AT_FDCWD resolves
  // relative paths as chmod does.
  return static_cast<int>(syscall(SYS_fchmodat, AT_FDCWD, path, mode));
}

STAND_IN int unlink(const char* path) __THROW {
  if (sc::g_recording && sc::BeforePath("unlink", path, "")) return -1;
  return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

STAND_IN int accept(int fd, struct sockaddr* address, socklen_t* length) {
  // Decided once, before a call that may block, so a connection that arrives after Stop is still
  // named. A failed accept uses up no session number.
  const bool watched = sc::g_recording && sc::IsNamed(fd, "server");
  if (watched && sc::BeforeFd("accept", fd, "")) return -1;
  const int accepted = static_cast<int>(syscall(SYS_accept, fd, address, length));
  if (watched && accepted >= 0) sc::Name(accepted, "session");
  return accepted;
}

STAND_IN ssize_t recv(int fd, void* buffer, size_t size, int flags) {
  // Logs the buffer size asked for, before any data arrives, so the line can appear while the
  // thread is still blocked in the kernel.
  if (sc::g_recording && sc::BeforeFd("recv", fd, std::to_string(size))) return -1;
  return syscall(SYS_recvfrom, fd, buffer, size, flags, nullptr, nullptr);
}

STAND_IN int close(int fd) {
  if (sc::g_recording) {
    const bool fail = sc::BeforeFd("close", fd, "");
    // Must follow BeforeFd, which needs the name, and precede the kernel's close: afterwards
    // another thread could receive and name the same number, and this would erase the new name.
    sc::Forget(fd);
    if (fail) return -1;
  }
  return static_cast<int>(syscall(SYS_close, fd));
}
