/*
 * Tests configuration lookup by node path and property name, once from a directory tree, where
 * directories are nodes and files are properties, and once from the in-memory fake used through
 * the same interface.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/files.h"
#include "tavr_config/fake_tavr_config.h"
#include "tavr_config/tavr_config.h"
#include "temp_dir.h"

namespace {

using platform_test::TempDir;

TEST(TavrConfig, DirectoryTree) {
  TempDir root;
  root.Make("name", "kelp");
  root.Make("modem/firmware-variant", "qx480-b\n");
  ASSERT_TRUE(base::CreateDirectory(root.path().Append("bluetooth/flags")));
  // Written next to the root, so that a lookup escaping through ".." would find something.
  root.Make("../outside", "secret");

  // Values come back byte for byte, including the final newline of firmware-variant.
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
  // Set only around the constructor: the object must remember the root.
  setenv("PLATFORM_TAVR_CONFIG_ROOT", root.path().value().c_str(), 1);
  vantle::TavrConfig config;
  unsetenv("PLATFORM_TAVR_CONFIG_ROOT");
  for (const Case& c : cases) {
    // A failed lookup must leave this text in place.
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
  // The parent node doesn't inherit what was set on its child.
  EXPECT_FALSE(config->GetString("/bluetooth", "block-quiln-availability", &value));
}

}  // namespace
