/*
 * Drives one USB LTE module through two interfaces: AT scripts on its serial ports while it runs,
 * and the fastboot program while it is in its bootloader. A flash run takes a power lock, writes
 * the images, reboots the module if it is in the bootloader, then checks the main version and
 * sends the customisation commands. That order matters because the last two steps need the serial
 * ports, which belong to the running module. No module state is cached: each step asks the
 * platform object again which USB identity or ports are present.
 */
#include "tv227kr-helper/tv227kr_helper.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <vector>

#include "base/logging.h"
#include "base/strings.h"
#include "common-helper/regular_file.h"
#include "common-helper/tty_utils.h"

namespace tv227kr {

namespace {

// USB identities of the module.
constexpr char kVendorId[] = "2cb7";
constexpr char kNormalModelId[] = "01a0";      // running, AT ports present
constexpr char kBootloaderModelId[] = "d00d";  // fastboot

constexpr char kFastbootProgram[] = "/usr/bin/fastboot";

// Each attempt may wait up to kDeviceWaitTimeout for the ports, so three attempts can spend 90 s
// on that wait alone.
constexpr int kVerifyAttempts = 3;
constexpr base::TimeDelta kOemQueryPeriod = base::Seconds(10);
// Between two configuration-element queries on a port that cannot be opened: the port may come
// back within the period, but a missing port fails at once and must not make the loop spin.
constexpr base::TimeDelta kMissingPortRetryDelay = base::Milliseconds(100);
// A fixed pause, spent in full after each successful reboot, whereas kDeviceWaitTimeout below is
// only an upper limit.
constexpr base::TimeDelta kRebootSettleTime = base::Seconds(30);
constexpr base::TimeDelta kDeviceWaitTimeout = base::Seconds(30);

// Chat scripts alternate a string to expect with a string to send. The closing AT and OK keep the
// script reading after "+GTSAPFWVER:" has been seen, so that the version behind that prefix also
// reaches the reply.
const modem::AtScript kVersionScript = {"ECHO", "ON", "", "AT+CGMR?", "+CGMR:",
                                        "At+GTSAPFWVER?", "+GTSAPFWVER:", "AT", "OK", ""};
const modem::AtScript kPackageVersionScript = {"ECHO", "ON", "", "AT+CGMR?", "+CGMR:",
                                               "AT+GTPKGVER?", "+GTPKGVER:", "AT", "OK", ""};
// ABORT ERROR ends the script as soon as the module refuses the query, which lets ReadOemVersion
// ask again at once instead of waiting for an OK that will not come.
const modem::AtScript kOemVersionScript = {"ECHO", "ON", "ABORT", "ERROR",
                                           "", "at+GTCFGELEMVER?", "OK", ""};
// Expects nothing and sends no command: it only shows whether the port can be used.
const modem::AtScript kOpenScript = {"ECHO", "ON", ""};
// The final empty string waits for no answer, as the module is restarting. Success therefore means
// that the command was sent, not that the bootloader is up.
const modem::AtScript kBootloaderSwitchScript = {"ECHO", "ON", "",
                                                 "at+syscmd=sys_reboot bootloader", ""};

// Waits for OK after the command, so the lines of a customisation file are acknowledged one by
// one. The line is a single script element, so spaces inside it do not split it.
modem::AtScript CustomizationScript(const std::string& line) {
  return {"ECHO", "ON", "", line, "OK", ""};
}

// Reads the customisation file into `content`, which the caller passes empty: a regular file
// (anything else is refused before it is opened, so that a FIFO, a device or a terminal can neither
// hold the run nor be reached) of at most kMaxOemFileSize bytes.
bool ReadOemFile(const base::FilePath& path, std::string* content) {
  base::ScopedFD fd = modem::OpenRegularFile(path, O_RDONLY, modem::Links::kFollow);
  if (!fd.is_valid()) return false;
  // One byte more than the limit is requested so that an oversized file shows itself: a count of
  // 1048577 is refused, while a file of exactly 1048576 bytes is accepted.
  content->resize(kMaxOemFileSize + 1);
  const int n = base::File(std::move(fd)).ReadAtCurrentPos(content->data(), static_cast<int>(content->size()));
  if (n < 0 || static_cast<size_t>(n) > kMaxOemFileSize) return false;
  // Drops the unused tail of the buffer, which would otherwise stay in the content as zero bytes.
  // An empty file gives an empty string and true; the caller rejects it for having no lines.
  content->resize(static_cast<size_t>(n));
  return true;
}

// Partitions flashed with fastboot, by firmware type, in flashing order.
struct Partition {
  const char* name;
  // File name inside the directory given for the firmware type.
  const char* image;
};
constexpr std::array<Partition, 9> kMainPartitions = {{
    {"mibib", "partition_complete_p4K_b256K.mbn"},
    {"sbl", "sbl1.mbn"},
    {"efs2", "cefs.mbn"},
    {"efs2bak", "efs2bak.bin"},
    {"oeminfo", "oeminfo.bin"},
    {"tz", "tzbsp_no_xpu.mbn"},
    {"rpm", "rpm.mbn"},
    {"modem", "NON-HLOS.ubi"},
    {"sec", "sec.dat"},
}};
constexpr std::array<Partition, 3> kApPartitions = {{
    {"aboot", "appsboot.mbn"},
    {"boot", "mdm9607-boot.img"},
    {"system", "mdm9607-sysfs.ubi"},
}};

// The reply patterns: the main version (which makes a reply valid), the two forms of the AP
// version, and the configuration element's version.
const RE2& MainPattern() {
  // Compiled once, on first use, and deliberately never deleted, so no destructor runs at exit
  // while the pattern might still be used. The other patterns follow the same scheme.
  static const RE2* const pattern = new RE2(R"re(\+CGMR: "(.*)")re");
  return *pattern;
}
const RE2& ApPattern() {
  static const RE2* const pattern = new RE2(R"re(\+GTSAPFWVER:(.*))re");
  return *pattern;
}
const RE2& PackagePattern() {
  // Captures what stands between the last underscore and the closing quote at the end of the line:
  // +GTPKGVER: "AA_BB_C05" gives C05.
  static const RE2* const pattern = new RE2(R"re(\+GTPKGVER:.*_([^_]+)"$)re");
  return *pattern;
}
const RE2& OemPattern() {
  // Accepts three digits, then a digit or an x, a dot and more digits: both 1000.07 and 100x.07
  // match.
  static const RE2* const pattern =
      new RE2(R"re(\+GTCFGELEMVER: ([0-9]{3}(?:[0-9]|x)\.[0-9]+))re");
  return *pattern;
}

}  // namespace

Tv227krHelper::Tv227krHelper(modem::HelperPlatform& platform) : platform_(platform) {}

bool Tv227krHelper::GetFirmwareInfoLines(modem::FirmwareInfoLines* lines) {
  FirmwareInfo info;
  if (!GetFirmwareInfo(&info)) return false;
  *lines = {{"main", info.main}, {"oem", info.oem}, {"ap", info.ap}};
  return true;
}

bool Tv227krHelper::IsInFlashMode() {
  return platform_.IsDevicePresent(modem::UdevMatch("usb", kVendorId, kBootloaderModelId));
}

int Tv227krHelper::ClearAttachApn(const modem::HelperFlags&) {
  // This module keeps no attach APN that needs clearing.
  return 0;
}

int Tv227krHelper::FlashFirmware(const modem::HelperFlags& flags) {
  // Without a main version in the flags, the main image is still flashed but the check after the
  // reboot is skipped.
  const std::optional<std::string> main_version = modem::MainVersion(flags.fw_version);

  base::StringPairs pairs;
  if (!modem::SplitFirmwareList(flags.flash_fw, &pairs)) {
    LOG(ERROR) << "Invalid firmware format to flash: " << flags.flash_fw;
    return 1;
  }

  // Lives until the function returns, so it spans flashing, reboot, verification and
  // customisation. If it cannot be taken, nothing has been sent to the module yet.
  modem::ScopedPowerOverrideLock lock(platform_, kProgramName);
  if (!lock.taken()) return 1;

  // The images first, with the module in its bootloader; the customisation needs it running.
  for (const auto& [type, path] : pairs) {
    if (type == "main" || type == "ap") {
      LOG(INFO) << "Flashing '" << type << "' firmware";
      if (!FlashWithFastboot(type, base::FilePath(path))) return 1;
    } else if (type != "oem") {
      // An unknown type is reported and passed over; it does not stop the other entries or change
      // the exit code.
      LOG(ERROR) << modem::UnknownFirmwareTypeMessage(type, path);
    }
  }

  // Asks the device rather than remembering whether something was flashed. A module already in its
  // bootloader is thus restarted even when the list holds only an "oem" entry, which needs the
  // serial ports.
  if (IsInFlashMode()) {
    LOG(INFO) << "Rebooting modem";
    if (!RebootFromFastboot()) return 1;
  }

  // Entries of type "ap" need no work here and only produce the log line.
  for (const auto& [type, path] : pairs) {
    LOG(INFO) << "Performing post-update for '" << type << "' firmware";
    if (type == "main" && main_version) {
      bool verified = false;
      for (int attempt = 0; attempt < kVerifyAttempts && !verified; ++attempt) {
        verified = VerifyMainVersion(*main_version);
      }
      if (!verified) return 1;
    } else if (type == "oem") {
      if (!ApplyOemCustomization(base::FilePath(path))) return 1;
    }
  }
  return 0;
}

bool Tv227krHelper::GetFirmwareInfo(FirmwareInfo* info) {
  // Tries the ports in turn until one reports a main version. Values read from an earlier port
  // stay in `info` unless a later one replaces them.
  for (const std::string& port : platform_.FindModemTtys(kVendorId, kNormalModelId)) {
    if (!platform_.RunAtScript(port, modem::ProbeScript(), nullptr)) {
      LOG(ERROR) << "Couldn't get TTY port from " << port;
      continue;
    }
    std::string reply;
    // The package query runs only when the first script fails, and the port is given up only when
    // both do.
    if (!platform_.RunAtScript(port, kVersionScript, &reply) &&
        !platform_.RunAtScript(port, kPackageVersionScript, &reply)) {
      LOG(ERROR) << "Couldn't get version info from " << port;
      continue;
    }
    bool valid = false;
    for (const std::string& line : modem::SplitReplyLines(reply)) {
      std::string value;
      if (RE2::PartialMatch(line, MainPattern(), &value)) {
        info->main = std::move(value);
        valid = true;
      } else if (RE2::PartialMatch(line, ApPattern(), &value) ||
                 RE2::PartialMatch(line, PackagePattern(), &value)) {
        info->ap = std::move(value);
      }
    }
    // The OEM version is optional: a failure here leaves the field as it was and does not affect
    // the result.
    ReadOemVersion(port, info);
    if (valid) return true;
  }
  LOG(ERROR) << "Cannot get version from any TTY.";
  return false;
}

void Tv227krHelper::ReadOemVersion(const std::string& port, FirmwareInfo* info) {
  // The module may refuse the query while it is still starting: ask again, without pause, for up
  // to 10 s. A port that cannot be opened is logged once and asked again after a short pause.
  const base::TimeTicks start = platform_.Now();
  std::string reply;
  bool port_missing_logged = false;
  modem::AtScriptResult result;
  for (;;) {
    result = platform_.TryAtScript(port, kOemVersionScript, &reply);
    const bool port_missing = result == modem::AtScriptResult::kPortNotOpened;
    if (port_missing && !port_missing_logged) {
      LOG(ERROR) << modem::kPortNotOpenedMessage;
      port_missing_logged = true;
    }
    // The time is checked after the query, so at least one is made, and one begun just before the
    // limit still runs to its end. With a missing port, the 100 ms pause allows about 100 queries
    // in the 10 s.
    if (result == modem::AtScriptResult::kCompleted ||
        platform_.Now() - start >= kOemQueryPeriod) {
      break;
    }
    if (port_missing) platform_.Sleep(kMissingPortRetryDelay);
  }
  if (result != modem::AtScriptResult::kCompleted) {
    LOG(ERROR) << "Couldn't get OEM info from " << port;
    return;
  }
  for (const std::string& line : modem::SplitReplyLines(reply)) {
    std::string value;
    // When several lines match, the last one wins.
    if (RE2::PartialMatch(line, OemPattern(), &value)) info->oem = std::move(value);
  }
}

bool Tv227krHelper::SwitchToBootloader() {
  for (const std::string& port : platform_.FindModemTtys(kVendorId, kNormalModelId)) {
    if (!platform_.RunAtScript(port, kOpenScript, nullptr)) {
      LOG(ERROR) << "Couldn't get TTY port from " << port;
      continue;
    }
    // A failure here ends the switch without trying further ports, leaving the module in normal
    // mode.
    if (!modem::BackUpUnlockedSim(platform_, port)) return false;
    if (platform_.RunAtScript(port, kBootloaderSwitchScript, nullptr)) return true;
  }
  LOG(ERROR) << "Switching to bootloader mode failed.";
  return false;
}

bool Tv227krHelper::FlashWithFastboot(const std::string& type, const base::FilePath& directory) {
  // When "main" and "ap" are flashed in one run, the second call finds the module already in its
  // bootloader and skips the switch.
  if (!IsInFlashMode() && !SwitchToBootloader()) return false;

  // The two tables are arrays of different sizes, hence different types; a vector lets one loop
  // serve both.
  std::vector<Partition> partitions;
  if (type == "ap") {
    partitions.assign(kApPartitions.begin(), kApPartitions.end());
  } else if (type == "main") {
    partitions.assign(kMainPartitions.begin(), kMainPartitions.end());
  } else {
    LOG(ERROR) << "Unknown firmware type";
    return false;
  }

  for (const Partition& partition : partitions) {
    const base::FilePath image = directory.Append(partition.image);
    LOG(INFO) << "Flashing '" << image.value() << "' as '" << partition.name << "'";
    // A package may hold only some of the images. True therefore means that no flash command
    // failed, not that every partition was written.
    if (!base::PathIsReadable(image)) {
      LOG(INFO) << "Skipping '" << partition.name << "': file '" << partition.image
                << "' not available.";
      continue;
    }
    // Stops at the first failure: earlier partitions are already written, later ones are
    // untouched, and no reboot is requested.
    if (platform_.RunProgram({kFastbootProgram, "flash", partition.name, image.value()}) != 0) {
      LOG(ERROR) << "'fastboot flash' failed for partition " << partition.name;
      LOG(ERROR) << "Flashing partition '" << partition.name << "' from '" << partition.image
                 << "' failed.";
      return false;
    }
  }
  return true;
}

bool Tv227krHelper::RebootFromFastboot() {
  if (platform_.RunProgram({kFastbootProgram, "reboot"}) != 0) {
    LOG(INFO) << "Reboot failed";
    return false;
  }
  // ApplyOemCustomization does not wait for the ports itself, so in a run without a version check
  // this pause is what gives them time to return.
  platform_.Sleep(kRebootSettleTime);
  return true;
}

// Passes three stages, each of which can fail while the module is still starting: the serial
// device exists, a port is ready, and the version can be read. FlashFirmware repeats the whole
// sequence for that reason.
bool Tv227krHelper::VerifyMainVersion(const std::string& expected) {
  VLOG(1) << "Waiting for modem TTYs to come back...";
  if (!platform_.WaitForDevice(modem::UdevMatch("tty", kVendorId, kNormalModelId),
                               kDeviceWaitTimeout)) {
    LOG(INFO) << "Modem TTYs never re-enumerated";
    return false;
  }
  if (!modem::FindReadyTty(platform_, platform_.FindModemTtys(kVendorId, kNormalModelId))) {
    LOG(ERROR) << "Modem TTYs never became ready";
    return false;
  }
  FirmwareInfo info;
  if (!GetFirmwareInfo(&info)) return false;
  // The comparison is exact, so a differing suffix or space counts as a wrong version.
  if (info.main != expected) {
    LOG(ERROR) << "Post-update verification failed, wrong version";
    return false;
  }
  return true;
}

bool Tv227krHelper::ApplyOemCustomization(const base::FilePath& path) {
  if (!base::PathIsReadable(path)) {
    LOG(INFO) << "Invalid OEM file path:" << path.value();
    return false;
  }
  std::string content;
  if (!ReadOemFile(path, &content)) {
    LOG(ERROR) << "Cannot read OEM customization file '" << path.value() << "'.";
    // A refused file may leave the buffer at its full size. Clearing it makes the line list below
    // empty, which turns the read failure into a false return.
    content.clear();
  }
  // Either character separates and empty pieces are dropped, so CRLF files work:
  // "AT+A\r\n\r\nAT+B" gives two lines. Spaces are kept.
  const std::vector<std::string> lines =
      base::SplitString(content, "\r\n", base::KEEP_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
  if (lines.empty()) {
    LOG(ERROR) << "Cannot read OEM config file " << path.value();
    return false;
  }

  for (const std::string& port : platform_.FindModemTtys(kVendorId, kNormalModelId)) {
    if (!platform_.RunAtScript(port, modem::ProbeScript(), nullptr)) {
      LOG(ERROR) << "Couldn't get TTY port from " << port;
      continue;
    }
    // Each command goes to chat as it stands: sending them is what the file is for.
    for (const std::string& line : lines) {
      // Other lines are skipped without an error. The test is strict: "at+x" and a line with a
      // leading space are skipped too.
      if (!base::StartsWith(line, "AT", base::CompareCase::SENSITIVE)) continue;
      // A zero byte would end the command where chat receives it: such a line is refused, not
      // cut short.
      if (line.find('\0') != std::string::npos ||
          !platform_.RunAtScript(port, CustomizationScript(line), nullptr)) {
        // Commands before the failing one have already been sent, and nothing here undoes them.
        LOG(ERROR) << "Couldn't set OEM configuration.";
        return false;
      }
    }
    // The first port that answers the probe receives the whole file; the others are not used.
    return true;
  }
  return false;
}

}  // namespace tv227kr
