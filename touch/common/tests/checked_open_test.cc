// Opens of paths that someone else could have prepared: each kind of file is opened or refused as the
// kind asked for says, without blocking on a FIFO; a refused open leaves no descriptor, and a refused
// file to be written is left as it was.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "checked_open.h"
#include "regular_file.h"
#include "test_support/open_descriptors.h"
#include "test_support/temp_dir.h"

namespace {

using touch::PathKind;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CheckedOpenTest, OpensOnlyTheKindAskedFor) {
  test_support::TempDir dir{"checked-open"};
  const auto at = [&](const char* name) { return dir.file(name); };
  std::ofstream(at("file")) << "abc";
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(at("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink("file", at("link").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", at("devlink").c_str()), 0);
  ASSERT_EQ(link(at("file").c_str(), at("twin").c_str()), 0);
  struct Case {
    std::string path;
    int flags;
    PathKind kind;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {at("file"), O_RDONLY, PathKind::kRegularFile, 0},
      {at("file"), O_RDWR, PathKind::kNode, 0},  // a node served from a file system
      {"/dev/null", O_WRONLY, PathKind::kNode, 0},
      {"/dev/null", O_RDONLY, PathKind::kRegularFile, EINVAL},
      {at("devlink"), O_RDONLY, PathKind::kRegularFile, EINVAL},
      {at("fifo"), O_RDONLY, PathKind::kRegularFile, EINVAL},
      {at("fifo"), O_WRONLY, PathKind::kNode, ENODEV},
      {at("fifo"), O_RDWR, PathKind::kNode, ENODEV},
      {at("dir"), O_RDONLY, PathKind::kRegularFile, EISDIR},
      {at("dir"), O_RDWR, PathKind::kNode, EISDIR},
      {at("link"), O_RDONLY, PathKind::kRegularFile, 0},
      {at("twin"), O_RDWR, PathKind::kRegularFile, 0},  // a second name is no reason not to open it
      {at("link"), O_WRONLY | O_NOFOLLOW, PathKind::kRegularFile, ELOOP},
      {at("missing"), O_RDONLY, PathKind::kRegularFile, ENOENT},
  };
  const auto before = test_support::OpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.kind == PathKind::kNode ? " as a node" : " as a file"));
    errno = 0;
    struct stat st {};
    const int fd = touch::open_checked(c.path.c_str(), c.flags, c.kind, &st);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(errno, c.error) << std::strerror(errno);
      continue;
    }
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int flags = fcntl(fd, F_GETFL);
    EXPECT_EQ(flags & O_ACCMODE, c.flags & O_ACCMODE);
    EXPECT_TRUE(flags & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(st.st_size, 3);
    }
    close(fd);
  }
  EXPECT_EQ(test_support::OpenDescriptors(), before);
}

TEST(CheckedOpenTest, CreatesOrEmptiesARegularFileAndLeavesAnythingElse) {
  test_support::TempDir dir{"checked-open"};
  const auto at = [&](const char* name) { return dir.file(name); };
  std::ofstream(at("old")) << std::string(500, 'x');
  std::ofstream(at("target")) << "keep";
  ASSERT_EQ(symlink("target", at("link").c_str()), 0);
  // A file with another name: emptying it would empty that one too.
  ASSERT_EQ(link(at("target").c_str(), at("twin").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", at("dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(at("dir").c_str(), 0700), 0);
  const auto before = test_support::OpenDescriptors();

  for (const char* name : {"new", "old"}) {
    SCOPED_TRACE(name);
    const int fd = touch::create_regular_file(at(name).c_str(), 0640);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, "ab", 2), 2);
    close(fd);
    EXPECT_EQ(contents(at(name)), "ab");
  }
  struct Refusal {
    const char* name;
    int error;
  };
  for (const Refusal& r : {Refusal{"link", ELOOP}, Refusal{"dangling", ELOOP}, Refusal{"fifo", EINVAL},
                           Refusal{"dir", EISDIR}, Refusal{"twin", EMLINK}}) {
    SCOPED_TRACE(r.name);
    errno = 0;
    EXPECT_EQ(touch::create_regular_file(at(r.name).c_str(), 0640), -1);
    EXPECT_EQ(errno, r.error) << std::strerror(errno);
  }
  EXPECT_EQ(contents(at("target")), "keep");
  struct stat st {};
  ASSERT_EQ(lstat(at("dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(access(at("nowhere").c_str(), F_OK), -1);
  ASSERT_EQ(lstat(at("fifo").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(test_support::OpenDescriptors(), before);
}

// A terminal where a file (or a node) is asked for: a caller without a controlling terminal, as a
// daemon's session is, must not get it as one. The file opens never reach the terminal at all; a
// node open does, but takes no controlling terminal.
TEST(CheckedOpenTest, ATerminalNeverBecomesTheControllingTerminal) {
  test_support::TempDir dir{"checked-open"};
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string link = dir.file("terminal");
  ASSERT_EQ(symlink(ptsname(master), link.c_str()), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit statuses: 0 all held; 1 no new session; 2 a file open took the terminal or was not
    // refused; 3 the node open failed; 4 the node open made it the controlling terminal.
    if (setsid() < 0) _exit(1);
    const bool file_refused = touch::open_checked(link.c_str(), O_RDONLY, PathKind::kRegularFile) < 0 &&
                              errno == EINVAL && touch::open_regular_file(link.c_str()) < 0 &&
                              errno == EINVAL;
    if (!file_refused || open("/dev/tty", O_RDONLY | O_NOCTTY) >= 0) _exit(2);
    if (touch::open_checked(link.c_str(), O_RDWR, PathKind::kNode) < 0) _exit(3);
    if (open("/dev/tty", O_RDONLY | O_NOCTTY) >= 0) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
