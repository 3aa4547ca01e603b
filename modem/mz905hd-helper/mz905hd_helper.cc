/*
 * Reads firmware versions over the module's AT ports, flashes container files through one call of
 * an external download tool, and clears the attach APN for one carrier. A flash run goes in a
 * fixed order: power cycle, list check, power lock, download tool, then up to three tries of the
 * post-update AT commands. Version reading and APN clearing walk the ports until one gives a full
 * result. The platform reference is the only state the helper keeps, so ports are looked up again
 * for each operation.
 */
#include "mz905hd-helper/mz905hd_helper.h"

#include <re2/re2.h>

#include <optional>

#include "base/logging.h"
#include "base/strings.h"
#include "common-helper/carrier_table.h"
#include "common-helper/tty_utils.h"

namespace mz905hd {

namespace {

// USB identities of the module.
constexpr char kVendorId[] = "2cb7";
constexpr char kModelId[] = "0007";          // running, AT ports present
constexpr char kFlashVendorId[] = "8087";    // flash mode, served by the download tool
constexpr char kFlashModelId[] = "07f5";

// The carrier whose attach APN the module must not keep.
constexpr char kClearApnCarrierUuid[] = "7248391b-ad39-43fa-900c-1972e0060d53";

constexpr int kPostUpdateAttempts = 3;
constexpr base::TimeDelta kDeviceWaitTimeout = base::Seconds(30);

const modem::AtScript kVersionScript = {
    "ECHO", "ON", "", "AT+GTMCFWVER?", "+GTMCFWVER:", "AT+GTCFGELEMVER?", "+GTCFGELEMVER:",
    "AT+GTCUSTPACKVER?", "+GTCUSTPACKVER:", "AT", "OK", ""};
const modem::AtScript kPostUpdateScript = {
    "ECHO", "ON", "", "AT+GTSTAGE=0,1", "OK",
    "AT+XSYSTRACE=pndefault,\"proute=oct;bb_etm=-1\"", "OK", ""};
const modem::AtScript kClearAttachApnScript = {"ECHO", "ON", "",
                                               "AT+CGDCONT=0,\"IPV4V6\",\"\"", "OK", ""};

// The reply patterns, each matched against a whole line.
const RE2& MainPattern() {
  // Built on first use and never deleted, so no destructor runs at exit while the pattern might
  // still be needed.
  static const RE2* const pattern = new RE2(R"re(\+GTMCFWVER: "(.*)")re");
  return *pattern;
}
const RE2& OemPattern() {
  // Four digits, a dot and two digits: "1600.03" matches, while "160.03" does not and leaves the
  // whole reply incomplete.
  static const RE2* const pattern = new RE2(R"re(\+GTCFGELEMVER: "([0-9]{4}\.[0-9]{2})")re");
  return *pattern;
}
const RE2& CarrierPattern() {
  static const RE2* const pattern =
      new RE2(R"re(\+GTCUSTPACKVER: "([0-9]{3})\.([0-9]{3})")re");
  return *pattern;
}

// A version segment: decimal digits only, no sign.
bool ParseSegment(const std::string& text, unsigned* value) {
  // The digits are checked before the conversion, so "+3" is refused whatever the conversion
  // accepts. An empty segment passes this loop and is left to StringToUint.
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return base::StringToUint(text, value);
}

}  // namespace

bool ParseVersionReply(const std::string& reply, FirmwareInfo* info) {
  bool main = false;
  bool oem = false;
  bool carrier = false;
  // Echoed commands, "OK" and other lines that match no pattern are skipped; a repeated answer
  // overwrites the earlier one.
  for (const std::string& line : modem::SplitReplyLines(reply)) {
    std::string value;
    std::string pack;
    if (RE2::FullMatch(line, MainPattern(), &value)) {
      info->main = std::move(value);
      main = true;
    } else if (RE2::FullMatch(line, OemPattern(), &value)) {
      info->oem = std::move(value);
      oem = true;
    } else if (RE2::FullMatch(line, CarrierPattern(), &value, &pack)) {
      // For "235.012" the groups are "235", which is looked up, and "012"; the two are joined
      // again for the carrier field. An empty lookup result leaves both carrier fields as they
      // were, but the answer still counts as given.
      const std::string uuid = modem::CarrierIdToUuid(value);
      if (!uuid.empty()) {
        info->carrier_uuid = uuid;
        info->carrier = value + "." + pack;
      }
      carrier = true;
    }
  }
  // On false, `info` may already hold the answers that did match.
  return main && oem && carrier;
}

Mz905hdHelper::Mz905hdHelper(modem::HelperPlatform& platform) : platform_(platform) {}

bool Mz905hdHelper::GetFirmwareInfoLines(modem::FirmwareInfoLines* lines) {
  FirmwareInfo info;
  if (!GetFirmwareInfo(&info)) return false;
  *lines = {{"main", info.main},
            {"carrier_uuid", info.carrier_uuid},
            {"carrier", info.carrier},
            {"oem", info.oem}};
  return true;
}

bool Mz905hdHelper::IsInFlashMode() {
  return platform_.IsDevicePresent(modem::UdevMatch("usb", kFlashVendorId, kFlashModelId));
}

int Mz905hdHelper::ClearAttachApn(const modem::HelperFlags& flags) {
  if (ClearAttachApn(flags.clear_attach_apn)) return 0;
  LOG(ERROR) << "Clear attach APN failed";
  return 1;
}

int Mz905hdHelper::FlashFirmware(const modem::HelperFlags& flags) {
  // The power cycle also starts the module's download mode, which the tool waits for.
  if (!platform_.RebootModemSysfs(flags.power_enable_gpio)) return 1;

  // Picks the main entry out of the version list: "oem:9.9,main:81600.1.2.3.25.18" gives
  // "81600.1.2.3.25.18".
  const std::optional<std::string> main_version = modem::MainVersion(flags.fw_version);

  base::StringPairs pairs;
  if (!modem::SplitFirmwareList(flags.flash_fw, &pairs)) {
    LOG(ERROR) << "Invalid firmware format to flash: " << flags.flash_fw;
    return 1;
  }
  std::vector<std::string> containers;
  bool post_update = false;
  for (const auto& [type, path] : pairs) {
    if (type == "carrier" || type == "main" || type == "oem") {
      containers.push_back(path);
      // The post-update step needs both a main container and a main version; with one of them
      // missing, the run ends after the tool.
      if (type == "main" && main_version) post_update = true;
    } else {
      LOG(ERROR) << modem::UnknownFirmwareTypeMessage(type, path);
    }
  }
  if (containers.empty()) {
    LOG(ERROR) << "No valid firmware to flash in " << flags.flash_fw;
    return 1;
  }

  // Held to the end of the function, so the retries and their power cycles below are covered as
  // well as the tool.
  modem::ScopedPowerOverrideLock lock(platform_, kProgramName);
  if (!lock.taken()) return 1;
  // The tool's own status is the helper's: the daemon acts on it.
  const int status = RunDownloadTool(kDownloadTool, containers);
  if (status != 0) return status;
  if (!post_update) return 0;

  // Each failed try is followed by a power cycle, the last one included: three failures make four
  // reboots with the one at the start. A malformed version also uses up all three tries.
  for (int attempt = 0; attempt < kPostUpdateAttempts; ++attempt) {
    if (RunPostUpdateCommands(*main_version)) return 0;
    platform_.RebootModemSysfs(flags.power_enable_gpio);
  }
  return 1;
}

bool Mz905hdHelper::GetFirmwareInfo(FirmwareInfo* info) {
  for (const std::string& port : platform_.FindModemTtys(kVendorId, kModelId)) {
    std::string reply;
    if (!platform_.RunAtScript(port, kVersionScript, &reply)) {
      LOG(ERROR) << "Couldn't get version info from " << port;
      continue;
    }
    // An incomplete reply moves on to the next port, whose complete reply overwrites the main and
    // oem values left here.
    if (ParseVersionReply(reply, info)) return true;
  }
  return false;
}

int Mz905hdHelper::RunDownloadTool(const std::string& tool,
                                   const std::vector<std::string>& containers) {
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), containers.begin(), containers.end());
  return platform_.RunProgram(argv);
}

bool Mz905hdHelper::RunPostUpdateCommands(const std::string& version) {
  const std::vector<std::string> segments =
      base::SplitString(version, ".", base::TRIM_WHITESPACE, base::SPLIT_WANT_ALL);
  // Empty segments are kept by the split and count towards the six.
  if (segments.size() != 6) {
    LOG(ERROR) << "Malformed version string -- wrong number of segments";
    return false;
  }
  unsigned numbers[3];
  for (int i = 0; i < 3; ++i) {
    // Reads segments 3 to 5 only: "81600.1.2.3.25.18" gives 3, 25 and 18. The first three may hold
    // anything, such as "x".
    if (!ParseSegment(segments[3 + i], &numbers[i])) {
      LOG(ERROR) << "Malformed version string -- could not parse segments";
      return false;
    }
  }
  // Other versions return true with nothing sent, which keeps the caller from retrying.
  if (numbers[0] != 3 || numbers[1] != 25 || numbers[2] != 18) return true;

  LOG(INFO) << "Waiting for TTYs...";
  // The wait comes before the port lookup, because the ports are found only once the module has
  // enumerated again.
  if (!platform_.WaitForDevice(modem::UdevMatch("tty", kVendorId, kModelId),
                               kDeviceWaitTimeout)) {
    LOG(INFO) << "Modem TTYs never re-enumerated";
    return false;
  }
  LOG(INFO) << "Finding ready TTY...";
  const std::optional<std::string> port =
      modem::FindReadyTty(platform_, platform_.FindModemTtys(kVendorId, kModelId));
  if (!port) {
    LOG(INFO) << "Modem TTYs never became ready";
    return false;
  }
  LOG(INFO) << "Running post-update commands for version " << version;
  if (!platform_.RunAtScript(*port, kPostUpdateScript, nullptr)) {
    LOG(ERROR) << "Couldn't run post update commands";
    return false;
  }
  return true;
}

bool Mz905hdHelper::ClearAttachApn(const std::string& uuid) {
  // The comparison is exact: the same UUID in upper case counts as another carrier, and nothing is
  // sent.
  if (uuid != kClearApnCarrierUuid) return true;
  LOG(INFO) << "Need to clear attach APN";
  for (const std::string& port : platform_.FindModemTtys(kVendorId, kModelId)) {
    if (platform_.RunAtScript(port, kClearAttachApnScript, nullptr)) {
      LOG(INFO) << "Clear attach APN from " << port << " Success";
      return true;
    }
    LOG(ERROR) << "Couldn't clear attach APN from " << port;
  }
  return false;
}

}  // namespace mz905hd
