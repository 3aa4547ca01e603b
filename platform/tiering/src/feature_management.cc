/*
 * Loads the device's tiering values once, in the constructor, and answers the getters from those
 * members, so later changes to the file go unnoticed by an existing object. An unreadable file
 * leaves the members at their defaults.
 */
#include "tiering/feature_management.h"

#include <cstdlib>

#include "base/files.h"
#include "base/strings.h"

namespace tiering {

namespace {

constexpr char kDefaultPath[] = "/usr/share/tiering/device.conf";
constexpr char kPathVariable[] = "PLATFORM_TIERING_FILE";

}  // namespace

FeatureManagement::FeatureManagement() {
  const char* hook = getenv(kPathVariable);
  std::string contents;
  if (!base::ReadFileToString(base::FilePath(hook && *hook ? hook : kDefaultPath), &contents))
    return;
  base::StringPairs pairs;
  base::SplitStringIntoKeyValuePairs(contents, '=', '\n', &pairs);
  for (const auto& [key, value] : pairs) {
    // Reached with a failed parse only, whatever StringToInt left behind is put back to 0. A
    // repeated level key overrides the earlier one, while repeated feature lists add up.
    if (key == "feature_level" && !base::StringToInt(value, &feature_level_)) {
      feature_level_ = 0;
    } else if (key == "scope_level" && !base::StringToInt(value, &scope_level_)) {
      scope_level_ = 0;
    } else if (key == "supported_features") {
      for (const std::string& name :
           base::SplitString(value, ",", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY))
        supported_features_.insert(name);
    }
  }
}

int FeatureManagement::GetFeatureLevel() { return feature_level_; }

int FeatureManagement::GetScopeLevel() { return scope_level_; }

bool FeatureManagement::IsFeatureEnabled(const std::string& name) {
  return supported_features_.count(name) != 0;
}

}  // namespace tiering
