// CFeatureLibraryInitialize against a private system bus and without one. The client is
// process-wide, so the failing case comes first.
#include <gtest/gtest.h>

#include "c_fake_feature_library.h"
#include "c_feature_library.h"
#include "private_bus.h"

namespace {

TEST(FlagBridgeInitialize, FailsWithoutABus) {
  platform_test::NoBus no_bus;
  EXPECT_FALSE(CFeatureLibraryInitialize());
  EXPECT_EQ(CFeatureLibraryGet(), nullptr);
}

TEST(FlagBridgeInitialize, ConnectsToThePrivateSystemBus) {
  platform_test::PrivateBus daemon;
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
  ASSERT_TRUE(CFeatureLibraryInitialize());
  CFeatureLibrary client = CFeatureLibraryGet();
  ASSERT_NE(client, nullptr);

  // The real client answers by default state; the mock facade refuses its handle.
  const VariationsFeature on = {"On", FEATURE_ENABLED_BY_DEFAULT};
  EXPECT_TRUE(CFeatureLibraryIsEnabledBlocking(client, &on));
  EXPECT_DEATH(FakeCFeatureLibrarySetEnabled(client, "On", 0),
               "Not a handle made by FakeCFeatureLibraryNew");
}

}  // namespace
