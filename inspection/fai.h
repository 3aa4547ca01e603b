// The inspection run shared by both programs: load the configuration, collect, print the document and
// copy it to the USB stick and to the output file.
#pragma once

#include <optional>
#include <string>

#include "utils/error.h"

namespace inspection {

// The parsed inspection options.
struct FaiOptions {
  std::optional<std::string> output_path;
  std::optional<std::string> config_path;
  bool dump_config = false;
  bool save_to_usb = false;
};

// Performs the inspection run. The document goes to standard output followed by a line feed, progress
// lines to standard error.
Result<void> run_fai(FaiOptions options);

// Runs the inspection and returns the exit status: 0 on success; on failure the error report goes to
// standard error and the status is 1.
int run_fai_and_report(FaiOptions options);

}  // namespace inspection
