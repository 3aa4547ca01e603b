// The flag registry: DEFINE_bool, DEFINE_string and DEFINE_int32 declare FLAGS_<name>, and
// FlagHelper::Init parses "--name=value" (a boolean also as "--name" and "--noname").
//
// Flags may be defined at namespace scope or inside the function that calls Init. The help text
// ("--help") lists them in the order they were defined, with the source text of their defaults.
// An unknown flag or a bad value prints one "ERROR: ..." line on standard error and ends the process
// with status 1; "--help" prints the help on standard output and ends it with status 0. Positional
// arguments stay readable through base::CommandLine::ForCurrentProcess()->GetArgs().
#ifndef VANTLE_FLAG_HELPER_H_
#define VANTLE_FLAG_HELPER_H_

#include <cstdint>
#include <string>
#include <vector>

namespace vantle {

enum class FlagType { kBool, kString, kInt32 };

// Registers one flag for as long as it lives.
class FlagRegistration {
 public:
  FlagRegistration(FlagType type, void* variable, const char* name, const char* default_text,
                   const char* help);
  FlagRegistration(const FlagRegistration&) = delete;
  FlagRegistration& operator=(const FlagRegistration&) = delete;
  ~FlagRegistration();
};

class FlagHelper {
 public:
  enum class ParseResult { kOk, kHelp, kError };

  // Parses the command line (also set up as base::CommandLine's process command line); exits on
  // "--help" and on errors, as described above.
  static void Init(int argc, const char* const* argv, std::string help_usage);

  // The parsing step of Init without exiting: sets the flags from args (program name excluded);
  // on kError, *error holds the message without the "ERROR: " prefix.
  static ParseResult Parse(const std::vector<std::string>& args, std::string* error);
  static std::string HelpText(const std::string& help_usage);
};

}  // namespace vantle

#define VANTLE_DEFINE_FLAG(type, flag_type, name, default_value, help)                      \
  type FLAGS_##name = (default_value);                                                       \
  ::vantle::FlagRegistration vantle_flag_registration_##name(flag_type, &FLAGS_##name, #name, \
                                                             #default_value, help)

#define DEFINE_bool(name, default_value, help) \
  VANTLE_DEFINE_FLAG(bool, ::vantle::FlagType::kBool, name, default_value, help)
#define DEFINE_string(name, default_value, help) \
  VANTLE_DEFINE_FLAG(std::string, ::vantle::FlagType::kString, name, default_value, help)
#define DEFINE_int32(name, default_value, help) \
  VANTLE_DEFINE_FLAG(int32_t, ::vantle::FlagType::kInt32, name, default_value, help)

#endif  // VANTLE_FLAG_HELPER_H_
