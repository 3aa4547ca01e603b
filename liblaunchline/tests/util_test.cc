/*
 * Tests the tavrin::ui::util helpers against files on disk, child processes and exact log texts.
 * The path tests need no fixture; the rest use the fixture's directories, and those that change
 * files read the result back with Stat. For EnsureDirectoryExists the order of system calls is
 * checked too: SetUpCalls and Joined build the expected list, and SystemCallRecorder supplies the
 * actual one or makes a chosen call fail. It must be started just before the call under test and
 * stopped right after, so that the test's own file work stays out of the list. Expected owners and
 * calls depend on whether the tests run as root.
 */
#include "liblaunchline/util.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "launchline_test_support.h"

namespace launchline_test {
namespace {

using tavrin::ui::util::EnsureDirectoryExists;
using tavrin::ui::util::GetReparentedPath;
using tavrin::ui::util::SetPermissions;
using ::testing::HasSubstr;

// Serves as both the user and the group id of the unprivileged child.
constexpr uid_t kNobody = 65534;

// Uses lstat, so a symbolic link is described itself and not its target. If the call fails, the
// test is marked as failed and the caller gets a zeroed struct.
struct stat Stat(const base::FilePath& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.value().c_str(), &st), 0) << path;
  return st;
}

TEST(LaunchlineUtil, GetReparentedPath) {
  // The "/" row expects the base itself, without a trailing slash. The rows without a base expect
  // the path back unchanged, whether it is absolute, relative or empty.
  struct {
    const char* path;
    const char* base;
    const char* expected;
  } cases[] = {
      {"/etc/lsb-release", "/tmp/root", "/tmp/root/etc/lsb-release"},
      {"/", "/tmp/root", "/tmp/root"},
      {"/etc/x", "", "/etc/x"},
      {"etc/x", "", "etc/x"},  // no check without a base
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetReparentedPath(c.path, base::FilePath(c.base)).value(), c.expected)
        << c.path << " under " << c.base;
  }
}

// GoogleTest runs suites whose names end in DeathTest before the others. The patterns are regular
// expressions, hence the escaped brackets, and they tell which of the two checks ended the
// process.
TEST(LaunchlineUtilDeathTest, GetReparentedPathNeedsAnAbsolutePath) {
  const base::FilePath base_path("/tmp/root");
  EXPECT_DEATH(GetReparentedPath("etc/x", base_path),
               "Check failed: !path.empty\\(\\) && path\\[0\\] == '/'");
  EXPECT_DEATH(GetReparentedPath("", base_path),
               "Check failed: !path.empty\\(\\) && path\\[0\\] == '/'");
  // This path does start with a slash, so it passes the first check. It is the second slash that
  // has to be caught, by the check on the relative part.
  EXPECT_DEATH(GetReparentedPath("//etc/x", base_path),
               "Check failed: !relative_path.IsAbsolute\\(\\)");
}

class LaunchlineUtilFiles : public LaunchlineTest {};

TEST_F(LaunchlineUtilFiles, SetPermissionsAsRootSetsOwnerAndMode) {
  // Only a privileged process may give a file to another user.
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  const base::FilePath file = Write("/f", "x");
  EXPECT_TRUE(SetPermissions(file, 1234, 5678, 0640));
  const struct stat st = Stat(file);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so an
  // unwanted special bit would fail the test too.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LaunchlineUtilFiles, SetPermissionsWithoutRootChangesOnlyTheMode) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged child";
  const base::FilePath own = Write("/own", "x");
  const base::FilePath foreign = Write("/foreign", "x");
  // The child will own this file and may therefore change its mode; the other file keeps its
  // owner, so there the mode change must fail.
  ASSERT_EQ(chown(own.value().c_str(), kNobody, kNobody), 0);
  // Sets a known starting mode whatever the umask is, so that 0644 at the end proves 0755 was not
  // applied.
  chmod(foreign.value().c_str(), 0644);

  const ChildResult result = RunInChild([&] {
    // The user id has to go last: once it is no longer 0, the process may not change its groups.
    // Setting the real, effective and saved ids together leaves no way back to root.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      // Each step has its own exit code (10, 11 or 12), so the parent's check shows which one went
      // wrong.
      return 10;
    }
    // The owner 1234:5678 is out of reach for this child, yet the call must succeed, because only
    // the mode counts without root.
    if (!SetPermissions(own, 1234, 5678, 0604)) return 11;
    // Another user's file: the mode cannot change.
    if (SetPermissions(foreign, 0, 0, 0755)) return 12;
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.log;
  EXPECT_EQ(Stat(own).st_uid, kNobody);
  EXPECT_EQ(Stat(own).st_mode & 07777, 0604u);
  EXPECT_EQ(Stat(foreign).st_mode & 07777, 0644u);
  // The skipped ownership change says nothing; the failed mode change is logged in octal.
  EXPECT_EQ(result.log.find("chown"), std::string::npos) << result.log;
  EXPECT_THAT(result.log, HasSubstr("Unable to chmod " + foreign.value() +
                                    " to 755: Operation not permitted"));
}

TEST_F(LaunchlineUtilFiles, SetPermissionsRefusesSymbolicLinksAndMissingFiles) {
  const base::FilePath target = Write("/target", "x");
  chmod(target.value().c_str(), 0600);
  const base::FilePath link = tree_.Append("link");
  ASSERT_TRUE(base::CreateSymbolicLink(target, link));
  const base::FilePath missing = tree_.Append("missing");

  // Opening a link with O_NOFOLLOW fails with ELOOP, which gives this message. Had the link been
  // followed, the target would now have mode 0777 instead of 0600.
  std::string log = CaptureStderr([&] { EXPECT_FALSE(SetPermissions(link, 0, 0, 0777)); });
  EXPECT_THAT(log, HasSubstr("Couldn't open " + link.value() + ": Too many levels of symbolic links"));
  EXPECT_EQ(Stat(target).st_mode & 07777, 0600u);

  log = CaptureStderr([&] { EXPECT_FALSE(SetPermissions(missing, 0, 0, 0777)); });
  EXPECT_THAT(log, HasSubstr("Couldn't open " + missing.value() + ": No such file or directory"));
}

// The owner asked for: a distinct one as root, the caller's own otherwise.
uid_t WantedUid() { return getuid() == 0 ? 4321 : getuid(); }
// Without root a directory cannot be given away, so asking for the caller's own ids lets the same
// owner checks hold in both cases.
gid_t WantedGid() { return getuid() == 0 ? 8765 : getgid(); }

// What EnsureDirectoryExists asks of the system for `path` (relative to the tree) once the path is
// free: the directories it makes, then the owner (as root) and mode through a descriptor opened
// without following a link.
std::vector<std::string> SetUpCalls(const std::vector<std::string>& made, const std::string& path,
                                    const std::string& mode) {
  // As root, made {"/file"}, path "/file" and mode "751" give: mkdir /file 700, open /file with
  // its flags, fchown /file 4321:8765, fchmod /file 751. Without root the fchown entry is left
  // out.
  std::vector<std::string> calls;
  // New directories start with mode 700, closed to others until the owner and mode are set. Only
  // `path` gets the final mode: for /a/b/c no later call touches /a or /a/b.
  for (const std::string& dir : made) calls.push_back("mkdir " + dir + " 700");
  calls.push_back("open " + path + " O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK");
  if (getuid() == 0) {
    calls.push_back("fchown " + path + " " + std::to_string(WantedUid()) + ":" +
                    std::to_string(WantedGid()));
  }
  calls.push_back("fchmod " + path + " " + mode);
  return calls;
}

// Takes `first` by value, so the caller's list is not changed.
std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

TEST_F(LaunchlineUtilFiles, EnsureDirectoryExists) {
  const base::FilePath existing = tree_.Append("existing");
  ASSERT_TRUE(base::CreateDirectory(existing));
  // This file must still be there at the end, which shows that an existing directory is adjusted
  // in place and not removed and made again.
  ASSERT_TRUE(base::WriteFile(existing.Append("kept"), "x"));
  const base::FilePath file = Write("/file", "x");
  const base::FilePath dangling = tree_.Append("dangling");
  // The link points at nothing, so it counts as an obstacle to be removed. Its target must not
  // come into being, which the last check of the test confirms.
  ASSERT_TRUE(base::CreateSymbolicLink(tree_.Append("nowhere"), dangling));
  const base::FilePath nested = tree_.Append("a/b/c");

  const struct {
    base::FilePath path;
    std::vector<std::string> calls;
  } cases[] = {
      {existing, SetUpCalls({}, "/existing", "751")},
      {file, Joined({"unlink /file"}, SetUpCalls({"/file"}, "/file", "751"))},
      {dangling, Joined({"unlink /dangling"}, SetUpCalls({"/dangling"}, "/dangling", "751"))},
      {nested, SetUpCalls({"/a", "/a/b", "/a/b/c"}, "/a/b/c", "751")},
  };
  for (const auto& c : cases) {
    SystemCallRecorder::Start(tree_.value());
    EXPECT_TRUE(EnsureDirectoryExists(c.path, WantedUid(), WantedGid(), 0751)) << c.path;
    SystemCallRecorder::Stop();
    // Compares the whole sequence, so an additional, missing or reordered call fails the test even
    // when the resulting directory is right.
    EXPECT_EQ(SystemCallRecorder::Calls(), c.calls) << c.path;
    const struct stat st = Stat(c.path);
    // Stat does not follow links, so this also proves that the dangling link was replaced by a
    // directory of its own.
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.path;
    EXPECT_EQ(st.st_mode & 07777, 0751u) << c.path;
    EXPECT_EQ(st.st_uid, WantedUid()) << c.path;
    EXPECT_EQ(st.st_gid, WantedGid()) << c.path;
  }
  EXPECT_TRUE(base::PathExists(existing.Append("kept")));
  EXPECT_FALSE(base::PathExists(tree_.Append("nowhere")));
}

// A file in the directory's place, and each call failing in turn: false, the step's message with
// the system error, and nothing asked after the failing call.
TEST_F(LaunchlineUtilFiles, EnsureDirectoryExistsFailsAtEveryCall) {
  const base::FilePath path = tree_.Append("d");
  // Starting from a regular file makes the sequence as long as possible: five calls as root, four
  // without.
  const std::vector<std::string> good = Joined({"unlink /d"}, SetUpCalls({"/d"}, "/d", "750"));
  const std::string owner = std::to_string(WantedUid()) + ":" + std::to_string(WantedGid());
  const std::map<std::string, std::string> messages = {
      {"unlink", "Unable to delete " + path.value()},
      {"mkdir", "Unable to create " + path.value()},
      {"open", "Couldn't open " + path.value()},
      {"fchown", "Couldn't chown " + path.value() + " to " + owner},
      {"fchmod", "Unable to chmod " + path.value() + " to 750"},
  };
  for (size_t i = 0; i < good.size(); ++i) {
    SCOPED_TRACE(good[i]);
    // The round before may have left a file or a directory here, depending on where it stopped.
    // Each round needs a file again, or unlink would not be the first call.
    base::DeletePathRecursively(path);
    ASSERT_TRUE(base::WriteFile(path, "x"));
    // Makes call number i, counted from 0, fail with EACCES, whose text is "Permission denied".
    SystemCallRecorder::Start(tree_.value(), static_cast<int>(i), EACCES);
    const std::string log = CaptureStderr(
        [&] { EXPECT_FALSE(EnsureDirectoryExists(path, WantedUid(), WantedGid(), 0750)); });
    SystemCallRecorder::Stop();
    // The failing call is itself recorded, hence i + 1 entries: with i = 1 the list is "unlink
    // /d", "mkdir /d 700".
    EXPECT_EQ(SystemCallRecorder::Calls(),
              std::vector<std::string>(good.begin(), good.begin() + i + 1));
    EXPECT_THAT(log, HasSubstr("ERROR"));
    // The word before the first space names the call, so "fchmod /d 750" looks up the message for
    // "fchmod".
    EXPECT_THAT(log, HasSubstr(messages.at(good[i].substr(0, good[i].find(' '))) +
                               ": Permission denied"));
  }
}

// Unlike a dangling link, a link to an existing directory is neither replaced nor followed: the
// call fails at the open and leaves both link and target as they were.
TEST_F(LaunchlineUtilFiles, EnsureDirectoryExistsRefusesALinkedDirectory) {
  const base::FilePath target = tree_.Append("target");
  ASSERT_TRUE(base::CreateDirectory(target));
  chmod(target.value().c_str(), 0700);
  const base::FilePath link = tree_.Append("link");
  ASSERT_TRUE(base::CreateSymbolicLink(target, link));

  const std::string log =
      CaptureStderr([&] { EXPECT_FALSE(EnsureDirectoryExists(link, 0, 0, 0777)); });
  EXPECT_THAT(log, HasSubstr("Couldn't open " + link.value()));
  EXPECT_TRUE(base::IsLink(link));
  EXPECT_EQ(Stat(target).st_mode & 07777, 0700u);
}

// Here the errors come from the system itself and not from the recorder. The first path stops at
// the delete step, the second gets past it and stops at mkdir.
TEST_F(LaunchlineUtilFiles, EnsureDirectoryExistsReportsFailures) {
  Write("/plain", "x");
  const struct {
    base::FilePath path;
    std::string message;
  } cases[] = {
      // Below a regular file nothing can be removed or made.
      {tree_.Append("plain/dir"), "Unable to delete " + tree_.value() + "/plain/dir: Not a directory"},
      // procfs refuses new directories.
      {base::FilePath("/proc/self/liblaunchline_dir"),
       "Unable to create /proc/self/liblaunchline_dir: No such file or directory"},
  };
  for (const auto& c : cases) {
    const std::string log =
        CaptureStderr([&] { EXPECT_FALSE(EnsureDirectoryExists(c.path, 0, 0, 0755)); });
    EXPECT_THAT(log, HasSubstr(c.message));
  }
}

TEST_F(LaunchlineUtilFiles, RunPassesArgumentsAndReportsFailures) {
  const base::FilePath args_file = root_.Append("args");
  // Writes the number of arguments as well as their text, since the joined text alone could not
  // show whether "a b" arrived as one argument.
  WriteFake("record", "echo \"$#:$*\" > " + args_file.value());
  WriteFake("fail", "printf 'some output'; exit 3");
  WriteFake("quiet_fail", "exit 1");

  std::string log = CaptureStderr([&] {
    // The list of arguments ends with nullptr. Four are expected, -o, bind, "a b" and --;
    // splitting at the blank would give five.
    EXPECT_TRUE(tavrin::ui::util::Run("record", "-o", "bind", "a b", "--", nullptr));
    std::string args;
    ASSERT_TRUE(base::ReadFileToString(args_file, &args));
    EXPECT_EQ(args, "4:-o bind a b --\n");
    EXPECT_TRUE(tavrin::ui::util::Run("record", nullptr));
    ASSERT_TRUE(base::ReadFileToString(args_file, &args));
    EXPECT_EQ(args, "0:\n");
  });
  // Successful runs must log nothing.
  EXPECT_EQ(log, "");

  log = CaptureStderr([&] { EXPECT_FALSE(tavrin::ui::util::Run("fail", "x", "y", nullptr)); });
  EXPECT_THAT(log, HasSubstr("WARNING"));
  // The message holds the command line joined with blanks, the exit status and what the program
  // printed.
  EXPECT_THAT(log, HasSubstr("\"fail x y\" failed with 3: some output"));

  log = CaptureStderr([&] { EXPECT_FALSE(tavrin::ui::util::Run("quiet_fail", nullptr)); });
  EXPECT_THAT(log, HasSubstr("\"quiet_fail\" failed with 1: \n"));

  // 127 is the status shells use for a command that is not found. The text after it is left
  // unchecked.
  log = CaptureStderr([&] { EXPECT_FALSE(tavrin::ui::util::Run("no_such_program", "z", nullptr)); });
  EXPECT_THAT(log, HasSubstr("\"no_such_program z\" failed with 127: "));
}

}  // namespace
}  // namespace launchline_test
