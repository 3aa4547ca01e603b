// The command line and the actions that the three modem helpers share: their flags, one action per
// run, the dispatch, what each action prints, and the firmware-type and version lists.
#ifndef MODEM_COMMON_HELPER_HELPER_COMMAND_LINE_H_
#define MODEM_COMMON_HELPER_HELPER_COMMAND_LINE_H_

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "common-helper/helper_platform.h"
#include "vantle/flag_helper.h"

namespace modem {

struct HelperFlags {
  bool prepare_to_flash = false;
  std::string flash_fw;
  bool get_fw_info = false;
  std::string netbrook_fw_revision;  // read by no code
  bool reboot = false;
  bool flash_mode_check = false;
  std::string clear_attach_apn;
  std::string power_enable_gpio;
  std::string fw_version;
};

// The order in which a helper registers its flags (and so lists them in its help).
enum class FlagOrder {
  kStandard,            // the order of HelperFlags
  kClearAttachApnLast,  // clear_attach_apn after fw_version
};

using FlagRegistrations = std::vector<std::unique_ptr<vantle::FlagRegistration>>;

// Registers the helpers' flags, bound to `flags`, for as long as the result lives. Booleans take
// the default text "false" and strings two double quotes; each boolean also has its hidden "no"
// twin.
FlagRegistrations RegisterHelperFlags(HelperFlags* flags, FlagOrder order);

// Registers the flags, parses the command line (the registry ends the process itself on "--help"
// and on flag errors) and sends the log to the system log, and to standard error when it is a
// terminal.
HelperFlags ParseHelperCommandLine(int argc, const char* const* argv,
                                   const std::string& description, FlagOrder order);

// The number of actions the flags ask for; exactly one is allowed.
int CountActions(const HelperFlags& flags);

// The flash_fw list: "type:path" pairs separated by ",", kept in order, repeats included. False
// when the list is malformed.
bool SplitFirmwareList(const std::string& text, base::StringPairs* pairs);

// The fw_version list ("type:version" pairs): the version of each type, the last pair of a type
// winning; empty when the list is malformed.
std::map<std::string, std::string> ParseVersionList(const std::string& text);

// The version of type "main" in the fw_version list, the only one the helpers act on; none when
// the list gives none or is malformed.
std::optional<std::string> MainVersion(const std::string& text);

// "Unknown firmware type '<type>' (for '<path>')".
std::string UnknownFirmwareTypeMessage(const std::string& type, const std::string& path);

// get_fw_info's output: field names and values, printed "name:value" one per line in this order.
using FirmwareInfoLines = std::vector<std::pair<std::string, std::string>>;

// What differs between the helpers.
class ModemHelper {
 public:
  virtual ~ModemHelper() = default;

  // Reads the firmware information; false when it could not be read.
  virtual bool GetFirmwareInfoLines(FirmwareInfoLines* lines) = 0;
  // True when the module shows its flash-mode identity.
  virtual bool IsInFlashMode() = 0;
  // The clear_attach_apn action; the exit status.
  virtual int ClearAttachApn(const HelperFlags& flags) = 0;
  // The flash_fw action; the exit status.
  virtual int FlashFirmware(const HelperFlags& flags) = 0;
};

// Checks that exactly one action is asked for, runs it and returns the exit status. get_fw_info
// and flash_mode_check print their answer on `out`; when it cannot be written (or flushed), the
// status is 1.
int RunHelperAction(const HelperFlags& flags, ModemHelper& helper, HelperPlatform& platform,
                    FILE* out);

// A helper's whole run on the real system.
int HelperMain(int argc, const char* const* argv, const std::string& description,
               FlagOrder order,
               const std::function<std::unique_ptr<ModemHelper>(HelperPlatform&)>& make_helper);

}  // namespace modem

#endif  // MODEM_COMMON_HELPER_HELPER_COMMAND_LINE_H_
