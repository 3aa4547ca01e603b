/*
 * Turns argument words into either a Matches object or a CommandLineExit with a text and a status,
 * guided by a tree of CommandSpec. One CommandLineParser walks the words with a single cursor, and
 * a subcommand is parsed by a recursive call on the same object, which carries on where the outer
 * call stopped. Help texts, usage lines and error messages are built from the same spec that the
 * words are matched against. Parsing itself prints nothing; print_command_line_exit writes the
 * text to the stream its status calls for.
 */
#include "utils/command_line.h"

#include <algorithm>
#include <iostream>

#include "utils/files.h"
#include "utils/strings.h"

namespace inspection {

namespace {

constexpr const char* kHelpSubcommandAbout = "Print this message or the help of the given subcommand(s)";

// Shared by the parser and the help text, so the implicit flags are matched and listed like
// declared ones. They come last and lookups take the first match, so a declared option with the
// letter 'h' or 'V' wins that letter.
std::vector<OptionSpec> all_options(const CommandSpec& command) {
  std::vector<OptionSpec> options = command.options;
  options.push_back({"help", 'h', "", "Print help information"});
  if (!command.version.empty()) options.push_back({"version", 'V', "", "Print version information"});
  return options;
}

std::string option_label(const OptionSpec& option) {
  // Four spaces take the place of "-x, " so that the long names line up.
  std::string label = option.short_name != 0 ? std::string("-") + option.short_name + ", " : "    ";
  label += "--" + option.long_name;
  if (!option.value_name.empty()) label += " <" + option.value_name + ">";
  return label;
}

// The option as error messages name it.
std::string option_name(const OptionSpec& option) {
  std::string name = "--" + option.long_name;
  if (!option.value_name.empty()) name += " <" + option.value_name + ">";
  return name;
}

std::string usage(const CommandSpec& command, const std::string& path) {
  std::string text = path;
  // Looks at the declared options only: a command with nothing but the implicit flags shows no
  // "[OPTIONS]".
  if (!command.options.empty()) text += " [OPTIONS]";
  if (!command.subcommands.empty()) text += command.subcommand_required ? " <SUBCOMMAND>" : " [SUBCOMMAND]";
  return text;
}

// Rows of a label and a text, the texts aligned in one column.
void append_table(std::string& out, const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& row : rows) width = std::max(width, row.first.size());
  for (const auto& [label, text] : rows) {
    out += "  " + label;
    // Pads to the widest label plus two: with labels of 10 and 14 characters, the shorter one gets
    // 14 - 10 + 2 = 6 spaces. A row without text gets no trailing blanks.
    if (!text.empty()) out += std::string(width - label.size() + 2, ' ') + text;
    out += '\n';
  }
}

std::string help_text(const CommandSpec& command, const std::string& path) {
  std::string out = path;
  if (!command.version.empty()) out += " " + command.version;
  out += '\n';
  if (!command.about.empty()) out += command.about + '\n';
  out += "\nUsage: " + usage(command, path) + "\n\nOptions:\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (const OptionSpec& option : all_options(command)) rows.emplace_back(option_label(option), option.help);
  append_table(out, rows);
  if (!command.subcommands.empty()) {
    out += "\nSubcommands:\n";
    rows.clear();
    for (const CommandSpec& subcommand : command.subcommands) rows.emplace_back(subcommand.name, subcommand.about);
    // The parser handles "help" itself and the spec's subcommands need not list it, so its row is
    // added here.
    rows.emplace_back("help", kHelpSubcommandAbout);
    append_table(out, rows);
  }
  return out;
}

// The result points into the spec's own vector, so it is valid only while the spec lives
// unchanged.
const CommandSpec* find_subcommand(const CommandSpec& command, std::string_view name) {
  for (const CommandSpec& subcommand : command.subcommands)
    if (subcommand.name == name) return &subcommand;
  return nullptr;
}

// The length of the UTF-8 character that begins with `lead` (the text is known to be well-formed).
size_t utf8_length(char lead) {
  // Where char is signed, bytes from 0x80 up are negative and would all count as one-byte
  // characters without this cast. A lead byte of 0xC3 falls below 0xE0 and gives 2.
  const auto byte = static_cast<unsigned char>(lead);
  return byte < 0x80 ? 1 : byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : 4;
}

}  // namespace

// An option that was not given and a flag that was both yield nullopt; is_present tells them
// apart.
std::optional<std::string> Matches::value_of(std::string_view long_name) const {
  const auto found = given_.find(long_name);
  return found == given_.end() ? std::nullopt : found->second;
}

const Matches* Matches::subcommand_matches(std::string_view name) const {
  return subcommand_ && subcommand_name_ == name ? subcommand_.get() : nullptr;
}

// Parses the words of one command; a subcommand takes all the words after its name.
class CommandLineParser {
 public:
  explicit CommandLineParser(const std::vector<std::string>& args) : args_(args) {}

  std::variant<Matches, CommandLineExit> parse(const CommandSpec& command, const std::string& path) {
    const std::vector<OptionSpec> options = all_options(command);
    Matches matches;
    // Set by "--". Each later word then reaches the last branch and is rejected, as commands take
    // no positional words.
    bool words_only = false;
    while (next_ < args_.size()) {
      const std::string& arg = args_[next_++];
      // Comes first because utf8_length and the messages quoting the word need well-formed text.
      if (!is_valid_utf8(arg)) return error(command, path, "invalid UTF-8 was found in an argument");
      if (!words_only && arg == "--") {
        words_only = true;
      } else if (!words_only && arg.starts_with("--")) {
        const size_t equals = arg.find('=');
        // In "--size=5" the "=" is at index 6, so the name is the 6 - 2 = 4 characters after the
        // dashes. Only the first "=" splits the word.
        const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&](const OptionSpec& o) { return o.long_name == name; });
        if (option == options.end()) return error(command, path, "unexpected argument '--" + name + "' found");
        std::optional<std::string> value;
        // Nothing after the "=" gives an empty value, which is not the same as none: take then
        // does not read the next word.
        if (equals != std::string::npos) value = arg.substr(equals + 1);
        if (auto exit = take(command, path, *option, std::move(value), matches)) return std::move(*exit);
      } else if (!words_only && arg.size() > 1 && arg[0] == '-') {
        // Walks a cluster of letters. With a flag v and an option o that takes a value, "-vofile"
        // records v, then o with "file". If o ends the word, the value stays unset and take looks
        // at the next word.
        for (size_t i = 1; i < arg.size();) {
          // A character of several bytes matches no short name, but its length lets the error
          // message quote it whole.
          const size_t length = utf8_length(arg[i]);
          const auto option = std::find_if(options.begin(), options.end(), [&](const OptionSpec& o) {
            return length == 1 && o.short_name != 0 && o.short_name == arg[i];
          });
          if (option == options.end())
            return error(command, path, "unexpected argument '-" + arg.substr(i, length) + "' found");
          i += length;
          std::optional<std::string> value;
          if (!option->value_name.empty() && i < arg.size()) {
            // The rest of the word is the value, an "=" before it dropped.
            value = arg.substr(arg[i] == '=' ? i + 1 : i);
            i = arg.size();
          }
          if (auto exit = take(command, path, *option, std::move(value), matches)) return std::move(*exit);
        }
      } else if (!words_only && !command.subcommands.empty() && !matches.subcommand_) {
        // Tested before the lookup, so the built-in help wins over a declared subcommand of that
        // name.
        if (arg == "help") return help_subcommand(command, path);
        const CommandSpec* subcommand = find_subcommand(command, arg);
        if (subcommand == nullptr) return error(command, path, "unrecognized subcommand '" + arg + "'");
        // The nested call reads from next_ to the last word or returns an exit, so options after
        // the subcommand's name belong to the subcommand, and on success the loop here ends too.
        auto parsed = parse(*subcommand, path + " " + subcommand->name);
        if (auto* exit = std::get_if<CommandLineExit>(&parsed)) return std::move(*exit);
        matches.subcommand_name_ = subcommand->name;
        matches.subcommand_ = std::make_unique<Matches>(std::move(std::get<Matches>(parsed)));
      } else {
        return error(command, path, "unexpected argument '" + arg + "' found");
      }
    }
    // Status 2 is what sends this help text to standard error.
    if (command.subcommand_required && !matches.subcommand_) return CommandLineExit{help_text(command, path), 2};
    return matches;
  }

 private:
  static CommandLineExit error(const CommandSpec& command, const std::string& path, const std::string& message) {
    return {"error: " + message + "\n\nUsage: " + usage(command, path) + "\n\nFor more information try --help\n", 2};
  }

  // Records `option` (with a value given in its own word, if any); help and version end the parse.
  std::optional<CommandLineExit> take(const CommandSpec& command, const std::string& path, const OptionSpec& option,
                                      std::optional<std::string> value, Matches& matches) {
    // Comes before the help and version tests, so "--help=x" is an error.
    if (option.value_name.empty() && value)
      return error(command, path, "unexpected value '" + *value + "' for '--" + option.long_name + "' found");
    // Ends the parse at once: options recorded so far are discarded and later words are not
    // examined, so an unknown option after --help goes unreported.
    if (option.long_name == "help") return CommandLineExit{help_text(command, path), 0};
    if (option.long_name == "version" && !command.version.empty())
      return CommandLineExit{path + " " + command.version + "\n", 0};
    // Tested before a value is fetched, so a repeated option is reported as such even if its value
    // is missing too.
    if (matches.given_.contains(option.long_name))
      return error(command, path, "the argument '" + option_name(option) + "' cannot be used multiple times");
    // A word such as "-5" is therefore refused here but works as "--name=-5"; a lone "-" is
    // accepted as a value.
    if (!option.value_name.empty() && !value) {
      // The next word is the value unless it looks like an option itself.
      if (next_ == args_.size() || (args_[next_].starts_with("-") && args_[next_] != "-"))
        return error(command, path, "a value is required for '" + option_name(option) + "' but none was supplied");
      // This word bypasses the loop in parse, so its encoding is checked here.
      if (!is_valid_utf8(args_[next_])) return error(command, path, "invalid UTF-8 was found in an argument");
      value = args_[next_++];
    }
    // A flag is stored with nullopt; the key alone marks it as given.
    matches.given_.emplace(option.long_name, std::move(value));
    return std::nullopt;
  }

  // "help [SUBCOMMAND]...": the help text of the command or of the subcommand named.
  CommandLineExit help_subcommand(const CommandSpec& command, const std::string& path) {
    // Each further word goes one level down from target, so "help a b" describes b inside a.
    // Errors keep using the starting command and path.
    const CommandSpec* target = &command;
    std::string target_path = path;
    while (next_ < args_.size()) {
      const std::string& name = args_[next_++];
      if (!is_valid_utf8(name)) return error(command, path, "invalid UTF-8 was found in an argument");
      // As the last word, "help" asks about the help subcommand itself, which exists only where
      // there are subcommands. Elsewhere it is looked up like another name.
      if (name == "help" && !target->subcommands.empty() && next_ == args_.size()) {
        const std::string help_path = target_path + " help";
        return {help_path + "\n" + kHelpSubcommandAbout + "\n\nUsage: " + help_path + " [SUBCOMMAND]...\n", 0};
      }
      const CommandSpec* subcommand = find_subcommand(*target, name);
      if (subcommand == nullptr) return error(command, path, "unrecognized subcommand '" + name + "'");
      target = subcommand;
      target_path += " " + subcommand->name;
    }
    return {help_text(*target, target_path), 0};
  }

  // Held by reference, so the vector must outlive the parser.
  const std::vector<std::string>& args_;
  // The index of the next unread word, shared by nested parse calls, take and help_subcommand; it
  // only moves forward.
  size_t next_ = 0;
};

std::variant<Matches, CommandLineExit> parse_command_line(const CommandSpec& command,
                                                          const std::vector<std::string>& args) {
  return CommandLineParser(args).parse(command, command.name);
}

std::variant<Matches, CommandLineExit> parse_command_line(const CommandSpec& command, int argc, char** argv) {
  // The min keeps the start from passing the end when argc is 0.
  return parse_command_line(command, std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
}

int print_command_line_exit(const CommandLineExit& exit) {
  if (exit.status != 0) {
    std::cerr << exit.text << std::flush;
    return exit.status;
  }
  // Help or version that cannot be printed is a failure.
  if (auto printed = write_standard_output(exit.text); !printed) {
    std::cerr << printed.error().report() << std::flush;
    return 1;
  }
  return 0;
}

}  // namespace inspection
