// An in-memory feature-flag client for tests. A test sets the answers it wants and hands the object
// to the code under test in place of the real client:
//
//   base::SingleThreadTaskExecutor executor;  // asynchronous answers arrive on its runner
//   feature::FakePlatformFeatures fake(base::MakeRefCounted<dbus::Bus>(options));
//   fake.SetEnabled("MyFeature", true);
//   fake.SetParam("MyFeature", "key", "value");
//
// A feature without an explicit state answers with its default state. Parameters are reported only
// for a feature explicitly enabled with SetEnabled. Blocking queries answer at once; asynchronous
// answers, registration confirmations and refetch signals are posted to the bus's origin task
// runner and never run before the call returns. One lock guards the state, so any thread may query
// and configure.
#ifndef FLAGS_LIBMOCKFLAGS_FAKE_PLATFORM_FEATURES_H_
#define FLAGS_LIBMOCKFLAGS_FAKE_PLATFORM_FEATURES_H_

#include <map>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/lock.h"
#include "base/ref_counted.h"
#include "dbus/bus.h"
#include "flagclient/platform_features.h"

namespace feature {

class FakePlatformFeatures : public PlatformFeaturesInterface {
 public:
  // Keeps a reference to the bus; neither connects nor otherwise uses it here.
  explicit FakePlatformFeatures(scoped_refptr<dbus::Bus> bus) : bus_(bus) {}
  FakePlatformFeatures(const FakePlatformFeatures&) = delete;
  FakePlatformFeatures& operator=(const FakePlatformFeatures&) = delete;
  // Does not shut the bus down: call ShutdownBus first.
  ~FakePlatformFeatures() override;

  void IsEnabled(const VariationsFeature& feature, IsEnabledCallback callback) override;
  // The timeout is not used: the answer never waits.
  bool IsEnabledBlockingWithTimeout(const VariationsFeature& feature, int timeout_ms) override;
  void GetParamsAndEnabled(const std::vector<const VariationsFeature*>& features,
                           GetParamsCallback callback) override;
  // One entry per distinct name; a later feature of the same name replaces an earlier one.
  ParamsResult GetParamsAndEnabledBlocking(
      const std::vector<const VariationsFeature*>& features) override;
  // Always confirms the registration with true.
  void ListenForRefetchNeeded(base::RepeatingCallback<void()> listener,
                              base::OnceCallback<void(bool)> attached) override;

  void SetEnabled(const std::string& feature, bool enabled);
  // Back to the default state; nothing happens for a feature without an explicit state.
  void ClearEnabled(const std::string& feature);
  void SetParam(const std::string& feature, const std::string& key, const std::string& value);
  // Removes every parameter of the feature.
  void ClearParams(const std::string& feature);
  void ShutdownBus();
  // Posts every registered listener once.
  void TriggerRefetchSignal();

 private:
  scoped_refptr<dbus::Bus> bus_;
  base::Lock lock_;
  std::map<std::string, bool> enabled_;
  std::map<std::string, std::map<std::string, std::string>> params_;
  std::vector<base::RepeatingCallback<void()>> listeners_;
};

}  // namespace feature

#endif  // FLAGS_LIBMOCKFLAGS_FAKE_PLATFORM_FEATURES_H_
