/*
 * Exercises the in-memory flag client through its blocking and asynchronous queries. The tests
 * share a fixture that supplies a task executor, a bus and a fresh fake for each test. Blocking
 * answers can be checked at once, whereas posted ones arrive only when a RunLoop runs on the
 * test's thread. The asynchronous callbacks capture locals by reference, so a test that posts such
 * callbacks has to drain the loop before those locals go out of scope. The last two tests cover
 * closing a real bus connection and using one fake from several threads.
 */
#include "fake_platform_features.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/task.h"
#include "private_bus.h"

namespace feature {
namespace {

using Params = std::map<std::string, std::string>;

class FakePlatformFeaturesTest : public testing::Test {
 protected:
  bool Enabled(const VariationsFeature& feature) {
    return fake_.IsEnabledBlockingWithTimeout(feature, -1);
  }
  // A name missing from the result makes at() fail, where operator[] would quietly supply a
  // default entry that could pass for a real answer. The entry is returned by value because the
  // map it comes from is a temporary.
  PlatformFeaturesInterface::ParamsResultEntry Query(const VariationsFeature& feature) {
    return fake_.GetParamsAndEnabledBlocking({&feature}).at(feature.name);
  }

  // Members are constructed in this order and destroyed in reverse: the task runner exists before
  // the bus and the fake and outlives them, and bus_ is ready when the initializer of fake_ reads
  // it.
  base::SingleThreadTaskExecutor executor_;
  scoped_refptr<dbus::Bus> bus_ = platform_test::NewSystemBus();
  FakePlatformFeatures fake_{bus_};
};

TEST_F(FakePlatformFeaturesTest, DefaultStateUntilSetAndAfterClearing) {
  // Of these defaults only 1 means enabled. The rows 2 and -1 would come out true if the state
  // were merely tested for being non-zero.
  const struct {
    int32_t default_state;
    bool enabled;
  } defaults[] = {{1, true}, {0, false}, {2, false}, {-1, false}};
  for (const auto& c : defaults) {
    const VariationsFeature feature{"F", c.default_state};
    EXPECT_EQ(Enabled(feature), c.enabled) << c.default_state;
    EXPECT_EQ(Query(feature).enabled, c.enabled) << c.default_state;
  }

  const VariationsFeature on_by_default{"F", FEATURE_ENABLED_BY_DEFAULT};
  // An explicit state wins over the default in both directions: false over an enabled default
  // here, then true over a default of 0.
  fake_.SetEnabled("F", false);
  for (int timeout : {-1, 0, 1, 60000})
    EXPECT_FALSE(fake_.IsEnabledBlockingWithTimeout(on_by_default, timeout)) << timeout;
  fake_.SetEnabled("F", true);
  EXPECT_TRUE(Enabled(VariationsFeature{"F", 0}));
  // Clearing hands the decision back to the feature passed in each query, so two features named
  // "F" with different defaults get different answers again.
  fake_.ClearEnabled("F");
  EXPECT_TRUE(Enabled(on_by_default));
  EXPECT_FALSE(Enabled(VariationsFeature{"F", 0}));
  fake_.ClearEnabled("F");
  fake_.ClearEnabled("Never set");
  EXPECT_TRUE(Enabled(on_by_default));
}

TEST_F(FakePlatformFeaturesTest, ParametersOnlyForFeaturesExplicitlyEnabled) {
  const VariationsFeature feature{"F", FEATURE_ENABLED_BY_DEFAULT};
  // The second value for "k" replaces the first, and the parameter of "G" must not show up in
  // answers about "F".
  fake_.SetParam("F", "k", "first");
  fake_.SetParam("F", "k", "second");
  fake_.SetParam("F", "other", "x");
  fake_.SetParam("G", "k", "g");

  // Enabled only by default: no parameters.
  EXPECT_TRUE(Query(feature).enabled);
  EXPECT_THAT(Query(feature).params, testing::IsEmpty());

  fake_.SetEnabled("F", true);
  EXPECT_TRUE(Query(feature).enabled);
  EXPECT_EQ(Query(feature).params, (Params{{"k", "second"}, {"other", "x"}}));

  // Disabled: no parameters, but they stay stored.
  fake_.SetEnabled("F", false);
  EXPECT_FALSE(Query(feature).enabled);
  EXPECT_THAT(Query(feature).params, testing::IsEmpty());
  // Enabling again is enough to bring back both stored entries, "k" and "other", without another
  // SetParam.
  fake_.SetEnabled("F", true);
  EXPECT_EQ(Query(feature).params.size(), 2u);

  // Clearing parameters leaves the enabled state alone and touches only the named feature, so "G"
  // still has its entry below.
  fake_.ClearParams("F");
  fake_.ClearParams("Never set");
  EXPECT_TRUE(Query(feature).enabled);
  EXPECT_THAT(Query(feature).params, testing::IsEmpty());
  // The parameter of "G" was stored before "G" had any explicit state, so SetParam and SetEnabled
  // may come in either order.
  fake_.SetEnabled("G", true);
  EXPECT_EQ(Query(VariationsFeature{"G", 0}).params, (Params{{"k", "g"}}));
}

TEST_F(FakePlatformFeaturesTest, DuplicateAndEmptyFeatureVectors) {
  EXPECT_THAT(fake_.GetParamsAndEnabledBlocking({}), testing::IsEmpty());

  const VariationsFeature first{"Same", FEATURE_ENABLED_BY_DEFAULT};
  const VariationsFeature later{"Same", FEATURE_DISABLED_BY_DEFAULT};
  const VariationsFeature other{"Other", FEATURE_ENABLED_BY_DEFAULT};
  // Three pointers carry two names, which gives two entries. The disabled default of `later`
  // decides "Same", even though another feature stands between the duplicates.
  const auto result = fake_.GetParamsAndEnabledBlocking({&first, &other, &later});
  ASSERT_EQ(result.size(), 2u);
  EXPECT_FALSE(result.at("Same").enabled);
  EXPECT_TRUE(result.at("Other").enabled);
}

TEST_F(FakePlatformFeaturesTest, AsynchronousAnswersArriveOnlyWhenTheTaskRunnerRuns) {
  const VariationsFeature feature{"F", FEATURE_DISABLED_BY_DEFAULT};
  fake_.SetEnabled("F", true);
  fake_.SetParam("F", "k", "v");
  std::vector<std::string> answers;
  fake_.IsEnabled(feature, base::BindOnce([&](bool enabled) {
                    answers.push_back(enabled ? "enabled" : "disabled");
                  }));
  fake_.GetParamsAndEnabled({&feature},
                            base::BindOnce([&](PlatformFeaturesInterface::ParamsResult result) {
                              answers.push_back("params " + result.at("F").params.at("k"));
                            }));
  // No signal is triggered in this test, so only the confirmation may arrive; "refetch" in the
  // answers would be an error.
  fake_.ListenForRefetchNeeded(
      base::BindRepeating([&] { answers.push_back("refetch"); }),
      base::BindOnce([&](bool attached) { answers.push_back(attached ? "attached" : "refused"); }));
  // The answers reflect the state when the query was made.
  fake_.SetEnabled("F", false);
  EXPECT_THAT(answers, testing::IsEmpty());
  base::RunLoop().RunUntilIdle();
  // ElementsAre also checks the order, which is that of the calls. "enabled" and "params v" appear
  // although the feature was already disabled when the loop ran.
  EXPECT_THAT(answers, testing::ElementsAre("enabled", "params v", "attached"));
}

TEST_F(FakePlatformFeaturesTest, AsynchronousParameterQueryAsksAnOverride) {
  class Overriding : public FakePlatformFeatures {
   public:
    using FakePlatformFeatures::FakePlatformFeatures;
    // The returned name differs from the one asked for, so seeing it in the answer proves that the
    // asynchronous query goes through this virtual method.
    ParamsResult GetParamsAndEnabledBlocking(
        const std::vector<const VariationsFeature*>&) override {
      return {{"From override", ParamsResultEntry{true, {}}}};
    }
  };
  Overriding fake(bus_);
  const VariationsFeature feature{"F", FEATURE_ENABLED_BY_DEFAULT};
  std::string answered;
  fake.GetParamsAndEnabled({&feature},
                           base::BindOnce([&](PlatformFeaturesInterface::ParamsResult result) {
                             answered = result.begin()->first;
                           }));
  base::RunLoop().RunUntilIdle();
  EXPECT_EQ(answered, "From override");
}

TEST_F(FakePlatformFeaturesTest, RefetchSignalPostsEveryListenerInRegistrationOrder) {
  std::string calls;
  // A OnceCallback can run only once, so each registration needs a new one. Its expectation is
  // checked when the loop runs the confirmation.
  auto confirm = [] { return base::BindOnce([](bool attached) { EXPECT_TRUE(attached); }); };
  fake_.TriggerRefetchSignal();  // no listener: nothing posted
  base::RunLoop().RunUntilIdle();

  const auto listener_b = base::BindRepeating([&] { calls += "B"; });
  // A registers C when it is called; C is not called for the signal being delivered.
  const auto listener_c = base::BindRepeating([&] { calls += "C"; });
  const auto listener_a = base::BindRepeating([&] {
    calls += "A";
    // The string equals "A" only during the first delivery; at the second signal it is already
    // "ABBA", so C is registered just once.
    if (calls == "A") fake_.ListenForRefetchNeeded(listener_c, confirm());
  });
  fake_.ListenForRefetchNeeded(listener_a, confirm());
  fake_.ListenForRefetchNeeded(listener_b, confirm());
  // Registering the same listener twice keeps both registrations, hence two Bs for each signal.
  fake_.ListenForRefetchNeeded(listener_b, confirm());
  base::RunLoop().RunUntilIdle();
  EXPECT_EQ(calls, "");

  fake_.TriggerRefetchSignal();
  EXPECT_EQ(calls, "");
  base::RunLoop().RunUntilIdle();
  // C was registered while A ran, after the three calls of this signal had been posted. The next
  // signal adds "ABBC", which makes "ABBABBC".
  EXPECT_EQ(calls, "ABB");
  fake_.TriggerRefetchSignal();
  base::RunLoop().RunUntilIdle();
  EXPECT_EQ(calls, "ABBABBC");
}

TEST_F(FakePlatformFeaturesTest, ShutdownBusClosesTheConnection) {
  // Declared first, the daemon is destroyed last, after the bus and the fake that use it.
  platform_test::PrivateBus daemon;
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
  scoped_refptr<dbus::Bus> bus = platform_test::NewSystemBus();
  // Without a connection established here, the final check would hold even if ShutdownBus did
  // nothing.
  ASSERT_TRUE(bus->Connect());
  FakePlatformFeatures fake(bus);
  fake.ShutdownBus();
  EXPECT_FALSE(bus->IsConnected());
}

// Several threads query while one changes the answers; every answer is one the setter allowed,
// and every asynchronous answer arrives on the test's thread.
TEST_F(FakePlatformFeaturesTest, ThreadsQueryWhileOneSetsAnswers) {
  constexpr int kQueryThreads = 4;
  constexpr int kRounds = 400;
  const VariationsFeature feature{"F", FEATURE_DISABLED_BY_DEFAULT};
  std::atomic<int> bad_answers{0};
  std::atomic<bool> start{false};
  std::atomic<int> queriers_done{0};
  // The setter runs from the start until every querier has finished, so the two always overlap.
  std::thread setter([&] {
    while (!start) std::this_thread::yield();
    // Both conditions matter: the setter goes on while any querier is still busy, and completes at
    // least kRounds rounds if they finish early.
    for (int i = 0; queriers_done < kQueryThreads || i < kRounds; ++i) {
      fake_.SetEnabled("F", i % 2 == 0);
      fake_.SetParam("F", "round", "r");
      if (i % 3 == 0) fake_.ClearParams("F");
      if (i % 5 == 0) fake_.ClearEnabled("F");
    }
  });
  const std::thread::id main_thread = std::this_thread::get_id();
  std::atomic<int> answers_on_main{0};
  std::vector<std::thread> queriers;
  for (int t = 0; t < kQueryThreads; ++t) {
    queriers.emplace_back([&] {
      while (!start) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        fake_.IsEnabledBlockingWithTimeout(feature, 0);
        const auto entry = fake_.GetParamsAndEnabledBlocking({&feature}).at("F");
        // Empty parameters are fine in either state, since the setter may just have disabled the
        // feature or cleared them. Any parameters must come with enabled true and be exactly
        // round=r; parameters beside enabled false would mean that the two were read at different
        // moments.
        const bool allowed = entry.params.empty() || (entry.enabled && entry.params.size() == 1 &&
                                                      entry.params.at("round") == "r");
        if (!allowed) ++bad_answers;
        fake_.IsEnabled(feature, base::BindOnce([&](bool) {
                          if (std::this_thread::get_id() == main_thread) ++answers_on_main;
                        }));
      }
      ++queriers_done;
    });
  }
  // Releases all threads together, so that the first ones do not finish before the last are
  // created.
  start = true;
  setter.join();
  for (std::thread& thread : queriers) thread.join();
  EXPECT_EQ(bad_answers, 0);
  base::RunLoop().RunUntilIdle();
  // All 4 * 400 = 1600 answers were posted before the joins returned, so one drain delivers them.
  // An answer run on another thread is not counted and leaves the total short.
  EXPECT_EQ(answers_on_main, kQueryThreads * kRounds);
}

}  // namespace
}  // namespace feature
