#include "common-helper/power_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "log_capture.h"
#include "temp_dir.h"

namespace {

using modem::internal::TakePowerOverrideLockIn;

TEST(PowerLockTest, LockFileHoldsTheProcessIdUntilReleased) {
  modem_testing::LogCapture log;
  platform_test::TempDir dir;
  const base::FilePath file = dir.Make("qx480-helper.lock", "an older and longer content");

  auto lock = TakePowerOverrideLockIn(dir.path(), "qx480-helper");
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->path(), file);
  std::string content;
  ASSERT_TRUE(base::ReadFileToString(file, &content));
  EXPECT_EQ(content, std::to_string(getpid()));
  struct stat info;
  ASSERT_EQ(stat(file.value().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_TRUE(log.Has("INFO", "Setting up lock at " + file.value()));

  modem::ReleasePowerOverrideLock(std::move(lock));
  EXPECT_FALSE(base::PathExists(file));
  EXPECT_TRUE(log.Has("INFO", "Removing lock at " + file.value()));
}

TEST(PowerLockTest, MissingDirectoryCountsAsTakenWithoutAFile) {
  modem_testing::LogCapture log;
  platform_test::TempDir dir;
  const base::FilePath missing = dir.path().Append("power_override");
  auto lock = TakePowerOverrideLockIn(missing, "qx480-helper");
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->path().empty());
  EXPECT_FALSE(base::PathExists(missing));
  modem::ReleasePowerOverrideLock(std::move(lock));
  EXPECT_EQ(log.Text(), "");
}

TEST(PowerLockTest, LockThatCannotBeCreatedIsNotTaken) {
  modem_testing::LogCapture log;
  platform_test::TempDir dir;
  // A symbolic link in the lock's place is not followed; a second name of another file is not
  // emptied, as that would empty the other name too.
  const base::FilePath target = dir.Make("elsewhere", "kept");
  ASSERT_TRUE(base::CreateSymbolicLink(target, dir.path().Append("mz905hd-helper.lock")));
  EXPECT_FALSE(TakePowerOverrideLockIn(dir.path(), "mz905hd-helper"));
  const base::FilePath twin = dir.path().Append("qx480-helper.lock");
  ASSERT_EQ(link(target.value().c_str(), twin.value().c_str()), 0);
  EXPECT_FALSE(TakePowerOverrideLockIn(dir.path(), "qx480-helper"));
  EXPECT_TRUE(log.Has("ERROR", "Cannot open lock file " + twin.value() + ": File has more than one link"))
      << log.Text();
  EXPECT_TRUE(base::PathExists(twin));
  std::string content;
  ASSERT_TRUE(base::ReadFileToString(target, &content));
  EXPECT_EQ(content, "kept");

  ASSERT_TRUE(base::CreateDirectory(dir.path().Append("tv227kr-helper.lock")));
  EXPECT_FALSE(TakePowerOverrideLockIn(dir.path(), "tv227kr-helper"));
}

// Another program may have left anything at the lock's path. Only a regular file is taken: a FIFO
// must neither hold the helper (an open for writing waits for a reader) nor receive the process
// id, and a device must not be written to.
TEST(PowerLockTest, OnlyARegularFileIsTaken) {
  modem_testing::LogCapture log;
  platform_test::TempDir dir;
  const base::FilePath lonely_fifo = dir.path().Append("lonely.lock");
  ASSERT_EQ(mkfifo(lonely_fifo.value().c_str(), 0644), 0);
  const base::FilePath read_fifo = dir.path().Append("read.lock");
  ASSERT_EQ(mkfifo(read_fifo.value().c_str(), 0644), 0);
  const base::ScopedFD reader(open(read_fifo.value().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.is_valid());
  // A node of the null device (where this user may make one): writes to it would succeed.
  const base::FilePath device = dir.path().Append("device.lock");
  const bool have_device = mknod(device.value().c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;

  for (const char* name : {"read", "device", "lonely"}) {
    if (std::string(name) == "device" && !have_device) continue;
    SCOPED_TRACE(name);
    const base::FilePath path = dir.path().Append(std::string(name) + ".lock");
    struct stat before {};
    ASSERT_EQ(lstat(path.value().c_str(), &before), 0);
    alarm(10);  // an open that waits ends the test program rather than holding it
    EXPECT_FALSE(TakePowerOverrideLockIn(dir.path(), name));
    alarm(0);
    struct stat after {};
    ASSERT_EQ(lstat(path.value().c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  char byte;
  EXPECT_EQ(read(reader.get(), &byte, 1), 0) << "the process id went into the FIFO";
  EXPECT_EQ(log.Text().find("Setting up lock"), std::string::npos) << log.Text();
}

}  // namespace
