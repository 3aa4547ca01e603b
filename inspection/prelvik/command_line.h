// The command line of prelvik, the inspection-only program: the four inspection options at top level.
// Their table serves dorvenq's subcommand "fai" too.
#pragma once

#include "fai.h"
#include "utils/command_line.h"

namespace inspection {

inline constexpr const char* kInspectionCommandName = "dorvenq";
inline constexpr const char* kInspectionVersion = "0.1.0";

// Adds output-path (-o), config-path (-c), dump-config and save-to-usb.
void add_fai_options(CommandSpec& command);

// The command of prelvik: named "dorvenq", with the four options and no subcommand.
CommandSpec build_fai_command();

// The four options of a parse made with add_fai_options.
FaiOptions fai_options_from_matches(const Matches& matches);

// prelvik's process entry; returns the exit status.
int fai_main(int argc, char** argv);

}  // namespace inspection
