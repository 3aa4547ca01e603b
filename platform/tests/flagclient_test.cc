/*
 * Checks the process-wide feature client through one sequence: initialisation without a bus, then
 * with one, then queries. Because the client stays for the rest of the process, the steps share
 * one test and can't be reordered.
 */
#include <gtest/gtest.h>

#include "base/task.h"
#include "flagclient/platform_features.h"
#include "private_bus.h"

namespace {

// One process-wide client: the failing initialisation comes first.
TEST(FlagClient, InitializesOnceTheBusConnectsAndAnswersDefaultStates) {
  {
    // The scope ends the unreachable bus before the real daemon sets the same environment
    // variable.
    platform_test::NoBus no_bus;
    EXPECT_FALSE(feature::PlatformFeatures::Initialize(platform_test::NewSystemBus()));
    EXPECT_EQ(feature::PlatformFeatures::Get(), nullptr);
  }
  platform_test::PrivateBus daemon;
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
  base::SingleThreadTaskExecutor executor;
  ASSERT_TRUE(feature::PlatformFeatures::Initialize(platform_test::NewSystemBus()));
  feature::PlatformFeaturesInterface* client = feature::PlatformFeatures::Get();
  ASSERT_NE(client, nullptr);
  // A second initialisation succeeds but keeps the first client, as the equal pointers show.
  EXPECT_TRUE(feature::PlatformFeatures::Initialize(platform_test::NewSystemBus()));
  EXPECT_EQ(feature::PlatformFeatures::Get(), client);

  const VariationsFeature on{"On", FEATURE_ENABLED_BY_DEFAULT};
  // A state of 2 has to come out as disabled.
  const VariationsFeature off{"Off", 2};
  EXPECT_TRUE(client->IsEnabledBlockingWithTimeout(on, -1));
  EXPECT_FALSE(client->IsEnabledBlockingWithTimeout(off, 0));
  const auto result = client->GetParamsAndEnabledBlocking({&on, &off});
  ASSERT_EQ(result.size(), 2u);
  EXPECT_TRUE(result.at("On").enabled);
  EXPECT_TRUE(result.at("On").params.empty());
  EXPECT_FALSE(result.at("Off").enabled);

  // Each callback adds 1 if it is given true. The sum is still 0 before the loop runs, so neither
  // callback is run inside the call itself, and 2 afterwards, so both got true.
  int answers = 0;
  client->IsEnabled(on, base::BindOnce([&](bool enabled) { answers += enabled; }));
  client->ListenForRefetchNeeded(base::BindRepeating([] {}),
                                 base::BindOnce([&](bool attached) { answers += attached; }));
  EXPECT_EQ(answers, 0);
  base::RunLoop().RunUntilIdle();
  EXPECT_EQ(answers, 2);
}

}  // namespace
