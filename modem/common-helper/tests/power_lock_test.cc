#include "common-helper/power_lock.h"

#include <gtest/gtest.h>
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
  platform_test::TempDir dir;
  // A symbolic link in the lock's place is not followed.
  const base::FilePath target = dir.Make("elsewhere", "kept");
  ASSERT_TRUE(base::CreateSymbolicLink(target, dir.path().Append("mz905hd-helper.lock")));
  EXPECT_FALSE(TakePowerOverrideLockIn(dir.path(), "mz905hd-helper"));
  std::string content;
  ASSERT_TRUE(base::ReadFileToString(target, &content));
  EXPECT_EQ(content, "kept");

  ASSERT_TRUE(base::CreateDirectory(dir.path().Append("tv227kr-helper.lock")));
  EXPECT_FALSE(TakePowerOverrideLockIn(dir.path(), "tv227kr-helper"));
}

}  // namespace
