// The command-line parser of the inspection programs: long options with two dashes (value as the next
// word or after "="), short letters with one (clustered, value as the rest of the word or the next
// word), each option at most once, subcommands, and generated help and version texts.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace inspection {

struct OptionSpec {
  std::string long_name;
  char short_name = 0;     // 0: none
  std::string value_name;  // empty: a flag without a value
  std::string help;
};

// A command: the help flag (-h, --help) is always there, the version flag (-V, --version) when a version
// is set, and a "help" subcommand when there are subcommands.
struct CommandSpec {
  std::string name;
  std::string version;
  std::string about;
  std::vector<OptionSpec> options;
  std::vector<CommandSpec> subcommands;
  // Without a subcommand, the help text is printed as an error.
  bool subcommand_required = false;
};

// What a parse found: the options given (by long name) and the subcommand with its own matches.
class Matches {
 public:
  bool is_present(std::string_view long_name) const { return given_.contains(long_name); }
  std::optional<std::string> value_of(std::string_view long_name) const;
  // The matches of the subcommand `name` when it was given, else null.
  const Matches* subcommand_matches(std::string_view name) const;

 private:
  friend class CommandLineParser;
  std::map<std::string, std::optional<std::string>, std::less<>> given_;
  std::string subcommand_name_;
  std::unique_ptr<Matches> subcommand_;
};

// A parse that ends the program: help or version text (status 0, standard output) or an error
// beginning "error: " (status 2, standard error).
struct CommandLineExit {
  std::string text;
  int status = 0;
};

// Parses `args` (without the program's own name).
std::variant<Matches, CommandLineExit> parse_command_line(const CommandSpec& command,
                                                          const std::vector<std::string>& args);

// Parses the process arguments after the program's own name.
std::variant<Matches, CommandLineExit> parse_command_line(const CommandSpec& command, int argc, char** argv);

// Prints the text on the exit's stream and returns its status; help or version text that cannot be
// written to standard output gives the error report on standard error and status 1.
int print_command_line_exit(const CommandLineExit& exit);

}  // namespace inspection
