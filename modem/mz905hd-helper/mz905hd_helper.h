// mz905hd-helper: firmware versions, flashing through the USB download tool, the post-update step
// and the attach APN of the MZ905-HD LTE module.
#ifndef MODEM_MZ905HD_HELPER_MZ905HD_HELPER_H_
#define MODEM_MZ905HD_HELPER_MZ905HD_HELPER_H_

#include <string>
#include <vector>

#include "common-helper/helper_command_line.h"
#include "common-helper/helper_platform.h"

namespace mz905hd {

inline constexpr char kProgramName[] = "mz905hd-helper";
inline constexpr char kDescription[] = "Harvix MZ905-HD helper for wavelorn";
inline constexpr char kDownloadTool[] = "/opt/harvix/burnwick";

struct FirmwareInfo {
  std::string main;
  std::string oem;
  std::string carrier_uuid;
  std::string carrier;
};

// Fills `info` from the lines of the version script's reply; true when the main, configuration
// and carrier answers were all there.
bool ParseVersionReply(const std::string& reply, FirmwareInfo* info);

class Mz905hdHelper : public modem::ModemHelper {
 public:
  explicit Mz905hdHelper(modem::HelperPlatform& platform);

  // modem::ModemHelper
  bool GetFirmwareInfoLines(modem::FirmwareInfoLines* lines) override;
  bool IsInFlashMode() override;
  int ClearAttachApn(const modem::HelperFlags& flags) override;
  int FlashFirmware(const modem::HelperFlags& flags) override;

  bool GetFirmwareInfo(FirmwareInfo* info);
  // Runs the download tool on the containers; its exit status as the process runner gives it.
  int RunDownloadTool(const std::string& tool, const std::vector<std::string>& containers);
  // The AT commands that the main version `version` needs after its download; true when none
  // were due or the module accepted them.
  bool RunPostUpdateCommands(const std::string& version);
  // Clears the attach APN when the carrier `uuid` needs it; true when nothing was due or it was
  // cleared.
  bool ClearAttachApn(const std::string& uuid);

 private:
  modem::HelperPlatform& platform_;
};

}  // namespace mz905hd

#endif  // MODEM_MZ905HD_HELPER_MZ905HD_HELPER_H_
