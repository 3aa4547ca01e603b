#include <gtest/gtest.h>

#include "base/files.h"
#include "temp_dir.h"
#include "wipeout/wipeout.h"

namespace {

using platform_test::TempDir;

TEST(Wipeout, ZeroFileAndSecureEraseOnTmpfs) {
  TempDir dir;  // /tmp: no block device beneath, so no secure discard
  const base::FilePath kept = dir.Make("kept", "secret");
  EXPECT_FALSE(wipeout::SecureErase(kept));
  EXPECT_TRUE(base::PathExists(kept));

  const base::FilePath zeroed = dir.Make("zeroed", std::string(3 << 20, 'x'));
  EXPECT_TRUE(wipeout::ZeroFile(zeroed));
  EXPECT_FALSE(base::PathExists(zeroed));

  EXPECT_FALSE(wipeout::ZeroFile(dir.path().Append("missing")));
  EXPECT_FALSE(wipeout::ZeroFile(dir.path()));  // not a regular file
  ASSERT_TRUE(base::CreateSymbolicLink(kept, dir.path().Append("link")));
  EXPECT_FALSE(wipeout::ZeroFile(dir.path().Append("link")));  // links are not followed
  std::string content;
  ASSERT_TRUE(base::ReadFileToString(kept, &content));
  EXPECT_EQ(content, "secret");
}

}  // namespace
