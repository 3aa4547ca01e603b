/*
 * Defines the inspection options once and turns a parse of them into FaiOptions. add_fai_options
 * fills whichever command it is given, and fai_options_from_matches reads the same option names
 * back. The entry builds the command, parses, and then either prints the parser's exit or starts
 * the run and returns its status.
 */
#include "prelvik/command_line.h"

#include "utils/files.h"
#include "utils/process.h"
#include "standard_streams/standard_streams.h"

namespace inspection {

void add_fai_options(CommandSpec& command) {
  command.options.push_back({"output-path", 'o', "OUTPUT_PATH", "Output the collected data to the file path"});
  command.options.push_back({"config-path", 'c', "CONFIG_PATH", "Path of config file"});
  command.options.push_back({"dump-config", 0, "", "Dump the default configuration"});
  command.options.push_back({"save-to-usb", 0, "", "Safe the FAI data to stateful partition of factory shim"});
}

CommandSpec build_fai_command() {
  CommandSpec command;
  command.name = kInspectionCommandName;
  command.version = kInspectionVersion;
  command.about = "Tavrin Factory First Article Inspection Process";
  add_fai_options(command);
  return command;
}

// Needs the matches of the level the options were added to: dorvenq passes its subcommand's, not
// the outer ones. The names are plain strings, so one renamed in add_fai_options must be renamed
// here too.
FaiOptions fai_options_from_matches(const Matches& matches) {
  return FaiOptions{.output_path = matches.value_of("output-path"),
                    .config_path = matches.value_of("config-path"),
                    .dump_config = matches.is_present("dump-config"),
                    .save_to_usb = matches.is_present("save-to-usb")};
}

int fai_main(int argc, char** argv) {
  standard_streams::keep_standard_streams();
  restore_child_signal();
  auto parsed = parse_command_line(build_fai_command(), argc, argv);
  if (auto* exit = std::get_if<CommandLineExit>(&parsed)) return print_command_line_exit(*exit);
  return run_fai_and_report(fai_options_from_matches(std::get<Matches>(parsed)));
}

}  // namespace inspection
