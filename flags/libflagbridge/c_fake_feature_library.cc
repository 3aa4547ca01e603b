/*
 * Makes, steers and destroys fake feature-flag clients through plain C functions. A handle is the
 * fake's interface pointer under an opaque type; each control function turns it back into the fake
 * and copies its C strings into std::string before passing them on, so text arguments must not be
 * null.
 */
#include "c_fake_feature_library.h"

#include <string>

#include "base/logging.h"
#include "base/ref_counted.h"
#include "dbus/bus.h"
#include "fake_platform_features.h"

namespace {

// The fake behind a handle; any other handle fails the check.
feature::FakePlatformFeatures* AsFake(CFeatureLibrary handle) {
  auto* fake = dynamic_cast<feature::FakePlatformFeatures*>(
      reinterpret_cast<feature::PlatformFeaturesInterface*>(handle));
  CHECK(fake) << "Not a handle made by FakeCFeatureLibraryNew";
  return fake;
}

}  // namespace

extern "C" {

CFeatureLibrary FakeCFeatureLibraryNew(void) {
  dbus::Bus::Options options;
  options.bus_type = dbus::Bus::SYSTEM;
  // Held as the interface type first, because the handle is later reinterpreted as exactly that
  // pointer type.
  feature::PlatformFeaturesInterface* fake =
      new feature::FakePlatformFeatures(base::MakeRefCounted<dbus::Bus>(options));
  return reinterpret_cast<CFeatureLibrary>(fake);
}

void FakeCFeatureLibraryDelete(CFeatureLibrary handle) {
  feature::FakePlatformFeatures* fake = AsFake(handle);
  // The bus is reached through the fake, so it is shut down before the delete.
  fake->ShutdownBus();
  delete fake;
}

void FakeCFeatureLibrarySetEnabled(CFeatureLibrary handle, const char* feature, int enabled) {
  AsFake(handle)->SetEnabled(std::string(feature), enabled != 0);
}

void FakeCFeatureLibraryClearEnabled(CFeatureLibrary handle, const char* feature) {
  AsFake(handle)->ClearEnabled(std::string(feature));
}

void FakeCFeatureLibrarySetParam(CFeatureLibrary handle, const char* feature, const char* key,
                                 const char* value) {
  AsFake(handle)->SetParam(std::string(feature), std::string(key), std::string(value));
}

void FakeCFeatureLibraryClearParams(CFeatureLibrary handle, const char* feature) {
  AsFake(handle)->ClearParams(std::string(feature));
}

}  // extern "C"
