// The platform feature-flag client: feature::PlatformFeaturesInterface, which fakes implement too,
// and the process-wide real client feature::PlatformFeatures.
#ifndef FLAGCLIENT_PLATFORM_FEATURES_H_
#define FLAGCLIENT_PLATFORM_FEATURES_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/callback.h"
#include "base/ref_counted.h"
#include "dbus/bus.h"
#include "flagclient/feature_types.h"

namespace feature {

class PlatformFeaturesInterface {
 public:
  // One feature's answer to a parameter query.
  struct ParamsResultEntry {
    bool enabled = false;
    std::map<std::string, std::string> params;
  };
  // Feature name -> answer.
  using ParamsResult = std::map<std::string, ParamsResultEntry>;

  using IsEnabledCallback = base::OnceCallback<void(bool)>;
  using GetParamsCallback = base::OnceCallback<void(ParamsResult)>;

  // The virtual operations, in this order.
  virtual void IsEnabled(const VariationsFeature& feature, IsEnabledCallback callback) = 0;
  // timeout_ms -1 means the client's default time-out.
  virtual bool IsEnabledBlockingWithTimeout(const VariationsFeature& feature, int timeout_ms) = 0;
  virtual void GetParamsAndEnabled(const std::vector<const VariationsFeature*>& features,
                                   GetParamsCallback callback) = 0;
  virtual ParamsResult GetParamsAndEnabledBlocking(
      const std::vector<const VariationsFeature*>& features) = 0;
  // Registers a listener for the refetch-needed signal; `attached` reports whether it worked.
  virtual void ListenForRefetchNeeded(base::RepeatingCallback<void()> listener,
                                      base::OnceCallback<void(bool)> attached) = 0;
  virtual ~PlatformFeaturesInterface() = default;
};

// The real client. No feature daemon runs on this system, so it answers every feature with its
// default state and no parameters; asynchronous answers arrive on the bus's origin task runner.
class PlatformFeatures : public PlatformFeaturesInterface {
 public:
  // Connects the bus and makes the process-wide client; false when the bus cannot connect. A
  // second successful call keeps the first client.
  static bool Initialize(scoped_refptr<dbus::Bus> bus);
  // The process-wide client, or null before a successful Initialize.
  static PlatformFeaturesInterface* Get();

  void IsEnabled(const VariationsFeature& feature, IsEnabledCallback callback) override;
  bool IsEnabledBlockingWithTimeout(const VariationsFeature& feature, int timeout_ms) override;
  void GetParamsAndEnabled(const std::vector<const VariationsFeature*>& features,
                           GetParamsCallback callback) override;
  ParamsResult GetParamsAndEnabledBlocking(
      const std::vector<const VariationsFeature*>& features) override;
  void ListenForRefetchNeeded(base::RepeatingCallback<void()> listener,
                              base::OnceCallback<void(bool)> attached) override;
  ~PlatformFeatures() override;

 private:
  explicit PlatformFeatures(scoped_refptr<dbus::Bus> bus);

  scoped_refptr<dbus::Bus> bus_;
};

}  // namespace feature

#endif  // FLAGCLIENT_PLATFORM_FEATURES_H_
