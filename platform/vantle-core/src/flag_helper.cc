/*
 * Keeps a process-wide list of flags, each pointing at the variable it sets, and fills those
 * variables from command-line arguments. Registrations add and remove entries over their own
 * lifetime; Parse splits each argument and hands it to SetFlag, which finds the entry and casts
 * its untyped pointer according to the type. Init wraps Parse with output and process exit. The
 * list has no lock, and a flag must be registered before parsing to be recognised.
 */
#include "vantle/flag_helper.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "base/command_line.h"
#include "base/files.h"
#include "base/strings.h"

namespace vantle {

namespace {

// The variable must really have the type that the type field names, since SetFlag casts the
// pointer on that basis alone.
struct Flag {
  FlagType type;
  void* variable;
  std::string name;
  std::string default_text;
  std::string help;
  const FlagRegistration* registration;
};

// Flags in definition order. A plain function-local static, so that flags defined at namespace
// scope in any translation unit find it constructed.
std::vector<Flag>& Registry() {
  // Allocated and not deleted, so that registrations destroyed at process exit can still erase
  // themselves from it.
  static std::vector<Flag>* registry = new std::vector<Flag>();
  return *registry;
}

Flag* FindFlag(const std::string& name) {
  for (Flag& flag : Registry()) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

const char* TypeName(FlagType type) {
  switch (type) {
    case FlagType::kBool:
      return "bool";
    case FlagType::kString:
      return "string";
    case FlagType::kInt32:
      return "int32";
  }
  return "";
}

bool ParseBool(const std::string& text, bool* value) {
  const std::string lower = base::ToLowerASCII(text);
  if (lower == "true" || lower == "1") {
    *value = true;
  } else if (lower == "false" || lower == "0") {
    *value = false;
  } else {
    return false;
  }
  return true;
}

// Sets one flag from "name", "name=value" or "noname"; false with *error set on failure.
bool SetFlag(const std::string& name, bool has_value, const std::string& value,
             std::string* error) {
  Flag* flag = FindFlag(name);
  // The exact name was tried first, so a flag whose own name begins with "no" wins over the
  // negated form. With a boolean "color", "nocolor" sets it to false, while "nocolor=1" is an
  // error.
  if (!flag && base::StartsWith(name, "no")) {
    Flag* twin = FindFlag(name.substr(2));
    if (twin && twin->type == FlagType::kBool) {
      if (has_value) {
        *error = "boolean value specified for --" + name + " flag";
        return false;
      }
      *static_cast<bool*>(twin->variable) = false;
      return true;
    }
  }
  if (!flag) {
    *error = "unknown command line flag '" + name + "'";
    return false;
  }
  switch (flag->type) {
    case FlagType::kBool: {
      // A boolean given without a value means true.
      bool parsed = true;
      if (has_value && !ParseBool(value, &parsed)) {
        *error = "illegal value '" + value + "' specified for bool flag '" + name + "'";
        return false;
      }
      *static_cast<bool*>(flag->variable) = parsed;
      return true;
    }
    case FlagType::kString:
      if (!has_value) {
        *error = "flag '--" + name + "' is missing its argument";
        return false;
      }
      *static_cast<std::string*>(flag->variable) = value;
      return true;
    case FlagType::kInt32: {
      int parsed;
      if (!has_value) {
        *error = "flag '--" + name + "' is missing its argument";
        return false;
      }
      if (!base::StringToInt(value, &parsed)) {
        *error = "illegal value '" + value + "' specified for int32 flag '" + name + "'";
        return false;
      }
      *static_cast<int32_t*>(flag->variable) = parsed;
      return true;
    }
  }
  return false;
}

}  // namespace

FlagRegistration::FlagRegistration(FlagType type, void* variable, const char* name,
                                   const char* default_text, const char* help) {
  Registry().push_back(Flag{type, variable, name, default_text, help, this});
}

FlagRegistration::~FlagRegistration() {
  std::vector<Flag>& registry = Registry();
  // Matches by registration address, not by name, so another flag with the same name keeps its
  // entry.
  registry.erase(std::remove_if(registry.begin(), registry.end(),
                                [this](const Flag& flag) { return flag.registration == this; }),
                 registry.end());
}

FlagHelper::ParseResult FlagHelper::Parse(const std::vector<std::string>& args,
                                          std::string* error) {
  for (const std::string& arg : args) {
    if (arg == "--") break;
    // A lone "-" counts as positional too. Parsing goes on after positionals, so flags may follow
    // them.
    if (arg.size() < 2 || arg[0] != '-') continue;  // a positional argument
    std::string_view text = arg;
    text.remove_prefix(text[1] == '-' ? 2 : 1);
    // Only the first equals sign splits: "--path=a=b" gives the name "path" and the value "a=b".
    // "--path=" has a value, the empty one, and so differs from "--path".
    const size_t equals = text.find('=');
    const std::string name(text.substr(0, equals));
    const bool has_value = equals != std::string_view::npos;
    const std::string value = has_value ? std::string(text.substr(equals + 1)) : std::string();
    // A program that defines its own "help" flag gets that flag set instead.
    if (name == "help" && !FindFlag(name)) return ParseResult::kHelp;
    // Flags set by earlier arguments keep their new values when a later one fails.
    if (!SetFlag(name, has_value, value, error)) return ParseResult::kError;
  }
  return ParseResult::kOk;
}

std::string FlagHelper::HelpText(const std::string& help_usage) {
  std::string text = help_usage + "\n\n";
  for (const Flag& flag : Registry()) {
    text += "  --" + flag.name + "  (" + flag.help + ")  type: " + TypeName(flag.type) +
            "  default: " + flag.default_text + "\n";
  }
  return text;
}

void FlagHelper::Init(int argc, const char* const* argv, std::string help_usage) {
  base::CommandLine::Init(argc, argv);
  std::string error;
  // Skips the program name; with argc 0 the range is simply empty.
  switch (Parse(std::vector<std::string>(argv + std::min(argc, 1), argv + argc), &error)) {
    case ParseResult::kOk:
      return;
    case ParseResult::kHelp:
      // Pushes out buffered stdio text first, because the write below goes straight to the
      // descriptor and would overtake it.
      fflush(stdout);
      base::WriteFileDescriptor(STDOUT_FILENO, HelpText(help_usage));
      exit(0);
    case ParseResult::kError:
      fflush(stderr);
      base::WriteFileDescriptor(STDERR_FILENO, "ERROR: " + error + "\n");
      exit(1);
  }
}

}  // namespace vantle
