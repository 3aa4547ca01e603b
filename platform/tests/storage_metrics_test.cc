/*
 * Tests how a storage device's kind is worked out from its name and sysfs link, and how metric
 * samples are written to a text file. Both run on temporary directories; the metrics file is
 * chosen through an environment variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "telemetry/metrics_library.h"
#include "temp_dir.h"
#include "vantle/storage_utils.h"

namespace {

using platform_test::TempDir;

TEST(StorageUtils, KindFromNameAndSysfsLink) {
  TempDir root;
  ASSERT_TRUE(base::CreateDirectory(root.path().Append("sys/block")));
  auto link = [&](const std::string& name, const std::string& target) {
    ASSERT_TRUE(base::CreateSymbolicLink(base::FilePath(target),
                                         root.path().Append("sys/block").Append(name)));
  };
  // The link targets don't exist, so the kind has to come from the text of the link. Only sda
  // passes through a ufshc host; sdb sits on USB, and sdc has a similar name that must not match.
  link("sda", "../devices/platform/soc/1d84000.ufshc/host0/target0:0:0/0:0:0:0/block/sda");
  link("sdb", "../devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host1/target1:0:0/block/sdb");
  link("sdc", "../devices/platform/ufs-like/hostX/block/sdc");

  const struct {
    const char* device;
    vantle::StorageType kind;
  } cases[] = {
      {"/dev/mmcblk0", vantle::kEmmc},   {"/dev/mmcblk10", vantle::kEmmc},
      {"/dev/nvme0n1", vantle::kNvme},   {"/dev/sda", vantle::kUfs},
      {"/dev/sdb", vantle::kUnknown},    {"/dev/sdc", vantle::kUnknown},
      {"/dev/sdz", vantle::kUnknown},    {"/dev/vda", vantle::kUnknown},
      {"", vantle::kUnknown},
  };
  vantle::StorageUtils utils;
  for (const auto& c : cases) {
    EXPECT_EQ(utils.GetStorageType(root.path(), base::FilePath(c.device)), c.kind) << c.device;
  }
}

TEST(MetricsLibrary, AppendsSparseSamples) {
  TempDir dir;
  const base::FilePath events = dir.path().Append("events");
  setenv("PLATFORM_METRICS_FILE", events.value().c_str(), 1);
  MetricsLibrary metrics;
  EXPECT_TRUE(metrics.SendSparseToQSM("Platform.StorageCapabilities", 0));
  // The second sample must be added after the first, and a negative value is written as it is.
  EXPECT_TRUE(metrics.SendSparseToQSM("A.B", -5));
  std::string content;
  ASSERT_TRUE(base::ReadFileToString(events, &content));
  EXPECT_EQ(content, "sparse Platform.StorageCapabilities 0\nsparse A.B -5\n");

  // /dev/full opens but fails each write for lack of space, while the other path can't be opened.
  // The same object sees each new value, so the variable is read again after construction.
  for (const char* bad : {"/dev/full", "/no/such/dir/events"}) {
    setenv("PLATFORM_METRICS_FILE", bad, 1);
    EXPECT_FALSE(metrics.SendSparseToQSM("A.B", 1)) << bad;
  }
  unsetenv("PLATFORM_METRICS_FILE");
}

}  // namespace
