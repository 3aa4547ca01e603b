// AT-command scripts run on a modem serial port through chat(8).
#ifndef MODEM_COMMON_HELPER_TTY_UTILS_H_
#define MODEM_COMMON_HELPER_TTY_UTILS_H_

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"

namespace modem {

// chat's script arguments: keywords ("ECHO", "ON"; "ABORT", a text), then alternating expect and
// send texts, where an empty text expects or sends nothing. Every script starts with "ECHO", "ON",
// so that chat copies what the modem says to its standard error: the reply.
using AtScript = std::vector<std::string>;

// The longest reply kept.
inline constexpr size_t kMaxAtReplySize = 1024;

// How a script run ended.
enum class AtScriptResult {
  kCompleted,
  kFailed,         // chat could not be started or did not complete the script
  kPortNotOpened,  // the port could not be opened (the module reset or left the bus)
};

// The error line for a port that cannot be opened.
inline constexpr char kPortNotOpenedMessage[] = "Could not open modem for AT commands";

// Runs the script on the port. The reply, when wanted, is the first kMaxAtReplySize bytes chat
// wrote on its standard error, up to the first zero byte. Nothing is logged, so that callers that
// ask again can log a missing port once.
AtScriptResult TryAtScript(const std::string& port, const AtScript& script, std::string* reply);
// True for a completed script; a port that could not be opened is logged at error level
// (kPortNotOpenedMessage).
bool AtScriptCompleted(AtScriptResult result);

// The first port that answers "AT" with "OK" within 8 rounds half a second apart, or none.
std::optional<std::string> FindReadyTty(const std::vector<std::string>& ports);

// The lines of a reply, white space trimmed, empty lines dropped.
std::vector<std::string> SplitReplyLines(const std::string& reply);

namespace internal {
// TryAtScript with the chat program given, and with its result taken by AtScriptCompleted.
bool RunAtScriptWith(const base::FilePath& chat, const std::string& port, const AtScript& script,
                     std::string* reply);
AtScriptResult TryAtScriptWith(const base::FilePath& chat, const std::string& port,
                               const AtScript& script, std::string* reply);
}  // namespace internal

}  // namespace modem

#endif  // MODEM_COMMON_HELPER_TTY_UTILS_H_
