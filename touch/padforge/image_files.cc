/*
 * Loads firmware, parameter and HID-descriptor files into memory images ready to be written to
 * flash. The readers open their file through InputFile, check its size before reading, and empty
 * their output first so that a failure cannot leave an old image behind. Binary files are taken as
 * they are or cut into parts at fixed offsets. Text files are parsed line by line: comment lines
 * may supply a version and check values, the other lines supply data, and the result is checked
 * with fletcher32 and put behind a header from imageHeader.
 */
#include "image_files.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>

#include "flash_controller.h"
#include "checked_open.h"

namespace lumetra {
namespace {

// The sum of the parts that readUpgradeFile takes for 0x239: 0xB000 of firmware, 0x1000 of
// parameters and 0x2000 of HID descriptor.
constexpr long kUpgradeSize239 = 0xE000;
// 0xE000 of firmware and 0x1000 of parameters, together 61440 bytes, which is exactly the 240
// pages of 256 bytes in the flash.
constexpr long kUpgradeSize = 0xF000;
// Far more than any HID-descriptor or parameter text; a larger file is refused unread.
constexpr long kTextFileLimit = 1L << 20;
// The HID-descriptor image of 0x239, header included, fills at most its pages up to the last.
constexpr std::size_t kHidImageRoom = std::size_t{kPageCount - kHidPage239} * kPageSize;

// Compiled once, on the first call, and shared by both text readers through parseVersion.
const RE2& versionPattern() {
  static const RE2 re(R"(Version:\s*(\d+).(\d+).(\d+).(\d+))");
  return re;
}

void perrorTo(std::FILE* err, const char* path) {
  const int e = errno;
  std::fprintf(err, "%s: %s\n", path, std::strerror(e));
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The # must be the first character after blanks; a data line with a remark at its end does not
// count as a comment.
bool isComment(const std::string& line) {
  const auto first = line.find_first_not_of(" \t");
  return first != std::string::npos && line[first] == '#';
}

bool isBlankLine(const std::string& line) { return line.find_first_not_of(" \t") == std::string::npos; }

// A whole number at the start of text (blanks before it allowed), in the given base.
std::optional<long> leadingNumber(const char* text, int base) {
  while (isBlank(*text)) ++text;
  // strtol reports overflow through errno and never clears it, so an old ERANGE would make a good
  // number look bad.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text, &end, base);
  // No digits at all leaves end at text. Whatever follows the number is ignored, so "0x1F, x" in
  // base 16 gives 31.
  if (end == text || errno == ERANGE) return std::nullopt;
  return value;
}

// A file opened for reading (touch::open_checked: only a regular file opens, and a FIFO or a device
// in its place is refused before it is opened).
class InputFile {
 public:
  explicit InputFile(const char* path) {
    struct stat st {};
    fd_ = touch::open_checked(path, O_RDONLY, touch::PathKind::kRegularFile, &st);
    if (fd_ >= 0) size_ = static_cast<long>(st.st_size);
  }
  ~InputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  // The size; -1 when the file did not open (errno tells why).
  long size() const { return size_; }

  // Reads the next count bytes into to; false with errno set on a read error, or EIO when the file
  // ends first.
  bool read(std::uint8_t* to, long count) {
    // A single read may return less than was asked for, so the loop goes on until count is used
    // up; a count of 0 succeeds at once.
    while (count > 0) {
      const ssize_t n = ::read(fd_, to, static_cast<std::size_t>(count));
      // A signal came before any data was read, so trying again loses nothing.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The end of the file sets no errno, and the callers print errno as the reason. This
        // happens when the file shrinks after its size was taken.
        if (n == 0) errno = EIO;
        return false;
      }
      to += n;
      count -= n;
    }
    return true;
  }

 private:
  int fd_ = -1;
  long size_ = -1;
};

// The next count bytes of the file as the image; false, with the reason printed, when they cannot
// be read.
bool readBytes(InputFile& in, Image& image, long count, const char* path, std::FILE* err) {
  // Sized before the read, so after a failure the image holds zeros or part of the file; the
  // callers have to empty it.
  image.assign(static_cast<std::size_t>(count), 0);
  if (in.read(image.data(), count)) return true;
  perrorTo(err, path);
  return false;
}

// The whole of a text file; nothing (with the reason printed) when it does not open, is larger than
// any valid text or cannot be read.
std::optional<std::string> readText(const char* path, std::FILE* out, std::FILE* err) {
  InputFile in(path);
  if (in.size() < 0) {
    perrorTo(err, path);
    return std::nullopt;
  }
  if (in.size() > kTextFileLimit) {
    std::fprintf(out, "File size too large. (%ld > %ld)\n", in.size(), kTextFileLimit);
    return std::nullopt;
  }
  std::string text(static_cast<std::size_t>(in.size()), '\0');
  if (!in.read(reinterpret_cast<std::uint8_t*>(text.data()), in.size())) {
    perrorTo(err, path);
    return std::nullopt;
  }
  return text;
}

bool parseVersion(const std::string& line, std::uint32_t* version) {
  // The fields are caught as text because their digits are read as hexadecimal: a field written 10
  // counts as 16. On a line without a version, *version keeps its value.
  std::string a, b, c, d;
  if (!RE2::PartialMatch(line, versionPattern(), &a, &b, &c, &d)) return false;
  *version = versionValue(std::strtoul(a.c_str(), nullptr, 16), std::strtoul(b.c_str(), nullptr, 16),
                          std::strtoul(c.c_str(), nullptr, 16), std::strtoul(d.c_str(), nullptr, 16));
  return true;
}

}  // namespace

// Both sums start at 0xFFFF, so empty data gives 0xFFFFFFFF. For the bytes 01 00 the word is 1:
// sum1 becomes 0x10000 and folds to 1, sum2 becomes 0x1FFFF and folds to 0x10000, then to 1 after
// the loop, giving 0x00010001.
std::uint32_t fletcher32(const std::uint8_t* data, std::size_t size) {
  std::uint32_t sum1 = 0xFFFF;
  std::uint32_t sum2 = 0xFFFF;
  for (std::size_t i = 0; i < size; i += 2) {
    const std::uint32_t word = data[i] | (i + 1 < size ? std::uint32_t{data[i + 1]} << 8 : 0);
    sum1 += word;
    sum2 += sum1;
    // Folding the carry back in on each round keeps both sums near 16 bits, so the 32-bit
    // additions cannot overflow however long the data is.
    sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
    sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  }
  // One fold can still leave 0x10000, which would spill into the other half of the result; this
  // second fold brings each sum down to 16 bits.
  sum1 = (sum1 & 0xFFFF) + (sum1 >> 16);
  sum2 = (sum2 & 0xFFFF) + (sum2 >> 16);
  return sum2 << 16 | sum1;
}

std::uint32_t versionValue(unsigned long a, unsigned long b, unsigned long c, unsigned long d) {
  return static_cast<std::uint32_t>((a << 16) + (b << 8) + c + (d << 24));
}

// Length, checksum and version are stored low byte first, whatever the byte order of the host. The
// last byte is a placeholder until the sum over the others is known.
std::vector<std::uint8_t> imageHeader(std::uint16_t length, std::uint32_t checksum, std::uint32_t version) {
  std::vector<std::uint8_t> h = {
      static_cast<std::uint8_t>(length),        static_cast<std::uint8_t>(length >> 8),
      0xFF,                                      0xFF,
      static_cast<std::uint8_t>(checksum),       static_cast<std::uint8_t>(checksum >> 8),
      static_cast<std::uint8_t>(checksum >> 16), static_cast<std::uint8_t>(checksum >> 24),
      static_cast<std::uint8_t>(version),        static_cast<std::uint8_t>(version >> 8),
      static_cast<std::uint8_t>(version >> 16),  static_cast<std::uint8_t>(version >> 24),
      0xFF,                                      0xFF,
      0xFF,                                      0};
  std::uint8_t sum = 0;
  for (int i = 0; i < kHeaderSize - 1; ++i) sum = static_cast<std::uint8_t>(sum + h[i]);
  // Makes all 16 bytes add up to 0 modulo 256: if the first 15 sum to 0x34, this byte is 0xCC. Any
  // change to a field must therefore come before this step.
  h[kHeaderSize - 1] = static_cast<std::uint8_t>(-sum);
  return h;
}

bool readRawFirmware(const char* path, Image& firmware, std::FILE* out, std::FILE* err) {
  std::fprintf(out, "Binary path: %s\n", path);
  firmware.clear();
  InputFile in(path);
  // There is no lower limit: an empty file gives an empty image and still counts as read.
  const long size = in.size();
  if (size < 0) {
    perrorTo(err, path);
    return false;
  }
  // More than the flash holds would run past its last sector.
  if (size > kFlashSize) {
    std::fprintf(out, "File size too large. (%ld > %d)\n", size, kFlashSize);
    return false;
  }
  if (!readBytes(in, firmware, size, path, err)) {
    // readBytes has already sized the image, and a partly filled one must not reach the flash.
    firmware.clear();
    return false;
  }
  return true;
}

bool readUpgradeFile(int icType, const char* path, UpgradeImages& images, std::FILE* out, std::FILE* err) {
  std::fprintf(out, "Upgrade file path: %s\n", path);
  images = UpgradeImages{};
  InputFile in(path);
  const long size = in.size();
  bool ok = false;
  if (icType == 0x239) {
    if (size < kUpgradeSize239) {
      std::fprintf(out, "File size too small. (%ld)\n", size);
    } else if (size > kUpgradeSize239) {
      std::fprintf(out, "File size too large. (%ld > %ld)\n", size, kUpgradeSize239);
    } else {
      // The parts lie one after another in the file and each read continues where the last one
      // stopped, so the order of these calls decides which bytes go where.
      ok = readBytes(in, images.firmware, 0xB000, path, err) && readBytes(in, images.parameter, 0x1000, path, err) &&
           readBytes(in, images.hid, 0x2000, path, err);
    }
  } else if (icType == 0x255) {
    if (size > kUpgradeSize) {
      std::fprintf(out, "File size too large. (%ld > %ld)\n", size, kUpgradeSize);
    } else if (size < kUpgradeSize) {
      std::fprintf(out, "File size too small. (%ld > %ld)\n", size, kUpgradeSize);
    } else {
      // This type has no HID-descriptor part, so images.hid stays empty.
      ok = readBytes(in, images.firmware, 0xE000, path, err) && readBytes(in, images.parameter, 0x1000, path, err);
    }
  } else if (icType == 0x274) {
    // Files shorter than the full size are accepted for this type, so a file that did not open,
    // with size -1, needs a test of its own.
    if (size < 0) {
      perrorTo(err, path);
    } else if (size > kUpgradeSize) {
      std::fprintf(out, "File size too large. (%ld > %ld)\n", size, kUpgradeSize);
    } else {
      // The firmware takes the first 0xE000 bytes and the parameters the rest: 0xE800 bytes split
      // into 0xE000 and 0x800, while 0x8000 bytes are all firmware with an empty parameter image.
      const long firmware = std::min(size, 0xE000L);
      ok = readBytes(in, images.firmware, firmware, path, err) &&
           readBytes(in, images.parameter, size - firmware, path, err);
    }
  }
  // One part that fails discards those already read, so a caller gets the whole set or nothing. An
  // IC type without a branch above also ends here, with no message.
  if (!ok) images = UpgradeImages{};
  return ok;
}

bool readHidDescriptorFile(const char* path, Image& hid, std::FILE* out, std::FILE* err) {
  static const RE2 lengthPattern(R"(Length:\s*0x([0-9|a-f]+) \((\d+)\))");
  static const RE2 crcPattern(R"(CRC:\s*0x([0-9|a-f]+))");
  std::fprintf(out, "HID Descriptor file path: %s\n", path);
  hid.clear();
  const auto text = readText(path, out, err);
  if (!text) return false;
  std::istringstream in(*text);
  std::uint32_t version = 0;
  std::optional<unsigned long> length;
  std::optional<unsigned long> crc;
  Image data;
  std::string line;
  while (std::getline(in, line)) {
    // Check values may stand anywhere in the file, since they are compared only after the last
    // line; a later one replaces an earlier one.
    if (isComment(line)) {
      std::fprintf(out, "Comment line: %s\n", line.c_str());
      std::string hex, dec;
      if (parseVersion(line, &version)) {
        std::fprintf(out, "...Found version (0x%X).\n", version);
      } else if (RE2::PartialMatch(line, lengthPattern, &hex, &dec)) {
        const unsigned long value = std::strtoul(hex.c_str(), nullptr, 16);
        // The length is written twice, as in "Length: 0x1a2 (418)", and counts only when both
        // forms agree. Otherwise it is passed over, and that line sets no length to check against.
        if (value == std::strtoul(dec.c_str(), nullptr, 10)) {
          length = value;
          std::fprintf(out, "...Found length (%d)\n", static_cast<int>(value));
        }
      } else if (RE2::PartialMatch(line, crcPattern, &hex)) {
        crc = std::strtoul(hex.c_str(), nullptr, 16);
        std::fprintf(out, "...Found CRC: 0x%lx\n", *crc);
      }
    } else if (!isBlankLine(line)) {
      // Each data line gives one byte, in hexadecimal with or without 0x; text after the first
      // number is dropped. A line that starts with no number fails the whole file.
      const auto value = leadingNumber(line.c_str(), 16);
      if (!value) {
        std::fprintf(out, "Not a number: %s\n", line.c_str());
        return false;
      }
      data.push_back(static_cast<std::uint8_t>(*value));
    }
  }
  if (kHeaderSize + data.size() > kHidImageRoom) {
    std::fprintf(out, "HID descriptor too large. (%zu > %zu)\n", kHeaderSize + data.size(), kHidImageRoom);
    return false;
  }
  const std::uint32_t checksum = fletcher32(data.data(), data.size());
  bool ok = true;
  // Both checks are optional: a file without a usable length or CRC comment is accepted on its
  // data alone. The CRC is compared only if the length did not already fail.
  if (length && *length != data.size()) {
    std::fprintf(out, "Length does not matched.");
    ok = false;
  } else if (crc && *crc != checksum) {
    std::fprintf(out, "CRC does not matched.");
    ok = false;
  }
  if (!ok) {
    std::fprintf(out, "Prepare header failed, please check.");
    return false;
  }
  // The cast loses nothing, because the size check above leaves at most 12288 - 16 = 12272 data
  // bytes.
  hid = imageHeader(static_cast<std::uint16_t>(data.size()), checksum, version);
  hid.insert(hid.end(), data.begin(), data.end());
  return true;
}

bool readParameterFile(const char* path, Image& parameter, std::FILE* out, std::FILE* err) {
  static const RE2 checksumPattern(R"(Checksum:\s*0x([0-9|a-f]+))");
  static const RE2 countPattern(R"(Number of parameters:\s*(\d+))");
  // A row is a block number, an offset and a value separated by commas, with an optional remark
  // after #. The pattern lets the value be absent, but the number check in the loop then fails the
  // file.
  static const RE2 rowPattern(R"(^\s*(?:(\S+)\s*,\s*(\S+)\s*,\s*(\w+)?)\s*(?:#.*)?$)");
  std::fprintf(out, "Parameter file path: %s\n", path);
  parameter.clear();
  const auto text = readText(path, out, err);
  if (!text) return false;
  std::istringstream in(*text);
  std::uint32_t version = 0;
  std::optional<unsigned long> expected;
  // Starts as zeros, so table bytes that no row names are written as 0 and count in the checksum
  // as such.
  Image data(kParameterSize, 0);
  std::string line;
  while (std::getline(in, line)) {
    if (isComment(line)) {
      std::fprintf(out, "Comment line: %s\n", line.c_str());
      std::string text;
      if (parseVersion(line, &version)) {
        std::fprintf(out, "...Found version (0x%X).\n", version);
      } else if (RE2::PartialMatch(line, checksumPattern, &text)) {
        expected = std::strtoul(text.c_str(), nullptr, 16);
        std::fprintf(out, "...Found check sum: 0x%lx\n", *expected);
      } else if (RE2::PartialMatch(line, countPattern, &text)) {
        // The count is only shown; it is not compared with the rows found.
        std::fprintf(out, "...Found Parameter number: %d\n", std::atoi(text.c_str()));
      }
      continue;
    }
    std::string fields[3];
    // Lines that do not have the shape of a row, blank ones included, are skipped without a
    // message.
    if (!RE2::FullMatch(line, rowPattern, &fields[0], &fields[1], &fields[2])) continue;
    long numbers[3] = {};
    for (int i = 0; i < 3; ++i) {
      // The base is chosen for each field, so one row may mix them: 0x10 is 16 and 10 is ten.
      const int base = fields[i].find("0x") != std::string::npos ? 16 : 10;
      const auto value = leadingNumber(fields[i].c_str(), base);
      if (!value) {
        std::fprintf(out, "Not a number in parameter line: %s\n", line.c_str());
        return false;
      }
      numbers[i] = *value;
    }
    // Each number is bounded before the multiplication, so a huge one cannot overflow it. With 8
    // blocks of 128 bytes, 7 and 127 give offset 1023, the last byte, while 7 and 128 give 1024
    // and are refused; 0 and 200 pass.
    const bool inside = numbers[0] >= 0 && numbers[1] >= 0 && numbers[0] < kParameterSize / 128 &&
                        numbers[1] < kParameterSize && numbers[0] * 128 + numbers[1] < kParameterSize;
    const long offset = inside ? numbers[0] * 128 + numbers[1] : 0;
    if (!inside) {
      std::fprintf(out, "Parameter outside the table: %s\n", line.c_str());
      return false;
    }
    data[static_cast<std::size_t>(offset)] = static_cast<std::uint8_t>(numbers[2]);
  }
  // Taken over the finished 1024-byte table and not over the text, so row order and layout do not
  // matter.
  const std::uint32_t checksum = fletcher32(data.data(), data.size());
  if (expected && *expected != checksum) {
    std::fprintf(out, "CRC does not matched.");
    std::fprintf(out, "Prepare header failed, please check.");
    return false;
  }
  // The image is 16 + 1024 = 1040 bytes.
  parameter = imageHeader(kParameterSize, checksum, version);
  parameter.insert(parameter.end(), data.begin(), data.end());
  return true;
}

}  // namespace lumetra
