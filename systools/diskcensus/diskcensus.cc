// Reports the erase and sanitize capabilities of the root disk as samples of a sparse metric.
#include <cstdint>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/logging.h"
#include "base/strings.h"
#include "sysdisk/sysdisk.h"
#include "telemetry/metrics_library.h"
#include "vantle/process.h"
#include "vantle/storage_utils.h"
#include "standard_streams/standard_streams.h"

namespace {

constexpr int kExitFailure = 255;
constexpr char kMetricName[] = "Platform.StorageCapabilities";
constexpr char kNvmeProgram[] = "/usr/sbin/nvme";
constexpr char kMmcPrefix[] = "mmcblk";

// The bytes the samples read, and the data sizes they need.
constexpr size_t kExtCsdSecFeatureSupport = 231;
constexpr size_t kExtCsdErasedMemCont = 181;
constexpr size_t kIdCtrlSanitizeCaps = 265;
constexpr size_t kIdNsFormatProtection = 33;

// The sample for a bit: base when set, base + 1 when clear.
int BitSample(uint8_t byte, int bit, int base) { return (byte >> bit) & 1 ? base : base + 1; }

// needed is the highest index that will be read, not a length, so the comparison is strict: index
// 231 takes at least 232 bytes.
bool LongEnough(const std::vector<uint8_t>& data, size_t needed, const char* source) {
  if (data.size() > needed) return true;
  LOG(ERROR) << source << " is too short: " << data.size() << " bytes";
  return false;
}

// "/dev/mmcblk10" gives "10"; empty when the name has no controller index.
std::string MmcIndex(const base::FilePath& device) {
  // Only digits may follow the prefix, so a partition such as mmcblk0p1 gives an empty index too.
  const std::string name = device.BaseName().value();
  if (!base::StartsWith(name, kMmcPrefix)) return std::string();
  // sizeof counts the closing NUL, hence the minus one: 7 - 1 skips the six letters of the prefix.
  const std::string index = name.substr(sizeof(kMmcPrefix) - 1);
  if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) {
    return std::string();
  }
  return index;
}

// Gives a leading 0 and then one sample for each bit looked at. An empty vector means failure,
// which main() turns into the exit status.
std::vector<int> EmmcSamples(const base::FilePath& device) {
  const std::string index = MmcIndex(device);
  if (index.empty()) {
    LOG(ERROR) << "Malformed sysdisk: " << device.value();
    return {};
  }
  // The index goes in twice: for /dev/mmcblk0 the path is
  // /sys/kernel/debug/mmc0/mmc0:0001/ext_csd.
  const base::FilePath ext_csd_path(base::StringPrintf(
      "/sys/kernel/debug/mmc%s/mmc%s:0001/ext_csd", index.c_str(), index.c_str()));
  std::string text;
  if (!base::ReadFileToString(ext_csd_path, &text)) {
    PLOG(ERROR) << "Can not read ext_csd";
    return {};
  }
  // The text is trimmed first because a trailing newline is no hex digit and would make the
  // conversion fail.
  const std::string_view hex = base::TrimWhitespaceASCII(text, base::TRIM_ALL);
  std::vector<uint8_t> ext_csd;
  if (!base::HexStringToBytes(hex, &ext_csd)) {
    LOG(ERROR) << "Can not convert hex string: " << hex;
    return {};
  }
  // Checking the higher of the two offsets covers the read at 181 as well.
  if (!LongEnough(ext_csd, kExtCsdSecFeatureSupport, "ext_csd")) return {};
  const uint8_t sec_feature = ext_csd[kExtCsdSecFeatureSupport];
  // With 0x11 in byte 231, bits 0 and 4 are set and bit 6 is clear, giving 1011, 1021 and 1032.
  return {0,
          BitSample(sec_feature, 0, 1011),
          BitSample(sec_feature, 4, 1021),
          BitSample(sec_feature, 6, 1031),
          BitSample(ext_csd[kExtCsdErasedMemCont], 0, 1041)};
}

// Runs nvme with the arguments; its standard output, or nothing when it did not exit with 0.
bool RunNvme(const std::string& command, const base::FilePath& device,
             std::vector<uint8_t>* data) {
  vantle::ProcessImpl process;
  process.AddArg(kNvmeProgram);
  process.AddArg(command);
  // Asks nvme for the raw bytes instead of readable text; the fixed offsets into the data depend
  // on it.
  process.AddArg("-b");
  process.AddArg(device.value());
  process.RedirectUsingMemory(STDOUT_FILENO);
  // Kept apart from standard output so that messages cannot mix with the binary data; it is used
  // only for the error log.
  process.RedirectUsingMemory(STDERR_FILENO);
  if (process.Run() != 0) {
    LOG(ERROR) << "Failed to run nvme cli: " << process.GetOutputString(STDERR_FILENO);
    return false;
  }
  const std::string output = process.GetOutputString(STDOUT_FILENO);
  // The output may contain NUL bytes, so it is copied by its full length and not as a C string.
  data->assign(output.begin(), output.end());
  return true;
}

std::vector<int> NvmeSamples(const base::FilePath& device) {
  std::vector<uint8_t> controller, name_space;
  // Both commands run before either result is tested, so that a failure of each one gets logged.
  const bool have_controller = RunNvme("id-ctrl", device, &controller);
  const bool have_namespace = RunNvme("id-ns", device, &name_space);
  if (!have_controller || !have_namespace) return {};
  if (!LongEnough(controller, kIdCtrlSanitizeCaps, "nvme id-ctrl data") ||
      !LongEnough(name_space, kIdNsFormatProtection, "nvme id-ns data")) {
    return {};
  }
  const uint8_t protection = name_space[kIdNsFormatProtection];
  int protection_sample;
  // The low three bits choose one sample of four and bit 3 gives its own. The numbers run against
  // the value: 0 gives 2033 and 2 gives 2031. For 0x09, bit 3 gives 2021 and the low bits, 1, give
  // 2032.
  switch (protection & 0x7) {
    case 0: protection_sample = 2033; break;
    case 1: protection_sample = 2032; break;
    case 2: protection_sample = 2031; break;
    default: protection_sample = 2034; break;
  }
  return {0, BitSample(controller[kIdCtrlSanitizeCaps], 0, 2011), BitSample(protection, 3, 2021),
          protection_sample};
}

}  // namespace

int main() {
  standard_streams::keep_standard_streams();
  char root_device[4096] = {};
  // An empty name counts as a failure even when the call returns 0.
  if (sysdisk(root_device, sizeof(root_device), true, true) != 0 || root_device[0] == '\0') {
    LOG(ERROR) << "Could not detect root device";
    return kExitFailure;
  }
  const base::FilePath device(root_device);

  std::vector<int> samples;
  vantle::StorageUtils storage;
  switch (storage.GetStorageType(base::FilePath("/"), device)) {
    case vantle::kEmmc:
      samples = EmmcSamples(device);
      break;
    case vantle::kNvme:
      samples = NvmeSamples(device);
      break;
    case vantle::kUfs:
      // No capability is read for this type; the single 0 is still sent and keeps the run from
      // counting as failed.
      samples = {0};
      break;
    default:
      LOG(INFO) << "No capabilities are collected for the device: " << device.value();
      break;
  }
  // Reached with no samples when reading the device failed or its type is not handled; both end
  // with the failure status and send nothing.
  if (samples.empty()) return kExitFailure;

  MetricsLibrary metrics;
  bool sent_all = true;
  for (const int sample : samples) {
    LOG(INFO) << "Sending capability to QSM: " << sample;
    // The send stands to the left of && so that it runs for every sample. The other way round, the
    // first failure would skip all later sends.
    sent_all = metrics.SendSparseToQSM(kMetricName, sample) && sent_all;
  }
  return sent_all ? 0 : kExitFailure;
}
