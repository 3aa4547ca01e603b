/*
 * Tests the lookup of the disk behind a block device number. The first test drives the public
 * function through its environment override; the second builds a copy of the relevant sysfs parts
 * and calls the internal resolver with that tree as root. Resolution starts at the dev/block link
 * for the number, can descend through slaves links to the lowest device, and can then go from a
 * partition to the disk whose directory holds it.
 */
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
  // "/dev/sdb" takes 9 bytes with its terminator, so 8 are too few.
  EXPECT_EQ(sysdisk(path, 8, true, true), ERANGE);
  // A numeric value stands for the error to return, which lets callers' failure paths be tested.
  setenv("PLATFORM_SYSDISK_DEVICE", "5", 1);
  EXPECT_EQ(sysdisk(path, sizeof(path), true, true), 5);
  setenv("PLATFORM_SYSDISK_DEVICE", "", 1);
  EXPECT_EQ(sysdisk(path, sizeof(path), true, true), ENODEV);
  unsetenv("PLATFORM_SYSDISK_DEVICE");
}

// A sysfs tree laid out as the kernel lays it out: devices under their buses, partitions inside
// their disk's directory with a "partition" attribute, dev/block links by number, and "slaves"
// links from each stacked device to the devices beneath it.
TEST(Sysdisk, ResolvesRootDisksAsTheKernelShowsThem) {
  TempDir sys;
  const std::string usb = "devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host0/target0:0:0/"
                          "0:0:0:0/block";
  const std::string emmc = "devices/pci0000:00/0000:00:1a.0/mmc_host/mmc1/mmc1:0001/block";
  const std::string nvme = "devices/pci0000:00/0000:00:1d.0/0000:02:00.0/nvme/nvme0";
  // The partition attribute marks sdb1 as a partition. sdb has none, so stripping leaves it alone.
  sys.Make(usb + "/sdb/sdb1/partition", "1");
  sys.Make(usb + "/sdb/removable", "1");
  sys.Make(emmc + "/mmcblk1/mmcblk1p12/partition", "12");
  sys.Make(nvme + "/nvme0n1/nvme0n1p3/partition", "3");
  // A whole device whose name ends in a digit: without a partition attribute it must stay loop4.
  sys.Make("devices/virtual/block/loop4/dev", "7:4");
  for (const char* dm : {"dm-0", "dm-1", "dm-2"}) {
    ASSERT_TRUE(base::CreateDirectory(
        sys.path().Append("devices/virtual/block").Append(dm).Append("slaves")));
  }
  ASSERT_TRUE(base::CreateDirectory(sys.path().Append("dev/block")));
  auto link = [&](const std::string& target, const std::string& name) {
    ASSERT_TRUE(base::CreateSymbolicLink(base::FilePath(target), sys.path().Append(name)));
  };
  // There is deliberately no link for 8:9, which the table expects to fail with ENOENT.
  link("../../" + usb + "/sdb/sdb1", "dev/block/8:17");
  link("../../" + usb + "/sdb", "dev/block/8:16");
  link("../../" + emmc + "/mmcblk1/mmcblk1p12", "dev/block/179:12");
  link("../../" + nvme + "/nvme0n1/nvme0n1p3", "dev/block/259:3");
  link("../../devices/virtual/block/loop4", "dev/block/7:4");
  link("../../devices/virtual/block/dm-0", "dev/block/253:0");
  link("../../devices/virtual/block/dm-2", "dev/block/253:2");
  // dm-0 (an encrypted volume) over dm-1 (a linear map) over the NVMe partition.
  link("../../dm-1", "devices/virtual/block/dm-0/slaves/dm-1");
  // substr(8) drops the leading "devices/", because four levels up from a slaves directory is
  // already devices.
  link("../../../../" + nvme.substr(8) + "/nvme0n1/nvme0n1p3", "devices/virtual/block/dm-1/slaves/nvme0n1p3");
  // dm-2 over two devices: the first by name is followed.
  link("../../../../" + usb.substr(8) + "/sdb/sdb1", "devices/virtual/block/dm-2/slaves/sdb1");
  // Created after sdb1 but sorts before it, so the result can't depend on the order of creation.
  link("../../../../" + emmc.substr(8) + "/mmcblk1/mmcblk1p12", "devices/virtual/block/dm-2/slaves/mmcblk1p12");

  // full follows the slaves links, strip turns a partition into its disk. For 253:0 with both,
  // dm-0 leads to dm-1, then nvme0n1p3, then nvme0n1. Without strip it ends at nvme0n1p3, and
  // without full it stays dm-0, which is no partition. The disk names mmcblk1 and nvme0n1 end in
  // digits themselves, so cutting trailing digits off the partition name would not give them.
  struct Case {
    dev_t device;
    bool full, strip;
    int result;
    std::string path;
  } cases[] = {
      {makedev(8, 17), true, true, 0, "/dev/sdb"},
      {makedev(8, 17), true, false, 0, "/dev/sdb1"},
      {makedev(8, 16), true, true, 0, "/dev/sdb"},
      {makedev(179, 12), true, true, 0, "/dev/mmcblk1"},
      {makedev(259, 3), true, true, 0, "/dev/nvme0n1"},
      {makedev(259, 3), false, false, 0, "/dev/nvme0n1p3"},
      {makedev(7, 4), true, true, 0, "/dev/loop4"},
      {makedev(253, 0), true, true, 0, "/dev/nvme0n1"},
      {makedev(253, 0), true, false, 0, "/dev/nvme0n1p3"},
      {makedev(253, 0), false, true, 0, "/dev/dm-0"},
      {makedev(253, 2), true, true, 0, "/dev/mmcblk1"},
      {makedev(0, 35), true, true, ENODEV, ""},
      {makedev(8, 9), true, true, ENOENT, ""},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(sysdisk_internal::ResolveBlockDevice(sys.path().value(), c.device, c.full, c.strip,
                                                   &path),
              c.result)
        << major(c.device) << ":" << minor(c.device) << " full " << c.full << " strip " << c.strip;
    // The path must be empty in the failing cases.
    EXPECT_EQ(path, c.path) << major(c.device) << ":" << minor(c.device);
  }
}

}  // namespace
