// What the C facades ask of the D-Bus connection and of the client, as a whole transcript: the
// test program defines the connection's constructor, connect, shutdown and destructor itself
// (reaching the real ones afterwards), so every bus the facades make, connect, shut and destroy is
// written down; a recording client written down every query with its time-out.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "c_fake_feature_library.h"
#include "c_feature_library.h"
#include "dbus/bus.h"
#include "flagclient/platform_features.h"
#include "private_bus.h"

namespace {

std::mutex g_mu;
std::vector<std::string> g_calls;

void Note(const std::string& call) {
  std::lock_guard lock(g_mu);
  g_calls.push_back(call);
}

std::vector<std::string> TakeCalls() {
  std::lock_guard lock(g_mu);
  return std::exchange(g_calls, {});
}

template <typename Fn>
Fn Real(const char* mangled) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, mangled));
}

}  // namespace

// The stand-ins, under the connection's own symbol names.
extern "C" {
void RecordedBusConstructor(dbus::Bus* bus, const dbus::Bus::Options* options) __asm__(
    "_ZN4dbus3BusC1ERKNS0_7OptionsE");
void RecordedBusDestructor(dbus::Bus* bus) __asm__("_ZN4dbus3BusD1Ev");
bool RecordedBusConnect(dbus::Bus* bus) __asm__("_ZN4dbus3Bus7ConnectEv");
void RecordedBusShutdown(dbus::Bus* bus) __asm__("_ZN4dbus3Bus16ShutdownAndBlockEv");

__attribute__((visibility("default"))) void RecordedBusConstructor(
    dbus::Bus* bus, const dbus::Bus::Options* options) {
  Note(options->bus_type == dbus::Bus::SYSTEM ? "bus made: system" : "bus made: session");
  Real<void (*)(dbus::Bus*, const dbus::Bus::Options*)>("_ZN4dbus3BusC1ERKNS0_7OptionsE")(bus,
                                                                                         options);
}

__attribute__((visibility("default"))) void RecordedBusDestructor(dbus::Bus* bus) {
  Note("bus destroyed");
  Real<void (*)(dbus::Bus*)>("_ZN4dbus3BusD1Ev")(bus);
}

__attribute__((visibility("default"))) bool RecordedBusConnect(dbus::Bus* bus) {
  const bool connected = Real<bool (*)(dbus::Bus*)>("_ZN4dbus3Bus7ConnectEv")(bus);
  Note(connected ? "bus connected" : "bus connect failed");
  return connected;
}

__attribute__((visibility("default"))) void RecordedBusShutdown(dbus::Bus* bus) {
  Note("bus shut down");
  Real<void (*)(dbus::Bus*)>("_ZN4dbus3Bus16ShutdownAndBlockEv")(bus);
}
}  // extern "C"

namespace {

using Calls = std::vector<std::string>;

// A client that writes down every query it gets and answers from fixed values.
class RecordingClient : public feature::PlatformFeaturesInterface {
 public:
  void IsEnabled(const VariationsFeature& feature, IsEnabledCallback) override {
    Note(std::string("IsEnabled ") + feature.name);
  }
  bool IsEnabledBlockingWithTimeout(const VariationsFeature& feature, int timeout_ms) override {
    Note(std::string("IsEnabledBlockingWithTimeout ") + feature.name + " " +
         std::to_string(timeout_ms));
    return std::string(feature.name) == "On";
  }
  void GetParamsAndEnabled(const std::vector<const VariationsFeature*>&,
                           GetParamsCallback) override {
    Note("GetParamsAndEnabled");
  }
  ParamsResult GetParamsAndEnabledBlocking(
      const std::vector<const VariationsFeature*>& features) override {
    std::string call = "GetParamsAndEnabledBlocking";
    ParamsResult result;
    for (const VariationsFeature* feature : features) {
      call += std::string(" ") + feature->name;
      result[feature->name] = {feature->default_state == FEATURE_ENABLED_BY_DEFAULT,
                               {{"k", feature->name}}};
    }
    Note(call);
    return result;
  }
  void ListenForRefetchNeeded(base::RepeatingCallback<void()>,
                              base::OnceCallback<void(bool)>) override {
    Note("ListenForRefetchNeeded");
  }
};

TEST(FlagBridgeTranscript, QueriesReachTheClientWithTheirTimeOutsAndFeatures) {
  RecordingClient client;
  const auto handle = reinterpret_cast<CFeatureLibrary>(
      static_cast<feature::PlatformFeaturesInterface*>(&client));
  const VariationsFeature on = {"On", FEATURE_DISABLED_BY_DEFAULT};
  const VariationsFeature off = {"Off", FEATURE_ENABLED_BY_DEFAULT};
  TakeCalls();
  EXPECT_TRUE(CFeatureLibraryIsEnabledBlocking(handle, &on));
  EXPECT_FALSE(CFeatureLibraryIsEnabledBlockingWithTimeout(handle, &off, 2500));
  EXPECT_TRUE(CFeatureLibraryIsEnabledBlockingWithTimeout(handle, &on, 0));
  const VariationsFeature* features[] = {&on, &off};
  CFeatureParamsEntry entries[2];
  ASSERT_EQ(CFeatureLibraryGetParamsAndEnabledBlocking(handle, features, 2, entries), 0);
  EXPECT_EQ(TakeCalls(), (Calls{"IsEnabledBlockingWithTimeout On -1",
                                "IsEnabledBlockingWithTimeout Off 2500",
                                "IsEnabledBlockingWithTimeout On 0",
                                "GetParamsAndEnabledBlocking On Off"}));
  // In the map's order: "Off" before "On".
  EXPECT_STREQ(entries[0].name, "Off");
  EXPECT_EQ(entries[0].is_enabled, 1);
  ASSERT_EQ(entries[0].num_params, 1u);
  EXPECT_STREQ(entries[0].params[0].key, "k");
  EXPECT_STREQ(entries[0].params[0].value, "Off");
  EXPECT_STREQ(entries[1].name, "On");
  EXPECT_EQ(entries[1].is_enabled, 0);
  CFeatureLibraryFreeEntries(entries, 2);
}

// Each fake has its own system bus, never connected; deleting the fake shuts that bus down and
// then destroys it.
TEST(FlagBridgeTranscript, FakesMakeShutAndDestroyTheirOwnBus) {
  TakeCalls();
  CFeatureLibrary first = FakeCFeatureLibraryNew();
  CFeatureLibrary second = FakeCFeatureLibraryNew();
  EXPECT_EQ(TakeCalls(), (Calls{"bus made: system", "bus made: system"}));
  const VariationsFeature feature = {"F", FEATURE_ENABLED_BY_DEFAULT};
  EXPECT_TRUE(CFeatureLibraryIsEnabledBlocking(first, &feature));
  EXPECT_EQ(TakeCalls(), Calls{});
  FakeCFeatureLibraryDelete(first);
  EXPECT_EQ(TakeCalls(), (Calls{"bus shut down", "bus destroyed"}));
  FakeCFeatureLibraryDelete(second);
  EXPECT_EQ(TakeCalls(), (Calls{"bus shut down", "bus destroyed"}));
}

// The real client gets one system bus, which it connects and keeps.
TEST(FlagBridgeTranscript, InitializeMakesAndConnectsOneSystemBus) {
  platform_test::PrivateBus daemon;
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
  TakeCalls();
  ASSERT_TRUE(CFeatureLibraryInitialize());
  EXPECT_EQ(TakeCalls(), (Calls{"bus made: system", "bus connected"}));
}

}  // namespace
