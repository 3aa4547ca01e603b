#pragma once
// The files padforge writes to the flash: a raw firmware file, a combined upgrade file per IC type,
// and (0x239) a HID-descriptor text file and a parameter text file, which become images behind a
// 16-byte header of length, Fletcher-32 checksum and version. A reader that fails leaves its images
// empty, so the write that follows writes nothing. Only regular files are read: a directory, a FIFO
// or a device is refused like a file that does not open.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace lumetra {

using Image = std::vector<std::uint8_t>;

inline constexpr int kParameterSize = 1024;
inline constexpr int kHeaderSize = 16;

// Fletcher-32 over 16-bit little-endian words; an odd last byte counts with a zero high byte.
std::uint32_t fletcher32(const std::uint8_t* data, std::size_t size);

// The 16-byte image header.
std::vector<std::uint8_t> imageHeader(std::uint16_t length, std::uint32_t checksum, std::uint32_t version);

// The version of a "Version:" comment: A.B.C.D, each read as hexadecimal.
std::uint32_t versionValue(unsigned long a, unsigned long b, unsigned long c, unsigned long d);

struct UpgradeImages {
  Image firmware;
  Image parameter;
  Image hid;
};

// Messages go to out, system errors to err.
bool readRawFirmware(const char* path, Image& firmware, std::FILE* out, std::FILE* err);
bool readUpgradeFile(int icType, const char* path, UpgradeImages& images, std::FILE* out, std::FILE* err);
bool readHidDescriptorFile(const char* path, Image& hid, std::FILE* out, std::FILE* err);
bool readParameterFile(const char* path, Image& parameter, std::FILE* out, std::FILE* err);

}  // namespace lumetra
