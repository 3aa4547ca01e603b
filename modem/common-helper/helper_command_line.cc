/*
 * Turns a command line into one modem action and an exit status. HelperMain parses the arguments
 * into a HelperFlags value, builds the helper on the real platform and hands both to
 * RunHelperAction, which refuses anything but a single action and then calls the helper or the
 * platform. One flag table drives the registration, which binds each flag to its field by pointer,
 * so the registrations must not outlive the fields.
 */
#include "common-helper/helper_command_line.h"

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "base/logging.h"
#include "vantle/log.h"

namespace modem {

namespace {

constexpr char kBoolDefault[] = "false";
constexpr char kStringDefault[] = "\"\"";

struct FlagDefinition {
  vantle::FlagType type;
  const char* name;
  const char* help;
  void* (*variable)(HelperFlags&);
};

// The field name doubles as the flag name, so renaming a field renames its option. The void
// pointer drops the field's type: kBool must go with a bool field and kString with a std::string.
#define HELPER_FLAG(type, name, help) \
  FlagDefinition { type, #name, help, [](HelperFlags& f) -> void* { return &f.name; } }

const std::vector<FlagDefinition>& FlagDefinitions() {
  using vantle::FlagType;
  // Built on first use and never destroyed, so the returned reference stays valid until the
  // process ends.
  static const auto* const definitions = new std::vector<FlagDefinition>{
      HELPER_FLAG(FlagType::kBool, prepare_to_flash, "Put the modem in flash mode"),
      HELPER_FLAG(FlagType::kString, flash_fw, "Flash file(s) containing firmware to the modem"),
      HELPER_FLAG(FlagType::kBool, get_fw_info, "Get custpack information"),
      HELPER_FLAG(FlagType::kString, netbrook_fw_revision,
                  "Current fw version reported by Netbrook. Not used by the helper"),
      HELPER_FLAG(FlagType::kBool, reboot, "Reboot the modem"),
      HELPER_FLAG(FlagType::kBool, flash_mode_check, "Check if the modem is in flash mode"),
      HELPER_FLAG(FlagType::kString, clear_attach_apn,
                  "Clear attach APN according to carrier uuid"),
      HELPER_FLAG(FlagType::kString, power_enable_gpio, "Modem power enable GPIO number"),
      HELPER_FLAG(FlagType::kString, fw_version, "Version number of the firmware to flash"),
  };
  return *definitions;
}

#undef HELPER_FLAG

// The answer of get_fw_info or flash_mode_check is given only once it left the process: a failed
// write or flush is a failure. Its line goes to standard error too, which the log reaches only on a
// terminal.
int AnswerStatus(FILE* out) {
  // The flush comes first because buffered text may fail only there; ferror also catches an
  // fprintf that failed earlier.
  if (fflush(out) == 0 && !ferror(out)) return 0;
  // InitLog may change errno, which PLOG reports, so the value is kept across the call.
  const int error = errno;
  vantle::InitLog(vantle::GetLogFlags() | vantle::kLogToStderr);
  errno = error;
  PLOG(ERROR) << "Failed to write the answer";
  return 1;
}

}  // namespace

FlagRegistrations RegisterHelperFlags(HelperFlags* flags, FlagOrder order) {
  std::vector<FlagDefinition> definitions = FlagDefinitions();
  if (order == FlagOrder::kClearAttachApnLast) {
    const auto it = std::find_if(definitions.begin(), definitions.end(), [](const auto& d) {
      return std::string_view(d.name) == "clear_attach_apn";
    });
    // Moves the found entry to the end and keeps the others in order: clear_attach_apn goes from
    // index 6 to 8, while power_enable_gpio and fw_version move down to 6 and 7. The name is in
    // the table, so it + 1 is valid.
    std::rotate(it, it + 1, definitions.end());
  }
  FlagRegistrations registrations;
  for (const FlagDefinition& definition : definitions) {
    registrations.push_back(std::make_unique<vantle::FlagRegistration>(
        definition.type, definition.variable(*flags), definition.name,
        definition.type == vantle::FlagType::kBool ? kBoolDefault : kStringDefault,
        definition.help));
  }
  return registrations;
}

HelperFlags ParseHelperCommandLine(int argc, const char* const* argv,
                                   const std::string& description, FlagOrder order) {
  HelperFlags flags;
  // Declared after flags, so it is destroyed first and no registration outlives the fields it
  // points to.
  const FlagRegistrations registrations = RegisterHelperFlags(&flags, order);
  vantle::FlagHelper::Init(argc, argv, description);
  vantle::InitLog(vantle::kLogToSyslog | vantle::kLogToStderrIfTty);
  return flags;
}

// Booleans add as 0 or 1 and a text counts when it is not empty: reboot with flash_fw "main:a.bin"
// gives 2. power_enable_gpio and fw_version only accompany an action, so they are left out.
int CountActions(const HelperFlags& flags) {
  return flags.prepare_to_flash + flags.get_fw_info + flags.reboot + flags.flash_mode_check +
         !flags.flash_fw.empty() + !flags.clear_attach_apn.empty();
}

bool SplitFirmwareList(const std::string& text, base::StringPairs* pairs) {
  return base::SplitStringIntoKeyValuePairs(text, ':', ',', pairs);
}

std::map<std::string, std::string> ParseVersionList(const std::string& text) {
  base::StringPairs pairs;
  if (!base::SplitStringIntoKeyValuePairs(text, ':', ',', &pairs)) return {};
  std::map<std::string, std::string> versions;
  // Assignment overwrites, so "main:1,main:2" leaves main with version 2.
  for (auto& [type, version] : pairs) versions[type] = std::move(version);
  return versions;
}

std::optional<std::string> MainVersion(const std::string& text) {
  const std::map<std::string, std::string> versions = ParseVersionList(text);
  const auto it = versions.find("main");
  if (it == versions.end()) return std::nullopt;
  return it->second;
}

std::string UnknownFirmwareTypeMessage(const std::string& type, const std::string& path) {
  return "Unknown firmware type '" + type + "' (for '" + path + "')";
}

int RunHelperAction(const HelperFlags& flags, ModemHelper& helper, HelperPlatform& platform,
                    FILE* out) {
  if (CountActions(flags) != 1) {
    LOG(ERROR) << "Must supply exactly one supported action";
    return 1;
  }
  if (flags.prepare_to_flash) {
    LOG(INFO) << "Deprecated, no longer necessary.";
    return 0;
  }
  if (flags.get_fw_info) {
    FirmwareInfoLines lines;
    // The lines are gathered before any is printed, so a failed read writes nothing to out.
    if (!helper.GetFirmwareInfoLines(&lines)) return 1;
    for (const auto& [name, value] : lines) fprintf(out, "%s:%s\n", name.c_str(), value.c_str());
    return AnswerStatus(out);
  }
  if (flags.flash_mode_check) {
    // Both answers give status 0 once written; only the text tells the mode.
    fprintf(out, "%s\n", helper.IsInFlashMode() ? "true" : "false");
    return AnswerStatus(out);
  }
  // Only one of the remaining actions can be set, so their order does not matter.
  if (flags.reboot) return platform.RebootModemSysfs(flags.power_enable_gpio) ? 0 : 1;
  if (!flags.clear_attach_apn.empty()) return helper.ClearAttachApn(flags);
  return helper.FlashFirmware(flags);
}

int HelperMain(int argc, const char* const* argv, const std::string& description,
               FlagOrder order,
               const std::function<std::unique_ptr<ModemHelper>(HelperPlatform&)>& make_helper) {
  const HelperFlags flags = ParseHelperCommandLine(argc, argv, description, order);
  // Declared before helper, which may keep a reference to it, so that it is destroyed after
  // helper.
  SystemHelperPlatform platform;
  const std::unique_ptr<ModemHelper> helper = make_helper(platform);
  const int status = RunHelperAction(flags, *helper, platform, stdout);
  fflush(stdout);
  return status;
}

}  // namespace modem
