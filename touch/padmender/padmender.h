#pragma once
// padmender: reads the firmware version of a touchpad controller or of a firmware image, and updates
// the controller's firmware, over a hidraw node (output report 6, feature reports 4 and 6).

#include <array>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "clock.h"
#include "hidraw_io.h"
#include "node_watch.h"

namespace padmender {

// Exit statuses (returned negative, as the process ends with them modulo 256).
inline constexpr int kOk = 0;
inline constexpr int kUpdateFailed = -1;
inline constexpr int kImageMissing = -2;
inline constexpr int kDeviceNotOpened = -19;
inline constexpr int kNoArguments = -22;
inline constexpr int kImageUnreadable = -23;
// A version (the answer of modes 1 and 2) that could not be written to standard output.
inline constexpr int kAnswerNotWritten = -5;

inline constexpr std::size_t kImageSize = 128 * 1024;
inline constexpr std::size_t kFailMessageSize = 128;
inline constexpr const char* kFailLogFile = "upgrade_fail_log.txt";
inline constexpr const char* kReadbackDumpFile = "vefify_fw.mng.bin";
inline constexpr const char* kDefaultNode = "/dev/hidraw0";

// Registers of the controller.
inline constexpr std::uint16_t kRegBootloaderVersion = 0x12;
inline constexpr std::uint16_t kRegMajorVersion = 0x121;
inline constexpr std::uint16_t kRegMinorVersion = 0x13;
inline constexpr std::uint16_t kRegChecksumStatus = 0x12C;
inline constexpr std::uint16_t kChecksumGood = 0x55AA;

struct VersionInfo {
  std::uint16_t bootloader = 0;  // register 0x12
  std::uint16_t major = 0;       // register 0x121
  std::uint16_t minor = 0;       // register 0x13
  std::uint16_t checksum = 0;    // register 0x12C
};

struct DeviceProfile {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::size_t page_size = 0;
  unsigned page_delay_ms = 0;
};

// A firmware image as read from the start of its file into a zero-filled 128 KiB buffer.
struct FirmwareImage {
  std::vector<std::uint8_t> data = std::vector<std::uint8_t>(kImageSize);
  std::size_t file_size = 0;  // bytes read from the file

  std::uint16_t le16(std::size_t offset) const;
  std::uint32_t le32(std::size_t offset) const;
  std::uint32_t be24(std::size_t offset) const;
};

using SectionSizes = std::array<std::uint32_t, 4>;

// The four 24-bit big-endian section sizes of the image header.
SectionSizes parse_section_sizes(const FirmwareImage& image);
// Offset of the minor version word (offset 0x26 of section 4).
std::size_t minor_version_offset(const SectionSizes& sizes);
// Whether the sections, the minor version word and the whole pages sent of both regions lie inside
// the image read and the 128 KiB buffers.
bool image_layout_fits(const FirmwareImage& image, const SectionSizes& sizes, std::size_t page_size);

// One write of a register sequence and the wait after it.
struct RegisterStep {
  enum Wait { kBusyWait, kSleep };
  std::uint16_t reg;
  std::uint16_t value;
  Wait wait;
  unsigned ms;
};

// The state of one run: the device handle, the profile, the versions and the buffers of an update.
class Context {
 public:
  Context(touch::HidrawIo& io, touch::Clock& clock, std::FILE* out, std::FILE* err)
      : io_(io), clock_(clock), out_(out), err_(err) {}

  int main(int argc, char** argv);

  // Register transport. Once its failures show the node gone (touch::NodeWatch) it throws
  // touch::NodeGone, and main ends the run: an update as failed, a version query as a node not there.
  int hid_open_device(const char* path);
  void hid_close_device();
  void write_register(std::uint16_t reg, std::uint16_t value);
  void write_register_data(std::uint16_t reg, const std::uint8_t* data, std::size_t length);
  void write_data_chunk(const std::uint8_t* data, std::size_t length);
  std::uint16_t read_register(std::uint16_t reg);
  int read_register_block(std::uint16_t reg, std::uint8_t* destination, std::size_t n);
  std::uint8_t get_mode_byte();
  void set_mode_byte(std::uint8_t mode);
  void sleep_ms(unsigned ms) { clock_.sleep_ms(ms); }
  void busy_wait_ms(unsigned ms) { clock_.busy_wait_ms(ms); }

  int print_device_version();
  int print_image_version(const char* path);
  // kOk when everything printed so far reached standard output, else kAnswerNotWritten with one
  // line on standard error.
  int answer_written();

  // Firmware update (mode 32).
  int run_firmware_update(const char* path);
  void init_device_profile();
  bool update_firmware(const char* path);
  // `image` has passed image_layout_fits; `readback` holds kImageSize bytes.
  bool download_bootloader(const FirmwareImage& image, std::vector<std::uint8_t>& readback,
                           std::array<char, kFailMessageSize>& fail_message, bool check_version);

 private:
  enum class ReadResult { kOk, kUnopenable, kBadLayout };
  ReadResult read_image(const char* path, FirmwareImage& image);
  void perror_to_err(const char* prefix);
  // Reports a failed feature ioctl; throws touch::NodeGone once the failures show the node gone.
  void transfer_failed(const char* prefix, touch::NodeWatch::Direction direction);
  // write(2) of an output report, whose failure is not reported unless it shows the node gone: then
  // it is, and touch::NodeGone is thrown.
  void send_output_report(const std::uint8_t* report, std::size_t length);
  // HIDIOCSFEATURE of report, a failure reported.
  void send_feature(const std::uint8_t* report, std::size_t length);
  // HIDIOCGFEATURE into report; false (reported) when it fails.
  bool fetch_feature(std::uint8_t* report, std::size_t length);
  void send_feature_read_request(std::uint16_t reg);
  void write_sequence(std::span<const RegisterStep> steps);
  // The bootloader version check; returns 0xBD01 when both answers are right, else the first wrong one.
  std::uint16_t check_bootloader_version();
  void read_versions(VersionInfo& info);
  // Sends [begin, end) of the image page by page in 16-byte chunks; progress as "<label><n> Byte / <end> Byte".
  void send_pages(const FirmwareImage& image, std::size_t begin, std::size_t end,
                  const char* title, const char* count_prefix);
  void erase_opcode_region(unsigned first_page);
  void set_fail_message(std::array<char, kFailMessageSize>& fail_message, const char* text);
  void write_fail_file(const char* name, const void* data, std::size_t size);

  touch::HidrawIo& io_;
  touch::Clock& clock_;
  std::FILE* out_;
  std::FILE* err_;
  int fd_ = -1;
  touch::NodeWatch watch_;
  DeviceProfile profile_{};
  VersionInfo current_{};
  VersionInfo previous_{};
};

// The whole program; `main` builds the real hidraw and clock and calls this.
int run(int argc, char** argv, touch::HidrawIo& io, touch::Clock& clock, std::FILE* out = stdout,
        std::FILE* err = stderr);

}  // namespace padmender
