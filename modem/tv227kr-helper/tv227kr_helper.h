// tv227kr-helper: firmware versions, fastboot flashing, the version check after an update and the
// OEM customisation of the TV227-KR LTE module.
#ifndef MODEM_TV227KR_HELPER_TV227KR_HELPER_H_
#define MODEM_TV227KR_HELPER_TV227KR_HELPER_H_

#include <string>

#include "base/files.h"
#include "common-helper/helper_command_line.h"
#include "common-helper/helper_platform.h"

namespace tv227kr {

inline constexpr char kProgramName[] = "tv227kr-helper";
inline constexpr char kDescription[] = "Harvix TV227-KR helper for wavelorn";

// The largest OEM customisation file read: a few dozen AT commands in practice, so 1 MiB leaves
// ample room while keeping a hostile file (or a device such as /dev/zero) from growing the helper
// without bound.
inline constexpr size_t kMaxOemFileSize = 1024 * 1024;

struct FirmwareInfo {
  std::string main;
  std::string ap = "A02";  // kept when the module does not say
  std::string oem;
};

class Tv227krHelper : public modem::ModemHelper {
 public:
  explicit Tv227krHelper(modem::HelperPlatform& platform);

  // modem::ModemHelper
  bool GetFirmwareInfoLines(modem::FirmwareInfoLines* lines) override;
  bool IsInFlashMode() override;
  int ClearAttachApn(const modem::HelperFlags& flags) override;
  int FlashFirmware(const modem::HelperFlags& flags) override;

  bool GetFirmwareInfo(FirmwareInfo* info);
  // Flashes the images of `type` ("main" or "ap") found in `directory`, switching the module to
  // its bootloader first when needed. The module stays in the bootloader.
  bool FlashWithFastboot(const std::string& type, const base::FilePath& directory);
  // Restarts the module from its bootloader and gives it 30 s to come up.
  bool RebootFromFastboot();
  // True when the restarted module reports `expected` as its main version.
  bool VerifyMainVersion(const std::string& expected);
  // Sends the AT command lines of the customisation file to the module.
  bool ApplyOemCustomization(const base::FilePath& path);

 private:
  bool SwitchToBootloader();
  // Reads the configuration element's version into `oem`, when the module gives it.
  void ReadOemVersion(const std::string& port, FirmwareInfo* info);

  modem::HelperPlatform& platform_;
};

}  // namespace tv227kr

#endif  // MODEM_TV227KR_HELPER_TV227KR_HELPER_H_
