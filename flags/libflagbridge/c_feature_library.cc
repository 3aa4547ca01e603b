/*
 * Carries C feature-flag calls to the C++ client behind an opaque handle. Initialization sets up
 * the process-wide client, and each query casts its handle back to the client interface, so real
 * and fake clients take the same path. Parameter queries turn the client's name-ordered map into a
 * caller-supplied array whose texts and parameter lists come from calloc. The caller must hand
 * that array to the release function, which the query also uses itself to undo a partly built
 * answer.
 */
#include "c_feature_library.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/ref_counted.h"
#include "dbus/bus.h"
#include "flagclient/platform_features.h"

namespace {

feature::PlatformFeaturesInterface* AsClient(CFeatureLibrary handle) {
  return reinterpret_cast<feature::PlatformFeaturesInterface*>(handle);
}

// A zero-filled allocation of the text's length + 1 holding a copy of it; null when the allocation
// failed.
char* CopyText(const std::string& text) {
  char* copy = static_cast<char*>(calloc(text.size() + 1, 1));
  if (copy) memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace

extern "C" {

bool CFeatureLibraryInitialize(void) {
  dbus::Bus::Options options;
  options.bus_type = dbus::Bus::SYSTEM;
  // The client keeps the only reference to the bus.
  return feature::PlatformFeatures::Initialize(base::MakeRefCounted<dbus::Bus>(options));
}

CFeatureLibrary CFeatureLibraryGet(void) {
  return reinterpret_cast<CFeatureLibrary>(feature::PlatformFeatures::Get());
}

bool CFeatureLibraryIsEnabledBlocking(CFeatureLibrary handle,
                                      const struct VariationsFeature* feature) {
  return AsClient(handle)->IsEnabledBlockingWithTimeout(*feature, -1);
}

bool CFeatureLibraryIsEnabledBlockingWithTimeout(CFeatureLibrary handle,
                                                 const struct VariationsFeature* feature,
                                                 int timeout_ms) {
  return AsClient(handle)->IsEnabledBlockingWithTimeout(*feature, timeout_ms);
}

int CFeatureLibraryGetParamsAndEnabledBlocking(CFeatureLibrary handle,
                                               const struct VariationsFeature* const* features,
                                               size_t num_features,
                                               struct CFeatureParamsEntry* entries) {
  const std::vector<const VariationsFeature*> wanted(features, features + num_features);
  const feature::PlatformFeaturesInterface::ParamsResult result =
      AsClient(handle)->GetParamsAndEnabledBlocking(wanted);
  // The result is keyed by name, so two features called "Same" give size 1 against num_features 2
  // and end the process before any entry is written.
  CHECK(result.size() == num_features);

  // Zeroed up front so that a failure at any point leaves the entries not yet reached all zero,
  // whatever the caller's memory held.
  for (size_t i = 0; i < num_features; ++i) entries[i] = CFeatureParamsEntry{};
  size_t i = 0;
  for (const auto& [name, answer] : result) {
    CFeatureParamsEntry& entry = entries[i];
    entry.name = CopyText(name);
    if (!entry.name) {
      // Entry i owns nothing yet, so only the i entries before it are released.
      CFeatureLibraryFreeEntries(entries, i);
      return -1;
    }
    entry.is_enabled = answer.enabled ? 1 : 0;
    entry.num_params = answer.params.size();
    // With glibc, calloc of zero elements gives a non-null block, so null means failure even for a
    // feature without parameters. The zero fill lets the release function walk all num_params
    // pairs when only some are filled.
    entry.params = static_cast<CFeatureParam*>(calloc(entry.num_params, sizeof(CFeatureParam)));
    if (!entry.params) {
      CFeatureLibraryFreeEntries(entries, i + 1);
      return -1;
    }
    size_t j = 0;
    for (const auto& [key, value] : answer.params) {
      CFeatureParam& param = entry.params[j++];
      param.key = CopyText(key);
      param.value = CopyText(value);
      if (!param.key || !param.value) {
        // i + 1 takes in the current entry, including whichever of key and value did get
        // allocated.
        CFeatureLibraryFreeEntries(entries, i + 1);
        return -1;
      }
    }
    ++i;
  }
  return 0;
}

void CFeatureLibraryFreeEntries(struct CFeatureParamsEntry* entries, size_t num_entries) {
  for (size_t i = 0; i < num_entries; ++i) {
    CFeatureParamsEntry& entry = entries[i];
    free(entry.name);
    entry.name = nullptr;
    if (entry.params) {
      for (size_t j = 0; j < entry.num_params; ++j) {
        free(entry.params[j].key);
        entry.params[j].key = nullptr;
        free(entry.params[j].value);
        entry.params[j].value = nullptr;
      }
      free(entry.params);
      entry.params = nullptr;
    }
  }
  for (size_t i = 0; i < num_entries; ++i) entries[i] = CFeatureParamsEntry{};
}

}  // extern "C"
