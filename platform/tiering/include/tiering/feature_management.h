// Device tiering: the device's feature level and scope level, and whether a named feature is
// supported on it.
//
// This stand-in reads a small key=value file, "/usr/share/tiering/device.conf" or the file named by
// the environment variable PLATFORM_TIERING_FILE (a test hook):
//   feature_level=<integer>
//   scope_level=<integer>
//   supported_features=<name>,<name>,...
// A missing file, key or unreadable number reads as level 0 and no supported feature.
#ifndef TIERING_FEATURE_MANAGEMENT_H_
#define TIERING_FEATURE_MANAGEMENT_H_

#include <set>
#include <string>

namespace tiering {

class FeatureManagement {
 public:
  FeatureManagement();

  int GetFeatureLevel();
  int GetScopeLevel();
  bool IsFeatureEnabled(const std::string& name);

 private:
  int feature_level_ = 0;
  int scope_level_ = 0;
  std::set<std::string> supported_features_;
};

}  // namespace tiering

#endif  // TIERING_FEATURE_MANAGEMENT_H_
