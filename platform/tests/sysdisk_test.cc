#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>

#include "../sysdisk/src/sysdisk_internal.h"
#include "base/files.h"
#include "sysdisk/sysdisk.h"
#include "temp_dir.h"

namespace {

using platform_test::TempDir;

TEST(Sysdisk, TestHook) {
  char path[4096];
  setenv("PLATFORM_SYSDISK_DEVICE", "/dev/sdb", 1);
  EXPECT_EQ(sysdisk(path, sizeof(path), true, true), 0);
  EXPECT_STREQ(path, "/dev/sdb");
  EXPECT_EQ(sysdisk(path, 8, true, true), ERANGE);
  setenv("PLATFORM_SYSDISK_DEVICE", "5", 1);
  EXPECT_EQ(sysdisk(path, sizeof(path), true, true), 5);
  setenv("PLATFORM_SYSDISK_DEVICE", "", 1);
  EXPECT_EQ(sysdisk(path, sizeof(path), true, true), ENODEV);
  unsetenv("PLATFORM_SYSDISK_DEVICE");
}

TEST(Sysdisk, ResolvesPartitionsAndStackedDevices) {
  TempDir sys;
  sys.Make("devices/pci/block/sda/sda3/partition", "3");
  sys.Make("devices/pci/block/nvme0n1/dev", "259:0");
  ASSERT_TRUE(base::CreateDirectory(sys.path().Append("devices/virtual/block/dm-0/slaves")));
  ASSERT_TRUE(base::CreateDirectory(sys.path().Append("dev/block")));
  auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_TRUE(base::CreateSymbolicLink(base::FilePath(target), sys.path().Append(name)));
  };
  link("../../devices/pci/block/sda/sda3", "dev/block/8:3");
  link("../../devices/pci/block/nvme0n1", "dev/block/259:0");
  link("../../devices/virtual/block/dm-0", "dev/block/253:0");
  link("../../../../pci/block/sda/sda3", "devices/virtual/block/dm-0/slaves/sda3");

  struct Case {
    dev_t device;
    bool full, strip;
    int result;
    std::string path;
  } cases[] = {
      {makedev(8, 3), true, true, 0, "/dev/sda"},
      {makedev(8, 3), true, false, 0, "/dev/sda3"},
      {makedev(259, 0), true, true, 0, "/dev/nvme0n1"},
      {makedev(253, 0), true, true, 0, "/dev/sda"},
      {makedev(253, 0), false, true, 0, "/dev/dm-0"},
      {makedev(0, 35), true, true, ENODEV, ""},
      {makedev(8, 9), true, true, ENOENT, ""},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(sysdisk_internal::ResolveBlockDevice(sys.path().value(), c.device, c.full, c.strip,
                                                   &path),
              c.result)
        << major(c.device) << ":" << minor(c.device);
    EXPECT_EQ(path, c.path);
  }
}

}  // namespace
