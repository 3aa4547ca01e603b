/*
 * Sorts an argument vector into a program name, switches and plain arguments, and joins them back
 * into text. argv_ holds the program, then the switches up to begin_args_, then the arguments,
 * while switches_ maps names to values for lookup; code that adds a switch must update both and
 * advance begin_args_. One instance can serve the whole process: Init() has to create it before
 * ForCurrentProcess() is called.
 */
#include "base/command_line.h"

#include "base/logging.h"
#include "base/strings.h"

namespace base {

namespace {

// Owned by this file: Init() allocates it and Reset() deletes it, after which pointers obtained
// from ForCurrentProcess() dangle.
CommandLine* g_current_process = nullptr;

// For "--name=value" or "-name": the name and value; false for an argument that is no switch.
bool ParseSwitch(std::string_view arg, std::string* name, std::string* value) {
  // A lone "-" is too short to be a switch and so counts as a plain argument.
  if (arg.size() < 2 || arg[0] != '-' || arg == "--") return false;
  arg.remove_prefix(arg[1] == '-' ? 2 : 1);
  // Only the first "=" separates: "--a=b=c" gives the name "a" and the value "b=c". With no "=",
  // the substr() length is npos and the name is all the remaining text.
  const size_t equals = arg.find('=');
  *name = std::string(arg.substr(0, equals));
  *value = equals == std::string_view::npos ? std::string() : std::string(arg.substr(equals + 1));
  // "--=x" has no name and is therefore treated as an argument.
  return !name->empty();
}

}  // namespace

CommandLine::CommandLine(const FilePath& program) { argv_.push_back(program.value()); }

CommandLine::CommandLine(const StringVector& argv) { InitFromArgv(argv); }

CommandLine::CommandLine(int argc, const char* const* argv) {
  InitFromArgv(StringVector(argv, argv + argc));
}

void CommandLine::InitFromArgv(const StringVector& argv) {
  argv_.clear();
  switches_.clear();
  // Entry 0 exists even for an empty vector, because GetProgram() and SetProgram() index it
  // unchecked.
  argv_.push_back(argv.empty() ? std::string() : argv[0]);
  begin_args_ = 1;
  separator_ = kNoSeparator;
  bool in_switches = true;
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (in_switches && arg == "--") {
      // Kept in argv_, so the command line runs as given, but no argument.
      in_switches = false;
      // Stored relative to begin_args_, so switches inserted later shift the arguments without
      // making it stale. For "prog x --a -- -b", argv_ is "prog --a x" at this point and
      // begin_args_ is 2, giving 3 - 2 = 1; GetArgs() then drops entry 1 of "x -- -b".
      separator_ = argv_.size() - begin_args_;
      argv_.push_back(arg);
      continue;
    }
    std::string name, value;
    if (in_switches && ParseSwitch(arg, &name, &value)) {
      switches_[name] = value;
      // Goes in ahead of the plain arguments, even if some came first on the command line. A
      // repeated switch stays in argv_ each time, while switches_ keeps the last value.
      argv_.insert(argv_.begin() + static_cast<long>(begin_args_++), arg);
    } else {
      AppendArg(arg);
    }
  }
}

bool CommandLine::Init(int argc, const char* const* argv) {
  // A second call leaves the existing instance untouched.
  if (g_current_process) return false;
  g_current_process = new CommandLine(argc, argv);
  return true;
}

void CommandLine::Reset() {
  delete g_current_process;
  g_current_process = nullptr;
}

bool CommandLine::InitializedForCurrentProcess() { return g_current_process != nullptr; }

CommandLine* CommandLine::ForCurrentProcess() {
  CHECK(g_current_process) << "CommandLine::Init was not called";
  return g_current_process;
}

FilePath CommandLine::GetProgram() const { return FilePath(argv_[0]); }

void CommandLine::SetProgram(const FilePath& program) { argv_[0] = program.value(); }

bool CommandLine::HasSwitch(std::string_view name) const {
  return switches_.find(name) != switches_.end();
}

// Empty both for an absent switch and for one without a value; HasSwitch() tells them apart.
std::string CommandLine::GetSwitchValueASCII(std::string_view name) const {
  const auto it = switches_.find(name);
  return it == switches_.end() ? std::string() : it->second;
}

FilePath CommandLine::GetSwitchValuePath(std::string_view name) const {
  return FilePath(GetSwitchValueASCII(name));
}

CommandLine::StringVector CommandLine::GetArgs() const {
  StringVector args(argv_.begin() + static_cast<long>(begin_args_), argv_.end());
  if (separator_ != kNoSeparator) args.erase(args.begin() + static_cast<long>(separator_));
  return args;
}

std::string CommandLine::GetCommandLineString() const { return JoinString(argv_, " "); }

std::string CommandLine::GetArgumentsString() const {
  return JoinString(StringVector(argv_.begin() + 1, argv_.end()), " ");
}

void CommandLine::AppendSwitch(std::string_view name) { AppendSwitchASCII(name, ""); }

void CommandLine::AppendSwitchASCII(std::string_view name, std::string_view value) {
  std::string arg = "--" + std::string(name);
  if (!value.empty()) arg += "=" + std::string(value);
  switches_[std::string(name)] = std::string(value);
  argv_.insert(argv_.begin() + static_cast<long>(begin_args_++), arg);
}

void CommandLine::AppendSwitchPath(std::string_view name, const FilePath& value) {
  AppendSwitchASCII(name, value.value());
}

void CommandLine::AppendArg(std::string_view arg) { argv_.emplace_back(arg); }

}  // namespace base
