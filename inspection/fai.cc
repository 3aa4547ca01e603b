/*
 * Carries one inspection from its options to an exit status. The collected document goes to
 * standard output first, then to the USB stick and the output file when asked for. The first
 * failure ends the run, so later destinations are not tried, and run_fai_and_report turns it into
 * a report and status 1.
 */
#include "fai.h"

#include <iostream>

#include "collect.h"
#include "config.h"
#include "save_to_usb.h"
#include "utils/files.h"

namespace inspection {

Result<void> run_fai(FaiOptions options) {
  // Takes precedence over the other options: nothing is collected or saved, even with save_to_usb
  // set.
  if (options.dump_config) return write_standard_output(std::string(DEFAULT_CONFIG) + '\n');
  auto config = load_config(options.config_path);
  if (!config) return std::move(config).error().context("Failed to load config.");
  auto result = collect_all(std::move(*config));
  if (!result) return std::move(result).error();
  // Through std::cout, after whatever a collector printed there. A document that cannot be printed
  // ends the run: nothing is copied or written.
  if (auto printed = write_standard_output(*result + '\n'); !printed) return printed;

  if (options.save_to_usb) {
    auto saved = save_result_to_usb(*result);
    if (!saved) return std::move(saved).error();
    std::cerr << "Succeed to save " << saved->file_name << " in " << saved->device << ".\n";
  }
  if (options.output_path) {
    std::cerr << "Writing result to " << *options.output_path << ".\n";
    if (auto written = write_file(*options.output_path, *result); !written)
      return std::move(written).error().context("Failed to write result to output file.");
  }
  return {};
}

int run_fai_and_report(FaiOptions options) {
  auto done = run_fai(std::move(options));
  if (done) return 0;
  std::cerr << done.error().report() << std::flush;
  return 1;
}

}  // namespace inspection
