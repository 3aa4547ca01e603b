/*
 * Answers feature-flag queries from two in-memory maps, one of explicit on/off states and one of
 * parameters, which the setters fill. Blocking queries answer directly and ignore time-outs;
 * callback queries work out the answer at once and post it to the bus's origin task runner.
 * Explicit states win over defaults, and parameters need an explicit true. One lock guards the
 * maps and the listener list.
 */
#include "fake_platform_features.h"

#include <utility>

#include "base/location.h"
#include "base/task.h"

namespace feature {

namespace {

// The explicit state when there is one, else the default state.
bool EnabledState(const std::map<std::string, bool>& enabled, const VariationsFeature& feature) {
  // The caller must hold lock_, since enabled is the fake's own map passed by reference.
  const auto it = enabled.find(feature.name);
  if (it != enabled.end()) return it->second;
  return feature.default_state == FEATURE_ENABLED_BY_DEFAULT;
}

}  // namespace

FakePlatformFeatures::~FakePlatformFeatures() = default;

void FakePlatformFeatures::IsEnabled(const VariationsFeature& feature, IsEnabledCallback callback) {
  base::AutoLock hold(lock_);
  (void)bus_->IsConnected();  // the bus object must still be alive when a query arrives
  // Fixed now, so a SetEnabled made before the callback runs does not alter what it receives.
  const bool enabled = EnabledState(enabled_, feature);
  bus_->GetOriginTaskRunner()->PostTask(FROM_HERE, base::BindOnce(std::move(callback), enabled));
}

bool FakePlatformFeatures::IsEnabledBlockingWithTimeout(const VariationsFeature& feature,
                                                        int /*timeout_ms*/) {
  base::AutoLock hold(lock_);
  return EnabledState(enabled_, feature);
}

void FakePlatformFeatures::GetParamsAndEnabled(
    const std::vector<const VariationsFeature*>& features, GetParamsCallback callback) {
  (void)bus_->IsConnected();  // the bus object must still be alive when a query arrives
  base::SingleThreadTaskRunner* runner = bus_->GetOriginTaskRunner();
  // This call takes lock_ itself, so the method must not already hold it: base::Lock is not
  // recursive.
  ParamsResult result = GetParamsAndEnabledBlocking(features);
  runner->PostTask(FROM_HERE, base::BindOnce(std::move(callback), std::move(result)));
}

FakePlatformFeatures::ParamsResult FakePlatformFeatures::GetParamsAndEnabledBlocking(
    const std::vector<const VariationsFeature*>& features) {
  base::AutoLock hold(lock_);
  ParamsResult result;
  for (const VariationsFeature* feature : features) {
    ParamsResultEntry entry;
    const auto state = enabled_.find(feature->name);
    if (state == enabled_.end()) {
      entry.enabled = feature->default_state == FEATURE_ENABLED_BY_DEFAULT;
    } else {
      entry.enabled = state->second;
      const auto params = params_.find(feature->name);
      if (entry.enabled && params != params_.end()) entry.params = params->second;
    }
    // A repeated name overwrites its earlier entry, so the result can be smaller than features.
    result[feature->name] = std::move(entry);
  }
  return result;
}

void FakePlatformFeatures::ListenForRefetchNeeded(base::RepeatingCallback<void()> listener,
                                                  base::OnceCallback<void(bool)> attached) {
  base::AutoLock hold(lock_);
  listeners_.push_back(std::move(listener));
  bus_->GetOriginTaskRunner()->PostTask(FROM_HERE, base::BindOnce(std::move(attached), true));
}

void FakePlatformFeatures::SetEnabled(const std::string& feature, bool enabled) {
  base::AutoLock hold(lock_);
  enabled_[feature] = enabled;
}

void FakePlatformFeatures::ClearEnabled(const std::string& feature) {
  base::AutoLock hold(lock_);
  // Parameters stay in params_ and show again once the feature is explicitly enabled.
  enabled_.erase(feature);
}

void FakePlatformFeatures::SetParam(const std::string& feature, const std::string& key,
                                    const std::string& value) {
  base::AutoLock hold(lock_);
  // operator[] creates the feature's map on first use; no explicit state is needed to store a
  // parameter.
  params_[feature][key] = value;
}

void FakePlatformFeatures::ClearParams(const std::string& feature) {
  base::AutoLock hold(lock_);
  params_.erase(feature);
}

void FakePlatformFeatures::ShutdownBus() { bus_->ShutdownAndBlock(); }

void FakePlatformFeatures::TriggerRefetchSignal() {
  std::vector<base::RepeatingCallback<void()>> listeners;
  {
    base::AutoLock hold(lock_);
    // Copied under the lock so that the posting below runs without holding it. The list itself is
    // kept, so each trigger calls the registered listeners again.
    listeners = listeners_;
  }
  // Listeners that register from now on are not called for this signal.
  for (const base::RepeatingCallback<void()>& listener : listeners)
    bus_->GetOriginTaskRunner()->PostTask(FROM_HERE, listener);
}

}  // namespace feature
