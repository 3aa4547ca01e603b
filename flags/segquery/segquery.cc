// segquery: asks the device tiering library one question and prints the answer on standard output:
// the device's feature level, its scope level, or whether a named feature is supported (1 or 0).
#include <iostream>

#include "base/command_line.h"
#include "base/logging.h"
#include "tiering/feature_management.h"
#include "vantle/flag_helper.h"
#include "standard_streams/standard_streams.h"

int main(int argc, char* argv[]) {
  standard_streams::keep_standard_streams();
  DEFINE_string(feature_name, "", "return true when the feature is supported");
  DEFINE_bool(feature_level, false, "return the feature level for the device");
  DEFINE_bool(scope_level, false, "return the scope level for the device");
  vantle::FlagHelper::Init(argc, argv, "Query the tiering library");

  if (!base::CommandLine::ForCurrentProcess()->GetArgs().empty()) {
    LOG(ERROR) << "Unknown extra command line arguments; exiting";
    return 1;
  }

  tiering::FeatureManagement feature_management;
  if (FLAGS_feature_level) {
    std::cout << feature_management.GetFeatureLevel();
  } else if (FLAGS_scope_level) {
    std::cout << feature_management.GetScopeLevel();
  } else if (FLAGS_feature_name.empty()) {
    LOG(ERROR) << "Please specify an option to control execution mode.";
    return 1;
  } else {
    std::cout << (feature_management.IsFeatureEnabled(FLAGS_feature_name) ? 1 : 0);
  }
  std::cout << std::endl;
  // An answer that could not be written is no answer.
  if (!std::cout) {
    LOG(ERROR) << "Failed to write the answer";
    return 1;
  }
  return 0;
}
