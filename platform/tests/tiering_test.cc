/*
 * Tests the feature levels and the list of supported features read from a device file, for a
 * missing, an empty, a well-formed and a partly malformed file.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "temp_dir.h"
#include "tiering/feature_management.h"

namespace {

TEST(Tiering, AnswersFromTheDeviceFile) {
  struct Case {
    const char* contents;  // null: no file
    int feature_level;
    int scope_level;
    bool a_supported;
  };
  // A missing file or a value that is no number gives 0, while -3 is kept. Feature names are
  // compared whole with spaces ignored: "B, A" contains A, "AB" does not.
  const Case cases[] = {
      {nullptr, 0, 0, false},
      {"", 0, 0, false},
      {"feature_level=2\nscope_level=1\nsupported_features=B, A\n", 2, 1, true},
      {"feature_level=x\nscope_level=-3\nsupported_features=AB\n", 0, -3, false},
  };
  platform_test::TempDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.path().Append("device.conf").value();
    // Removes the previous case's file, so that a null case really has none.
    unlink(path.c_str());
    if (c.contents) dir.Make("device.conf", c.contents);
    setenv("PLATFORM_TIERING_FILE", path.c_str(), 1);
    tiering::FeatureManagement management;
    EXPECT_EQ(management.GetFeatureLevel(), c.feature_level) << c.contents;
    EXPECT_EQ(management.GetScopeLevel(), c.scope_level) << c.contents;
    EXPECT_EQ(management.IsFeatureEnabled("A"), c.a_supported) << c.contents;
  }
  unsetenv("PLATFORM_TIERING_FILE");
}

}  // namespace
