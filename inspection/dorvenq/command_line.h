// The command line of dorvenq: the one subcommand "fai" with the four inspection options.
#pragma once

#include <optional>

#include "fai.h"
#include "utils/command_line.h"

namespace inspection {

// The command "dorvenq" with its version, about text and the subcommand "fai", which it requires.
CommandSpec build_installer_command();

// The subcommand "fai" with the four inspection options.
CommandSpec build_fai_subcommand();

// The options of the parsed subcommand "fai"; nothing when the parse holds no such subcommand.
std::optional<FaiOptions> installer_args_from_matches(const Matches& matches);

// dorvenq's process entry; returns the exit status.
int dorvenq_main(int argc, char** argv);

}  // namespace inspection
