/*
 * Tests several small libraries that depend on the file system or the environment: configuration
 * lookup, finding the disk behind a device number, and wiping files. Each test builds the tree it
 * needs in a temporary directory and hands it to the library through an environment variable or a
 * path argument. The expected results sit in tables where there are many cases, and failures are
 * checked for leaving outputs and files untouched.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdlib>

#include "../sysdisk/src/sysdisk_internal.h"
#include "base/files.h"
#include "sysdisk/sysdisk.h"
#include "tavr_config/fake_tavr_config.h"
#include "tavr_config/tavr_config.h"
#include "wipeout/wipeout.h"

namespace {

// Makes a unique directory under /tmp and removes the whole tree when the object goes out of
// scope.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/platform_test.XXXXXX";
    path_ = base::FilePath(mkdtemp(pattern));
  }
  ~TempDir() { base::DeletePathRecursively(path_); }
  const base::FilePath& path() const { return path_; }
  // Creates the missing parent directories first, so a nested path can be given in one call.
  // Returns the full path of the file.
  base::FilePath Make(const std::string& relative, const std::string& content) const {
    const base::FilePath file = path_.Append(relative);
    EXPECT_TRUE(base::CreateDirectory(file.DirName()));
    EXPECT_TRUE(base::WriteFile(file, content));
    return file;
  }

 private:
  base::FilePath path_;
};

TEST(TavrConfig, DirectoryTree) {
  TempDir root;
  root.Make("name", "kelp");
  root.Make("modem/firmware-variant", "qx480-b\n");
  ASSERT_TRUE(base::CreateDirectory(root.path().Append("bluetooth/flags")));
  // Lands beside the root, not in it, so the cases with ".." would find a real file if the lookup
  // let them climb out.
  root.Make("../outside", "secret");

  // A path must start with a slash and may end with one; neither the path nor the property may
  // lead out of the root.
  struct Case {
    std::string path, property;
    bool found;
    std::string value;
  } cases[] = {
      {"/", "name", true, "kelp"},
      {"/modem", "firmware-variant", true, "qx480-b\n"},
      {"/modem/", "firmware-variant", true, "qx480-b\n"},
      {"/modem", "missing", false, ""},
      {"/bluetooth", "flags", false, ""},  // a node, not a property
      {"modem", "firmware-variant", false, ""},
      {"/..", "outside", false, ""},
      {"/", "../outside", false, ""},
  };
  // The variable is set only while the object is constructed, so the lookups below work only if
  // the root is taken then and kept.
  setenv("PLATFORM_TAVR_CONFIG_ROOT", root.path().value().c_str(), 1);
  vantle::TavrConfig config;
  unsetenv("PLATFORM_TAVR_CONFIG_ROOT");
  for (const Case& c : cases) {
    // On failure the output must keep this text.
    std::string value = "untouched";
    EXPECT_EQ(config.GetString(c.path, c.property, &value), c.found) << c.path << " " << c.property;
    EXPECT_EQ(value, c.found ? c.value : "untouched");
  }
}

TEST(TavrConfig, Fake) {
  vantle::FakeTavrConfig fake;
  vantle::TavrConfigInterface* config = &fake;
  std::string value;
  EXPECT_FALSE(config->GetString("/bluetooth/flags", "block-quiln-availability", &value));
  fake.SetString("/bluetooth/flags", "block-quiln-availability", "true");
  EXPECT_TRUE(config->GetString("/bluetooth/flags", "block-quiln-availability", &value));
  EXPECT_EQ(value, "true");
  // The property was set on a deeper node; the fake doesn't search below the path it is given.
  EXPECT_FALSE(config->GetString("/bluetooth", "block-quiln-availability", &value));
}

TEST(Sysdisk, TestHook) {
  char path[4096];
  setenv("PLATFORM_SYSDISK_DEVICE", "/dev/sdb", 1);
  EXPECT_EQ(sysdisk(path, sizeof(path), true, true), 0);
  EXPECT_STREQ(path, "/dev/sdb");
  // The path has 8 characters and needs a ninth byte for the terminator, so a buffer of 8 is one
  // too small.
  EXPECT_EQ(sysdisk(path, 8, true, true), ERANGE);
  // A number in the variable is returned as the error code; an empty value, tried next, gives
  // ENODEV.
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
  // Link targets are relative to the directory that holds the link: two levels up from dev/block
  // is the root of the tree.
  link("../../devices/pci/block/sda/sda3", "dev/block/8:3");
  link("../../devices/pci/block/nvme0n1", "dev/block/259:0");
  link("../../devices/virtual/block/dm-0", "dev/block/253:0");
  // Four levels up from dm-0/slaves is devices, from where the path goes down to the partition
  // beneath dm-0.
  link("../../../../pci/block/sda/sda3", "devices/virtual/block/dm-0/slaves/sda3");

  // With full set, stacked devices are followed down to what lies beneath; with strip set, a
  // partition is turned into its disk. So 253:0 goes from dm-0 to sda3 to sda, but stays dm-0
  // without full. Major number 0 gives ENODEV, and a number without a dev/block link gives ENOENT.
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
    // On failure the path stays empty.
    EXPECT_EQ(path, c.path);
  }
}

TEST(Wipeout, ZeroFileAndSecureEraseOnTmpfs) {
  TempDir dir;  // /tmp: no block device beneath, so no secure discard
  const base::FilePath kept = dir.Make("kept", "secret");
  // A refused secure erase must leave the file in place; the content is compared at the end.
  EXPECT_FALSE(wipeout::SecureErase(kept));
  EXPECT_TRUE(base::PathExists(kept));

  // 3 << 20 is 3145728 bytes, 3 MiB. Success also means the file is gone afterwards.
  const base::FilePath zeroed = dir.Make("zeroed", std::string(3 << 20, 'x'));
  EXPECT_TRUE(wipeout::ZeroFile(zeroed));
  EXPECT_FALSE(base::PathExists(zeroed));

  EXPECT_FALSE(wipeout::ZeroFile(dir.path().Append("missing")));
  EXPECT_FALSE(wipeout::ZeroFile(dir.path()));  // not a regular file
  ASSERT_TRUE(base::CreateSymbolicLink(kept, dir.path().Append("link")));
  EXPECT_FALSE(wipeout::ZeroFile(dir.path().Append("link")));  // links are not followed
  // Neither the refused erase nor the attempt through the link may have changed the target.
  std::string content;
  ASSERT_TRUE(base::ReadFileToString(kept, &content));
  EXPECT_EQ(content, "secret");
}

}  // namespace
