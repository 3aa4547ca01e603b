#include "liblaunchline/util.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "launchline_test_support.h"

namespace launchline_test {
namespace {

using tavrin::ui::util::EnsureDirectoryExists;
using tavrin::ui::util::GetReparentedPath;
using tavrin::ui::util::SetPermissions;
using ::testing::HasSubstr;

constexpr uid_t kNobody = 65534;

struct stat Stat(const base::FilePath& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.value().c_str(), &st), 0) << path;
  return st;
}

TEST(LaunchlineUtil, GetReparentedPath) {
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

TEST(LaunchlineUtilDeathTest, GetReparentedPathNeedsAnAbsolutePath) {
  const base::FilePath base_path("/tmp/root");
  EXPECT_DEATH(GetReparentedPath("etc/x", base_path),
               "Check failed: !path.empty\\(\\) && path\\[0\\] == '/'");
  EXPECT_DEATH(GetReparentedPath("", base_path),
               "Check failed: !path.empty\\(\\) && path\\[0\\] == '/'");
  EXPECT_DEATH(GetReparentedPath("//etc/x", base_path),
               "Check failed: !relative_path.IsAbsolute\\(\\)");
}

class LaunchlineUtilFiles : public LaunchlineTest {};

TEST_F(LaunchlineUtilFiles, SetPermissionsAsRootSetsOwnerAndMode) {
  if (getuid() != 0) GTEST_SKIP() << "needs root";
  const base::FilePath file = Write("/f", "x");
  EXPECT_TRUE(SetPermissions(file, 1234, 5678, 0640));
  const struct stat st = Stat(file);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(LaunchlineUtilFiles, SetPermissionsWithoutRootChangesOnlyTheMode) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged child";
  const base::FilePath own = Write("/own", "x");
  const base::FilePath foreign = Write("/foreign", "x");
  ASSERT_EQ(chown(own.value().c_str(), kNobody, kNobody), 0);
  chmod(foreign.value().c_str(), 0644);

  const ChildResult result = RunInChild([&] {
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      return 10;
    }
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

  std::string log = CaptureStderr([&] { EXPECT_FALSE(SetPermissions(link, 0, 0, 0777)); });
  EXPECT_THAT(log, HasSubstr("Couldn't open " + link.value() + ": Too many levels of symbolic links"));
  EXPECT_EQ(Stat(target).st_mode & 07777, 0600u);

  log = CaptureStderr([&] { EXPECT_FALSE(SetPermissions(missing, 0, 0, 0777)); });
  EXPECT_THAT(log, HasSubstr("Couldn't open " + missing.value() + ": No such file or directory"));
}

TEST_F(LaunchlineUtilFiles, EnsureDirectoryExists) {
  const base::FilePath existing = tree_.Append("existing");
  ASSERT_TRUE(base::CreateDirectory(existing));
  ASSERT_TRUE(base::WriteFile(existing.Append("kept"), "x"));
  const base::FilePath file = Write("/file", "x");
  const base::FilePath dangling = tree_.Append("dangling");
  ASSERT_TRUE(base::CreateSymbolicLink(tree_.Append("nowhere"), dangling));
  const base::FilePath nested = tree_.Append("a/b/c");

  for (const base::FilePath& path : {existing, file, dangling, nested}) {
    EXPECT_TRUE(EnsureDirectoryExists(path, getuid() == 0 ? 4321 : getuid(), getgid(), 0751))
        << path;
    const struct stat st = Stat(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, 0751u) << path;
    if (getuid() == 0) {
      EXPECT_EQ(st.st_uid, 4321u) << path;
    }
  }
  EXPECT_TRUE(base::PathExists(existing.Append("kept")));
  EXPECT_FALSE(base::PathExists(tree_.Append("nowhere")));
}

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
  WriteFake("record", "echo \"$#:$*\" > " + args_file.value());
  WriteFake("fail", "printf 'some output'; exit 3");
  WriteFake("quiet_fail", "exit 1");

  std::string log = CaptureStderr([&] {
    EXPECT_TRUE(tavrin::ui::util::Run("record", "-o", "bind", "a b", "--", nullptr));
    std::string args;
    ASSERT_TRUE(base::ReadFileToString(args_file, &args));
    EXPECT_EQ(args, "4:-o bind a b --\n");
    EXPECT_TRUE(tavrin::ui::util::Run("record", nullptr));
    ASSERT_TRUE(base::ReadFileToString(args_file, &args));
    EXPECT_EQ(args, "0:\n");
  });
  EXPECT_EQ(log, "");

  log = CaptureStderr([&] { EXPECT_FALSE(tavrin::ui::util::Run("fail", "x", "y", nullptr)); });
  EXPECT_THAT(log, HasSubstr("WARNING"));
  EXPECT_THAT(log, HasSubstr("\"fail x y\" failed with 3: some output"));

  log = CaptureStderr([&] { EXPECT_FALSE(tavrin::ui::util::Run("quiet_fail", nullptr)); });
  EXPECT_THAT(log, HasSubstr("\"quiet_fail\" failed with 1: \n"));

  log = CaptureStderr([&] { EXPECT_FALSE(tavrin::ui::util::Run("no_such_program", "z", nullptr)); });
  EXPECT_THAT(log, HasSubstr("\"no_such_program z\" failed with 127: "));
}

}  // namespace
}  // namespace launchline_test
