#pragma once
// panelsmith: updates and queries the firmware of the I2C-HID touchscreen controllers: the command
// line, the start-up checks, the dispatch to one action, the driver rebind after an update, and the
// device report.

#include <cstdio>
#include <string>

#include "clock.h"
#include "i2c_dev_io.h"
#include "panel_context.h"

namespace panelsmith {

inline constexpr const char* kProgramName = "Kessle Update Utility";
inline constexpr const char* kVersion = "V0.9.14";

// What a run works through.
struct RunEnv {
  touch::I2cDevIo& io;
  touch::Clock& clock;
  std::string sysfs_root = "/";  // the programs pass "/"
  bool root = false;             // the real or the effective user is root
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// Parses the command line into `options`; the flags word, 0 for help, stray words or a refused value.
std::uint32_t parse_options(int argc, char** argv, PanelOptions* options, std::FILE* out);
// The device listing or the short values the options ask for. 1 on success.
int ksl_device_report(PanelContext& ctx, const PanelOptions& options);
// One run of the program; the exit status.
int run(int argc, char** argv, RunEnv& env);

}  // namespace panelsmith
