// The command line of a program: switches ("--name" or "--name=value", also with one dash) and
// positional arguments. When parsing, a lone "--" ends the switches; everything after it is an
// argument. Arguments appended later go at the end unchanged, even when they look like switches.
#ifndef BASE_COMMAND_LINE_H_
#define BASE_COMMAND_LINE_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"

namespace base {

class CommandLine {
 public:
  using StringType = std::string;
  using StringVector = std::vector<std::string>;
  using SwitchMap = std::map<std::string, std::string, std::less<>>;

  explicit CommandLine(const FilePath& program);
  explicit CommandLine(const StringVector& argv);
  CommandLine(int argc, const char* const* argv);

  // Sets up the process's command line once; later calls change nothing and return false.
  static bool Init(int argc, const char* const* argv);
  // Forgets the process's command line (for tests).
  static void Reset();
  static bool InitializedForCurrentProcess();
  // The process's command line; Init must have been called.
  static CommandLine* ForCurrentProcess();

  FilePath GetProgram() const;
  void SetProgram(const FilePath& program);

  bool HasSwitch(std::string_view name) const;
  // The switch's value; empty when the switch is absent or has none.
  std::string GetSwitchValueASCII(std::string_view name) const;
  FilePath GetSwitchValuePath(std::string_view name) const;
  const SwitchMap& GetSwitches() const { return switches_; }
  // The positional arguments, in order.
  StringVector GetArgs() const;

  // The whole argument vector, program first.
  const StringVector& argv() const { return argv_; }
  // argv joined by single blanks, without quoting.
  std::string GetCommandLineString() const;
  std::string GetArgumentsString() const;

  // Switches go before the arguments; an argument is appended exactly as given.
  void AppendSwitch(std::string_view name);
  void AppendSwitchASCII(std::string_view name, std::string_view value);
  void AppendSwitchPath(std::string_view name, const FilePath& value);
  void AppendArg(std::string_view arg);
  void AppendArgPath(const FilePath& path) { AppendArg(path.value()); }

 private:
  void InitFromArgv(const StringVector& argv);

  StringVector argv_;
  SwitchMap switches_;
  static constexpr size_t kNoSeparator = static_cast<size_t>(-1);

  size_t begin_args_ = 1;  // index in argv_ of the first positional argument
  // Position, counted from begin_args_, of the parsed "--" that ended the switches.
  size_t separator_ = kNoSeparator;
};

}  // namespace base

#endif  // BASE_COMMAND_LINE_H_
