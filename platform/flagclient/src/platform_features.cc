/*
 * Answers feature queries from the default state in the caller's own record, without sending
 * anything over the bus. Initialize must succeed before Get returns a client. Blocking queries
 * answer directly, while asynchronous ones post their callback to the bus's origin task runner, so
 * the bus must have been created on a thread with a task executor.
 */
#include "flagclient/platform_features.h"

#include <mutex>
#include <utility>

#include "base/location.h"
#include "base/logging.h"
#include "base/task.h"

namespace feature {

namespace {

// Guards g_client, so two threads calling Initialize cannot both create a client.
std::mutex g_mutex;
PlatformFeatures* g_client = nullptr;  // lives until the process ends

bool DefaultState(const VariationsFeature& feature) {
  return feature.default_state == FEATURE_ENABLED_BY_DEFAULT;
}

}  // namespace

bool PlatformFeatures::Initialize(scoped_refptr<dbus::Bus> bus) {
  std::lock_guard<std::mutex> hold(g_mutex);
  // Tested before the bus, so a repeated call succeeds whatever bus it brings, and that bus is not
  // connected here.
  if (g_client) {
    LOG(WARNING) << "The feature client is already initialized";
    return true;
  }
  // g_client stays null on failure, so Initialize can be tried again.
  if (!bus || !bus->Connect()) return false;
  g_client = new PlatformFeatures(std::move(bus));
  return true;
}

PlatformFeaturesInterface* PlatformFeatures::Get() {
  std::lock_guard<std::mutex> hold(g_mutex);
  return g_client;
}

PlatformFeatures::PlatformFeatures(scoped_refptr<dbus::Bus> bus) : bus_(std::move(bus)) {}

PlatformFeatures::~PlatformFeatures() = default;

void PlatformFeatures::IsEnabled(const VariationsFeature& feature, IsEnabledCallback callback) {
  // The state is worked out now and bound as a plain bool, so the feature record need not live
  // until the callback runs.
  bus_->GetOriginTaskRunner()->PostTask(FROM_HERE,
                                        base::BindOnce(std::move(callback), DefaultState(feature)));
}

bool PlatformFeatures::IsEnabledBlockingWithTimeout(const VariationsFeature& feature,
                                                    int /*timeout_ms*/) {
  // Nothing is waited for, so the time-out has no effect.
  return DefaultState(feature);
}

void PlatformFeatures::GetParamsAndEnabled(const std::vector<const VariationsFeature*>& features,
                                           GetParamsCallback callback) {
  // The whole answer is built before posting; the feature pointers are read only during this call.
  bus_->GetOriginTaskRunner()->PostTask(
      FROM_HERE, base::BindOnce(std::move(callback), GetParamsAndEnabledBlocking(features)));
}

PlatformFeatures::ParamsResult PlatformFeatures::GetParamsAndEnabledBlocking(
    const std::vector<const VariationsFeature*>& features) {
  ParamsResult result;
  // Keyed by name: when two records share a name, the later one's default state wins. An empty
  // list gives an empty result.
  for (const VariationsFeature* feature : features)
    result[feature->name] = ParamsResultEntry{DefaultState(*feature), {}};
  return result;
}

void PlatformFeatures::ListenForRefetchNeeded(base::RepeatingCallback<void()> /*listener*/,
                                              base::OnceCallback<void(bool)> attached) {
  // Nothing ever asks for a refetch here; the registration itself succeeds.
  bus_->GetOriginTaskRunner()->PostTask(FROM_HERE, base::BindOnce(std::move(attached), true));
}

}  // namespace feature
