// Fuzzes padmender's image header and section reader: each input makes a firmware image file, and a
// whole update runs from it. The input is the file's size in units of 64 bytes (two bytes, little
// endian, at most 256 KiB) and the file's first bytes (the header with its section sizes); the rest
// of the file is a byte pattern, so that large images cost no mutation time. The update runs against a device that always says yes (an old bootloader, so the
// bootloader region goes out too, and a read-back that echoes the image). The image and read-back
// buffers are exactly 128 KiB, so any access outside them is a finding of the address sanitizer.
// Property beyond that: an image the layout check refuses fails the update and writes nothing to the
// device.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "padmender.h"
#include "test_support/fuzz_check.h"
#include "test_support/fuzz_seeds.h"
#include "test_support/temp_dir.h"
#include "testing/sim_clock.h"

namespace {

using test_support::check;

// Answers register reads from the image: bootloader 9, the image's major version, and the image's
// bytes in order for the read-back register.
class YesDevice final : public touch::HidrawIo {
 public:
  explicit YesDevice(const std::vector<std::uint8_t>& image) : image_(image) {}
  int writes = 0;

  int open(const char*, int) override { return 3; }
  int close(int) override { return 0; }
  ssize_t write(int, const void* buf, size_t len) override {
    const auto* report = static_cast<const std::uint8_t*>(buf);
    if (len >= 2 && report[1] != 0x01) ++writes;
    return static_cast<ssize_t>(len);
  }
  ssize_t read(int, void*, size_t) override { return 0; }
  int set_feature(int, const void* buf, size_t len) override {
    const auto* request = static_cast<const std::uint8_t*>(buf);
    if (len >= 4 && request[0] == 0x06 && request[1] == 0x01) register_ = request[2] | request[3] << 8;
    return static_cast<int>(len);
  }
  int get_feature(int, void* buf, size_t len) override {
    auto* reply = static_cast<std::uint8_t*>(buf);
    if (reply[0] != 0x06) return static_cast<int>(len);
    if (register_ == 0x22F0) {
      for (size_t i = 2; i < len; ++i) reply[i] = readback_ < image_.size() ? image_[readback_] : 0, ++readback_;
      return static_cast<int>(len);
    }
    std::uint16_t value = 0;
    if (register_ == padmender::kRegBootloaderVersion) value = 0x09;
    if (register_ == padmender::kRegMajorVersion && image_.size() >= 0x3A) value = image_[0x38] | image_[0x39] << 8;
    if (len >= 6) {
      reply[4] = static_cast<std::uint8_t>(value);
      reply[5] = static_cast<std::uint8_t>(value >> 8);
    }
    return static_cast<int>(len);
  }
  int get_raw_info(int, hidraw_devinfo*) override { return 0; }
  int get_report_descriptor_size(int, int* size) override { return *size = 0; }
  int get_report_descriptor(int, hidraw_report_descriptor*) override { return 0; }

 private:
  const std::vector<std::uint8_t>& image_;
  int register_ = 0;
  size_t readback_ = 0;
};

std::string g_image_path;
std::FILE* g_discard = nullptr;

// The input for an image of the given section sizes and file size: major 2, the partial-download
// marker.
std::string image(std::uint32_t s1, std::uint32_t s2, std::uint32_t s3, std::uint32_t s4, std::uint32_t units) {
  std::string out(2 + 0x68, '\0');
  out[0] = static_cast<char>(units);
  out[1] = static_cast<char>(units >> 8);
  const std::uint32_t sizes[4] = {s1, s2, s3, s4};
  char* header = out.data() + 2;
  header[0x38] = 2, header[0x3C] = '\x0D', header[0x3D] = '\xB0';
  for (int i = 0; i < 4; ++i) {
    header[0x59 + 4 * i] = static_cast<char>(sizes[i] >> 16);
    header[0x5A + 4 * i] = static_cast<char>(sizes[i] >> 8);
    header[0x5B + 4 * i] = static_cast<char>(sizes[i]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Seeds first: the failure files of a run go to the working directory, which changes below.
  test_support::WriteFuzzSeeds(*argc, *argv,
                               {image(0x100, 0x700, 0x300, 0x200, 0x40), image(0x101, 0x2FF, 0x3FF, 0x1, 0x21),
                                image(0x68, 0, 0, 0, 2),
                                // Both sides of the end of the buffer: the op-code pages end at it, or
                                // one byte past it while the sections themselves still fit.
                                image(0x400, 0x1F400, 0x400, 0x400, 0x800),
                                image(0x400, 0x1F401, 0x3FF, 0x3FF, 0x800)});
  static const test_support::TempDir dir{"padmender_fuzz"};
  check(chdir(dir.path().c_str()) == 0, "the working directory can be entered");
  g_image_path = dir.file("fw.bin");
  // The update flushes its progress after every chunk: a stream that drops its bytes without a
  // system call keeps that cheap.
  cookie_io_functions_t drop{};
  drop.write = [](void*, const char*, size_t size) { return static_cast<ssize_t>(size); };
  g_discard = fopencookie(nullptr, "w", drop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t file_size = std::min<size_t>(64 * (data[0] | data[1] << 8), 2 * padmender::kImageSize);
  std::string file(file_size, '\0');
  for (size_t i = 0; i < file_size; ++i) file[i] = static_cast<char>(i * 7 + (i >> 8));
  std::memcpy(file.data(), data + 2, std::min(size - 2, file_size));
  const int fd = ::open(g_image_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  check(fd >= 0 && ::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()) && ::close(fd) == 0,
        "the image is written");

  padmender::FirmwareImage parsed;
  const size_t kept = std::min(file_size, padmender::kImageSize);
  std::memcpy(parsed.data.data(), file.data(), kept);
  parsed.file_size = kept;
  const bool fits = padmender::image_layout_fits(parsed, padmender::parse_section_sizes(parsed), 1024);

  const std::vector<std::uint8_t> image(parsed.data.begin(), parsed.data.begin() + static_cast<long>(kept));
  YesDevice device(image);
  touch::testing::SimClock clock;
  char program[] = "padmender", mode[] = "32", node[] = "node";
  std::string path = g_image_path;
  char* args[] = {program, mode, node, path.data(), nullptr};
  const int status = padmender::run(4, args, device, clock, g_discard, g_discard);
  if (!fits) {
    check(status == padmender::kUpdateFailed, "a refused image fails the update");
    check(device.writes == 0, "a refused image writes nothing to the device");
  }
  return 0;
}
