/*
 * Builds a command line whose inspection options sit under one required subcommand, and runs the
 * inspection from it. The option table and its conversion to FaiOptions are shared with prelvik,
 * so both programs take the same options. The entry prepares the process, parses, and then either
 * prints the parser's exit or hands the options to the run.
 */
#include "dorvenq/command_line.h"

#include "prelvik/command_line.h"
#include "utils/files.h"
#include "utils/process.h"
#include "standard_streams/standard_streams.h"

namespace inspection {

namespace {
constexpr const char* kFaiSubcommand = "fai";
}  // namespace

CommandSpec build_installer_command() {
  CommandSpec command;
  command.name = kInspectionCommandName;
  command.version = kInspectionVersion;
  command.about = "Tavrin Factory installer process";
  command.subcommands.push_back(build_fai_subcommand());
  // dorvenq_main dereferences the subcommand's options without a check, which holds only while
  // this is true.
  command.subcommand_required = true;
  return command;
}

CommandSpec build_fai_subcommand() {
  CommandSpec fai;
  fai.name = kFaiSubcommand;
  add_fai_options(fai);
  return fai;
}

std::optional<FaiOptions> installer_args_from_matches(const Matches& matches) {
  const Matches* fai = matches.subcommand_matches(kFaiSubcommand);
  if (fai == nullptr) return std::nullopt;
  return fai_options_from_matches(*fai);
}

int dorvenq_main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  restore_child_signal();
  auto parsed = parse_command_line(build_installer_command(), argc, argv);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) return print_command_line_exit(*exit);
  // The parse requires the subcommand, so the options are always there.
  return run_fai_and_report(*installer_args_from_matches(std::get<Matches>(parsed)));
}

}  // namespace inspection
