#include "system_call_recorder.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support/call_transcript.h"

namespace launchline_test {
namespace {

// Stop leaves this untouched, so Calls still gives the lines after recording has ended.
struct Recording {
  std::string watched;
  test_support::CallTranscript transcript;
};

// Built on first use and never freed, so it depends neither on the order of static initialisers
// nor on destructors at exit.
Recording& recording() {
  static Recording* instance = new Recording;
  return *instance;
}

// The path relative to the watched directory ("/x" for <watched>/x, "/" for itself); empty when it
// lies elsewhere.
std::string Relative(const char* path) {
  const std::string& watched = recording().watched;
  if (path == nullptr) return std::string();
  const std::string text(path);
  if (text == watched) return "/";
  // The separator test keeps siblings out: with "/tmp/a" watched, "/tmp/a/b" gives "/b" but
  // "/tmp/ab" gives nothing. The match is on text alone, so the watched path must have no trailing
  // slash, and a path relative to the working directory does not match.
  if (text.size() > watched.size() && text.compare(0, watched.size(), watched) == 0 &&
      text[watched.size()] == '/') {
    return text.substr(watched.size());
  }
  return std::string();
}

std::string FdPath(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  // readlink writes no terminating null, so the string is built from the returned length. On
  // failure the empty result makes Relative return empty too, and the call goes unrecorded.
  const ssize_t size = readlink(link.c_str(), target, sizeof(target) - 1);
  return size >= 0 ? std::string(target, static_cast<size_t>(size)) : std::string();
}

// Gives the digits without a leading zero, so 0755 becomes "755".
std::string Octal(unsigned mode) {
  char text[16];
  snprintf(text, sizeof(text), "%o", mode);
  return text;
}

bool Record(const std::string& call) { return recording().transcript.Record(call); }

}  // namespace

// Read by the stand-ins below before anything else. They also run before the sanitizer's runtime
// is set up (it sets limits of its own first), so they carry no instrumentation, reach the kernel
// directly, and leave the recording to the functions below, which run only while it is on.
bool g_recording = false;

bool RecordOpen(const char* path, int flags, mode_t mode) {
  const std::string relative = Relative(path);
  if (relative.empty()) return false;
  std::string call = "open " + relative + " " + test_support::OpenFlagsText(flags);
  if (flags & O_CREAT) call += " " + Octal(mode);
  return Record(call);
}

// A path elsewhere stops at the first test and never reaches the transcript, so it does not shift
// the index that fail_at counts.
bool RecordPath(const char* name, const char* path, const std::string& rest) {
  const std::string relative = Relative(path);
  return !relative.empty() && Record(name + std::string(" ") + relative + rest);
}

// A descriptor carries no name, so its path is looked up first and then filtered like any other. A
// pipe or socket yields no path below the watched directory and is passed over.
bool RecordFd(const char* name, int fd, const std::string& values) {
  const std::string relative = Relative(FdPath(fd).c_str());
  return !relative.empty() && Record(name + std::string(" ") + relative + " " + values);
}

// There is no path to filter by. The limit is dereferenced here, so it must not be null while
// recording is on.
bool RecordLimit(int resource, const struct rlimit* limit) {
  const std::string name = resource == RLIMIT_NOFILE    ? "NOFILE"
                           : resource == RLIMIT_MEMLOCK ? "MEMLOCK"
                                                        : std::to_string(resource);
  return Record("setrlimit " + name + " " + std::to_string(limit->rlim_cur) + " " +
                std::to_string(limit->rlim_max));
}

void SystemCallRecorder::Start(const std::string& watched, int fail_at, int error) {
  recording().watched = watched;
  recording().transcript.Start(fail_at, error);
  g_recording = true;
}

void SystemCallRecorder::Stop() { g_recording = false; }

std::vector<std::string> SystemCallRecorder::Calls() { return recording().transcript.Calls(); }

}  // namespace launchline_test


// C linkage keeps the plain symbol name, which is what lets these definitions take the place of
// the library's.
#define STAND_IN extern "C" __attribute__((no_sanitize("address", "undefined"), visibility("default")))

using launchline_test::g_recording;

STAND_IN int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (g_recording && launchline_test::RecordOpen(path, flags, mode)) return -1;
  // syscall returns -1 and sets errno on failure, just as the library function does, so callers
  // notice no difference.
  return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

STAND_IN int mkdir(const char* path, mode_t mode) __THROW {
  if (g_recording && launchline_test::RecordPath("mkdir", path, " " + launchline_test::Octal(mode))) {
    return -1;
  }
  return static_cast<int>(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

STAND_IN int unlink(const char* path) __THROW {
  if (g_recording && launchline_test::RecordPath("unlink", path, "")) return -1;
  return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

STAND_IN int rmdir(const char* path) __THROW {
  if (g_recording && launchline_test::RecordPath("rmdir", path, "")) return -1;
  // The same system call removes files and directories; this flag selects the directory form.
  return static_cast<int>(syscall(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR));
}

STAND_IN int symlink(const char* target, const char* path) __THROW {
  // The place of the link decides whether it is recorded; the target is written as given, wherever
  // it points.
  if (g_recording && launchline_test::RecordPath("symlink", path, std::string(" -> ") + target)) {
    return -1;
  }
  return static_cast<int>(syscall(SYS_symlinkat, target, AT_FDCWD, path));
}

STAND_IN int fchown(int fd, uid_t uid, gid_t gid) __THROW {
  if (g_recording &&
      launchline_test::RecordFd("fchown", fd, std::to_string(uid) + ":" + std::to_string(gid))) {
    return -1;
  }
  return static_cast<int>(syscall(SYS_fchown, fd, uid, gid));
}

STAND_IN int fchmod(int fd, mode_t mode) __THROW {
  if (g_recording && launchline_test::RecordFd("fchmod", fd, launchline_test::Octal(mode))) {
    return -1;
  }
  return static_cast<int>(syscall(SYS_fchmod, fd, mode));
}

STAND_IN int setrlimit(__rlimit_resource_t resource, const struct rlimit* limit) __THROW {
  if (g_recording && launchline_test::RecordLimit(resource, limit)) return -1;
  // Process id 0 means the calling process, and the null last argument asks for no old value.
  return static_cast<int>(syscall(SYS_prlimit64, 0, resource, limit, nullptr));
}
