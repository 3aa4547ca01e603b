// qx480-helper: firmware versions, flash mode and flashing of the QX480 5G module.
#ifndef MODEM_QX480_HELPER_QX480_HELPER_H_
#define MODEM_QX480_HELPER_QX480_HELPER_H_

#include <string>

#include "base/files.h"
#include "common-helper/helper_command_line.h"
#include "common-helper/helper_platform.h"
#include "tavr_config/tavr_config.h"

namespace qx480 {

inline constexpr char kProgramName[] = "qx480-helper";
inline constexpr char kDescription[] = "Harvix QX480 helper for wavelorn";

struct FirmwareInfo {
  std::string main;
  std::string ap;
  std::string oem;
  std::string carrier_uuid;
  std::string carrier;
  std::string dev;
};

// Fills `info` from the lines of the version script's reply; true when all six fields were set.
bool ParseVersionReply(const std::string& reply, FirmwareInfo* info);

// The results of FlashFirmwareType.
enum FlashResult {
  kFlashFailed = 0,
  kFlashed = 1,
  kRecovered = 2,  // a full emergency download recovered the module; the other pairs are skipped
};

class Qx480Helper : public modem::ModemHelper {
 public:
  Qx480Helper(modem::HelperPlatform& platform, vantle::TavrConfigInterface& config);

  // modem::ModemHelper
  bool GetFirmwareInfoLines(modem::FirmwareInfoLines* lines) override;
  bool IsInFlashMode() override;
  int ClearAttachApn(const modem::HelperFlags& flags) override;
  int FlashFirmware(const modem::HelperFlags& flags) override;

  bool GetFirmwareInfo(FirmwareInfo* info);
  bool IsAtPortUsable(const std::string& port);
  FlashResult FlashFirmwareType(const std::string& type, const base::FilePath& path,
                                const std::string& gpio);
  bool FlashWithFastboot(const std::string& type, const base::FilePath& directory);
  bool RecoverFromNoPort(const std::string& gpio);
  bool FlashWithQdl(const base::FilePath& recovery_directory, const std::string& gpio);

 private:
  enum class Mode { kBootloader, kEmergencyDownload };

  // Switches the running module to the bootloader or to emergency download over AT.
  bool SwitchMode(Mode mode);
  // The directory of the emergency-download files next to a firmware directory.
  base::FilePath RecoveryDirectory(const base::FilePath& path);
  bool NeedsRecovery(const std::string& gpio);
  bool TakeFullUpdateMarker(const base::FilePath& marker);

  modem::HelperPlatform& platform_;
  vantle::TavrConfigInterface& config_;
};

}  // namespace qx480

#endif  // MODEM_QX480_HELPER_QX480_HELPER_H_
