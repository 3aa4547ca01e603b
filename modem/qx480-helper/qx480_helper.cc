/*
 * Reads six version fields over AT and flashes firmware in one of two ways: single partitions with
 * fastboot, or the whole module with qdl. Before each list entry it looks at which USB ids are
 * present; a module in emergency download mode, or brought there by repeated power cycles, is
 * recovered with qdl, and that ends the list. A running module is switched to the mode it needs by
 * an AT script, after the SIM step has succeeded. The power lock is held for the whole list, and
 * the platform and configuration references are the only state kept between calls.
 */
#include "qx480-helper/qx480_helper.h"

#include <fcntl.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/logging.h"
#include "base/strings.h"
#include "common-helper/carrier_table.h"
#include "common-helper/regular_file.h"
#include "common-helper/tty_utils.h"

namespace qx480 {

namespace {

// USB identities of the module.
constexpr char kVendorId[] = "2cb7";
constexpr char kNormalModelId[] = "01a2";      // running, AT ports present
constexpr char kBootloaderModelId[] = "d00d";  // fastboot
constexpr char kEdlVendorId[] = "05c6";        // emergency download
constexpr char kEdlModelId[] = "9008";

constexpr char kFastbootProgram[] = "/usr/bin/fastboot";
constexpr char kQdlProgram[] = "/usr/bin/qdl";

constexpr char kRecoveryDirectoryName[] = "download_agent";
constexpr char kFirehoseFile[] = "prog_nand_firehose_9x55.mbn";
constexpr char kRawProgramFile[] = "rawprogram_nand_p2K_b128K.xml";
constexpr char kPatchFile[] = "patch_p2K_b128K.xml";
constexpr char kFullUpdateMarker[] = "flag";

constexpr char kModemConfigPath[] = "/modem";
constexpr char kFirmwareVariantProperty[] = "firmware-variant";

constexpr int kFirmwareInfoAttempts = 10;
constexpr int kAtPortProbeAttempts = 3;
// The 15 cycles with 3 seconds each and the last wait of 30 seconds add up to at least 75 seconds
// before recovery gives up.
constexpr int kRecoveryPowerCycles = 15;
constexpr base::TimeDelta kFirmwareInfoRetryDelay = base::Seconds(1);
constexpr base::TimeDelta kAtPortRetryDelay = base::Seconds(3);
constexpr base::TimeDelta kPowerCycleSettleTime = base::Seconds(3);
constexpr base::TimeDelta kRecoveryLastWait = base::Seconds(30);
constexpr base::TimeDelta kDeviceWaitTimeout = base::Seconds(30);

const modem::AtScript kVersionScript = {
    "ECHO", "ON", "", "AT+CGMR?", "+CGMR:", "AT+GTSAPFWVER?", "+GTSAPFWVER:",
    "AT+GTCFGELEMVER?", "+GTCFGELEMVER:", "AT+GTCURCAR?", "+GTCURCAR:", "AT+GTCUSTPACKVER?",
    "+GTCUSTPACKVER:", "AT+GTDEVPACKVER?", "+GTDEVPACKVER:", "AT", "OK", ""};
// No "OK" is awaited after the command, unlike in the version script, because the command reboots
// the module.
const modem::AtScript kBootloaderSwitchScript = {"ECHO", "ON", "",
                                                 "at+syscmd=sys_reboot bootloader", ""};
const modem::AtScript kEdlSwitchScript = {"ECHO", "ON", "", "at+syscmd=sys_reboot edl", ""};

// Partitions flashed with fastboot, by firmware type, in flashing order.
struct Partition {
  const char* type;
  const char* name;
  const char* image;
};
// Rows of one type are flashed from top to bottom: "ap" takes five of them, the other types one
// each.
constexpr std::array<Partition, 9> kPartitions = {{
    {"main", "modem", "NON-HLOS.ubi"},
    {"oem", "oempack", "oempack.ubi"},
    {"carrier", "operatorpack", "operatorpack.ubi"},
    {"ap", "aboot", "appsboot.mbn"},
    {"ap", "boot", "sdxnightjar-boot.img"},
    {"ap", "system", "sdxnightjar-sysfs.ubi"},
    {"ap", "userdata", "sdxnightjar-usrfs.ubi"},
    {"ap", "sbl", "sbl1.mbn"},
    {"dev", "devicepack", "devicepack.ubi"},
}};

// Must stay in step with kPartitions: a type accepted here without a row there would flash nothing
// and still report success.
bool IsFlashableType(const std::string& type) {
  return type == "main" || type == "oem" || type == "carrier" || type == "dev" || type == "ap";
}

// The reply patterns of the version script, in the order they are tried on each line, with the
// field each fills. The carrier id is stored as its carrier's UUID.
struct ReplyPattern {
  const RE2* pattern;
  // A pointer to member, so one loop can fill any of the six fields.
  std::string FirmwareInfo::*field;
  bool carrier_id;
};

const std::vector<ReplyPattern>& ReplyPatterns() {
  // Built on first use and never deleted, so neither the list nor its patterns are destroyed at
  // exit.
  static const auto* const patterns = new std::vector<ReplyPattern>{
      {new RE2(R"re(\+CGMR: "(.*)")re"), &FirmwareInfo::main, false},
      {new RE2(R"re(\+GTSAPFWVER: "(.*)")re"), &FirmwareInfo::ap, false},
      {new RE2(R"re(\+GTCFGELEMVER: "(.*)")re"), &FirmwareInfo::oem, false},
      {new RE2(R"re(\+GTCURCAR: ([0-9]{1,3}))re"), &FirmwareInfo::carrier_uuid, true},
      {new RE2(R"re(\+GTCUSTPACKVER: "(.*)")re"), &FirmwareInfo::carrier, false},
      {new RE2(R"re(\+GTDEVPACKVER: "(.*)")re"), &FirmwareInfo::dev, false},
  };
  return *patterns;
}

}  // namespace

bool ParseVersionReply(const std::string& reply, FirmwareInfo* info) {
  const std::vector<ReplyPattern>& patterns = ReplyPatterns();
  // One flag for each pattern, by the same index, records which fields were filled.
  std::vector<bool> set(patterns.size(), false);
  for (const std::string& line : modem::SplitReplyLines(reply)) {
    for (size_t i = 0; i < patterns.size(); ++i) {
      std::string value;
      // A partial match is enough, so text around the answer does not matter. The first pattern
      // that matches settles the line.
      if (!RE2::PartialMatch(line, *patterns[i].pattern, &value)) continue;
      if (patterns[i].carrier_id) value = modem::CarrierIdToUuid(value);
      // An empty carrier lookup leaves its flag unset, so the reply as a whole counts as
      // incomplete; the other values may be empty.
      if (!patterns[i].carrier_id || !value.empty()) {
        info->*patterns[i].field = std::move(value);
        set[i] = true;
      }
      break;
    }
  }
  // True only when all six fields were filled; on false, `info` may be filled in part.
  return std::find(set.begin(), set.end(), false) == set.end();
}

Qx480Helper::Qx480Helper(modem::HelperPlatform& platform, vantle::TavrConfigInterface& config)
    : platform_(platform), config_(config) {}

bool Qx480Helper::GetFirmwareInfoLines(modem::FirmwareInfoLines* lines) {
  FirmwareInfo info;
  bool read = GetFirmwareInfo(&info);
  // Counting starts at 1 because the first read is done above: one read and nine repeats make ten,
  // with a second before each repeat.
  for (int attempt = 1; !read && attempt < kFirmwareInfoAttempts; ++attempt) {
    platform_.Sleep(kFirmwareInfoRetryDelay);
    read = GetFirmwareInfo(&info);
  }
  if (!read) {
    platform_.Sleep(kFirmwareInfoRetryDelay);
    LOG(ERROR) << "AT Port not usable";
    return false;
  }
  *lines = {{"main", info.main},
            {"oem", info.oem},
            {"carrier", info.carrier},
            {"carrier_uuid", info.carrier_uuid},
            {"ap", info.ap},
            {"dev", info.dev}};
  return true;
}

bool Qx480Helper::IsInFlashMode() {
  // Both modes count: the bootloader used by fastboot and the emergency download mode used by qdl.
  return platform_.IsDevicePresent(modem::UdevMatch("usb", kVendorId, kBootloaderModelId)) ||
         platform_.IsDevicePresent(modem::UdevMatch("usb", kEdlVendorId, kEdlModelId));
}

int Qx480Helper::ClearAttachApn(const modem::HelperFlags& flags) {
  // This module has no attach APN to clear: the flash branch with its empty list ends the run.
  return FlashFirmware(flags);
}

int Qx480Helper::FlashFirmware(const modem::HelperFlags& flags) {
  LOG(INFO) << "Firmware path is " << flags.flash_fw;
  LOG(INFO) << "Firmware version is " << flags.fw_version;
  // An empty list is a success and must be tested before the version, since ClearAttachApn relies
  // on this return.
  if (flags.flash_fw.empty()) return 0;
  // The version is required but not compared with anything; beyond this check it is only logged.
  if (flags.fw_version.empty()) return 1;
  base::StringPairs pairs;
  if (!modem::SplitFirmwareList(flags.flash_fw, &pairs)) return 1;

  modem::ScopedPowerOverrideLock lock(platform_, kProgramName);
  if (!lock.taken()) return 1;
  for (const auto& [type, path] : pairs) {
    // Unknown types are skipped, so a list made up of nothing else ends with status 0.
    if (!IsFlashableType(type)) {
      LOG(INFO) << modem::UnknownFirmwareTypeMessage(type, path);
      continue;
    }
    const FlashResult result =
        FlashFirmwareType(type, base::FilePath(path), flags.power_enable_gpio);
    // Recovery has written the module as a whole through qdl, so the remaining entries are left
    // out and the run succeeds.
    if (result == kRecovered) break;
    // The first failure ends the run; entries flashed before it stay on the module.
    if (result == kFlashFailed) {
      LOG(INFO) << "Flash " << type << " failed";
      return 1;
    }
  }
  return 0;
}

bool Qx480Helper::GetFirmwareInfo(FirmwareInfo* info) {
  for (const std::string& port : platform_.FindModemTtys(kVendorId, kNormalModelId)) {
    if (!IsAtPortUsable(port)) continue;
    std::string reply;
    if (!platform_.RunAtScript(port, kVersionScript, &reply)) {
      LOG(ERROR) << "Couldn't get modem firmware version info from " << port;
      continue;
    }
    if (ParseVersionReply(reply, info)) return true;
  }
  LOG(ERROR) << "Cannot get version from any TTY.";
  return false;
}

bool Qx480Helper::IsAtPortUsable(const std::string& port) {
  // Each failed probe is followed by a 3-second pause, the last one too, so a dead port costs at
  // least 9 seconds before the next is tried.
  for (int attempt = 0; attempt < kAtPortProbeAttempts; ++attempt) {
    if (platform_.RunAtScript(port, modem::ProbeScript(), nullptr)) return true;
    LOG(ERROR) << "Couldn't get TTY port from " << port;
    platform_.Sleep(kAtPortRetryDelay);
  }
  return false;
}

bool Qx480Helper::SwitchMode(Mode mode) {
  for (const std::string& port : platform_.FindModemTtys(kVendorId, kNormalModelId)) {
    if (!IsAtPortUsable(port)) continue;
    // A failure here ends the switch at once, without trying another port, so the module is not
    // rebooted when the SIM step has not succeeded.
    if (!modem::BackUpUnlockedSim(platform_, port)) return false;
    const modem::AtScript& script =
        mode == Mode::kBootloader ? kBootloaderSwitchScript : kEdlSwitchScript;
    // True says that the script ran on this port; the new mode itself is not checked here.
    if (platform_.RunAtScript(port, script, nullptr)) return true;
  }
  LOG(ERROR) << (mode == Mode::kBootloader ? "Switching to Bootloader mode failed."
                                           : "Switching to qdl mode failed.");
  return false;
}

base::FilePath Qx480Helper::RecoveryDirectory(const base::FilePath& path) {
  std::string variant;
  const bool has_variant =
      config_.GetString(kModemConfigPath, kFirmwareVariantProperty, &variant);
  if (has_variant) {
    LOG(INFO) << "Use modem firmware variant: " << variant;
  } else {
    LOG(INFO) << "No modem firmware variant is specified";
  }
  // The directory lies beside the firmware path: for "/fw/ap" and the variant "x" it is
  // "/fw/download_agent_x" if that exists, otherwise "/fw/download_agent".
  const base::FilePath parent = path.DirName();
  base::FilePath directory = parent.Append(kRecoveryDirectoryName);
  if (has_variant) {
    const base::FilePath variant_directory =
        parent.Append(std::string(kRecoveryDirectoryName) + "_" + variant);
    if (base::PathExists(variant_directory)) directory = variant_directory;
  }
  return directory;
}

// The order matters: a module that is running or in its bootloader is ruled out first, so the
// power cycles start only when none of the three known USB ids is present.
bool Qx480Helper::NeedsRecovery(const std::string& gpio) {
  if (platform_.IsDevicePresent(modem::UdevMatch("usb", kVendorId, kNormalModelId))) return false;
  if (platform_.IsDevicePresent(modem::UdevMatch("usb", kVendorId, kBootloaderModelId))) {
    return false;
  }
  if (platform_.IsDevicePresent(modem::UdevMatch("usb", kEdlVendorId, kEdlModelId))) return true;
  return RecoverFromNoPort(gpio);
}

// Returns true at most once for a marker, because success includes deleting it. A marker that
// cannot be deleted gives false, and the caller goes on with fastboot.
bool Qx480Helper::TakeFullUpdateMarker(const base::FilePath& marker) {
  if (!base::PathExists(marker)) return false;
  // Only a file that may be read and written is a marker; whatever else is in its place stays
  // there, unopened.
  if (!modem::OpenRegularFile(marker, O_RDWR, modem::Links::kFollow).is_valid()) return false;
  // Deleted before the update starts, so that a failed full update is not repeated next time.
  return base::DeleteFile(marker);
}

FlashResult Qx480Helper::FlashFirmwareType(const std::string& type, const base::FilePath& path,
                                           const std::string& gpio) {
  const base::FilePath recovery_directory = RecoveryDirectory(path);
  LOG(INFO) << "Recover xml path:" << recovery_directory.value();

  // Checked for each entry whatever its type, since a module that is not reachable cannot be
  // flashed by partition.
  if (NeedsRecovery(gpio)) {
    LOG(INFO) << "Begin to recover modem";
    if (FlashWithQdl(recovery_directory, gpio)) {
      LOG(INFO) << "Recover modem success";
      return kRecovered;
    }
    LOG(ERROR) << "Recover modem failed";
    return kFlashFailed;
  }

  if (type == "ap") {
    const base::FilePath marker = path.Append(kFullUpdateMarker);
    LOG(INFO) << marker.value();
    // The marker is used up before the mode switch, so a switch that fails has already spent it.
    if (TakeFullUpdateMarker(marker)) {
      if (!SwitchMode(Mode::kEmergencyDownload)) {
        LOG(INFO) << "Switch to Qdl Mode failed";
        return kFlashFailed;
      }
      if (FlashWithQdl(recovery_directory, gpio)) {
        LOG(INFO) << "Full update success";
        // Unlike a recovery, this lets the caller go on with the rest of the list.
        return kFlashed;
      }
      LOG(ERROR) << "Full update failed";
      return kFlashFailed;
    }
    LOG(INFO) << "jump qdl download";
  }
  return FlashWithFastboot(type, path) ? kFlashed : kFlashFailed;
}

bool Qx480Helper::FlashWithFastboot(const std::string& type, const base::FilePath& directory) {
  // An earlier entry leaves the module in its bootloader, where the switch over AT is not needed;
  // for "main,oem" only the first entry switches.
  if (!platform_.IsDevicePresent(modem::UdevMatch("usb", kVendorId, kBootloaderModelId)) &&
      !SwitchMode(Mode::kBootloader)) {
    return false;
  }
  for (const Partition& partition : kPartitions) {
    if (type != partition.type) continue;
    const base::FilePath image = directory.Append(partition.image);
    // A missing image is no failure: a directory with just two of the five "ap" images flashes
    // those two, and one with none still returns true.
    if (!base::PathIsReadable(image)) {
      LOG(INFO) << "Skipping '" << partition.name << "' file" << image.value()
                << "' not available.";
      continue;
    }
    // Stops at the first partition that fails, so later ones of the same type are not written.
    if (platform_.RunProgram({kFastbootProgram, "flash", partition.name, image.value()}) != 0) {
      LOG(ERROR) << "'fastboot flash' failed for partition" << partition.name;
      LOG(ERROR) << "Flashing partition '" << partition.name << "' from '" << partition.image
                 << "' failed.";
      return false;
    }
  }
  // The module stays in its bootloader.
  return true;
}

bool Qx480Helper::RecoverFromNoPort(const std::string& gpio) {
  LOG(INFO) << "Recover modem from no port";
  const modem::UdevMatch edl("usb", kEdlVendorId, kEdlModelId);
  for (int round = 1; round <= kRecoveryPowerCycles; ++round) {
    // The result is ignored on purpose of the loop: whether the emergency download device shows up
    // decides, and a failed power cycle just uses up a round.
    platform_.RebootModemSysfs(gpio);
    platform_.Sleep(kPowerCycleSettleTime);
    if (platform_.IsDevicePresent(edl)) {
      LOG(INFO) << "rebooted " << round << " times, modem in 9008";
      return true;
    }
    LOG(INFO) << "rebooted " << round << " times";
  }
  platform_.Sleep(kRecoveryLastWait);
  // One last look after the longer wait, for a module that is slow to appear. If it is still
  // absent, the caller carries on with its normal path.
  return platform_.IsDevicePresent(edl);
}

bool Qx480Helper::FlashWithQdl(const base::FilePath& recovery_directory, const std::string& gpio) {
  // Both recovery and full update start with this power cycle, after which the device has to
  // enumerate again.
  if (!platform_.RebootModemSysfs(gpio)) {
    LOG(ERROR) << "Reset modem failed";
    return false;
  }
  LOG(INFO) << "Waiting for TTYs...";
  // Waits for the tty entry and not the usb one that the mode checks use, so qdl starts only once
  // the port exists.
  if (!platform_.WaitForDevice(modem::UdevMatch("tty", kEdlVendorId, kEdlModelId),
                               kDeviceWaitTimeout)) {
    LOG(INFO) << "Modem TTYs never re-enumerated";
    return false;
  }
  LOG(INFO) << "Modem is ready ...";
  // For "/fw/download_agent" the include directory is its parent "/fw", while the programmer and
  // the two XML files come from the directory itself. Any exit status but 0 counts as failure.
  return platform_.RunProgram({kQdlProgram, "--storage", "nand", "--include",
                               recovery_directory.DirName().value(),
                               recovery_directory.Append(kFirehoseFile).value(),
                               recovery_directory.Append(kRawProgramFile).value(),
                               recovery_directory.Append(kPatchFile).value()}) == 0;
}

}  // namespace qx480
