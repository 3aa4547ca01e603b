/*
 * Drives a touch controller over hidraw: it prints the firmware version of the device or of an
 * image file, or writes an image's bootloader and op-code regions to flash. Control goes from run
 * through Context::main, which opens the node, picks the command by mode number and turns a
 * vanished node into an exit status. Register access is built on output reports for writes and on
 * feature requests with a fetched reply for reads, and the outcome of each transfer is passed to
 * watch_, which decides when the node counts as gone. An update needs the device profile set
 * first, then runs in a fixed order: check the image, write the bootloader region if needed, write
 * the op-codes, restart, compare versions.
 */
#include "padmender.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "checked_open.h"

namespace padmender {
namespace {

// Register traffic uses this report number, with the second byte choosing the operation; the mode
// byte travels in a report of its own.
constexpr std::uint8_t kRegisterReport = 0x06;
constexpr std::uint8_t kModeReport = 0x04;
constexpr std::uint8_t kSubWrite = 0x00;
constexpr std::uint8_t kSubRead = 0x01;
constexpr std::uint8_t kSubWriteData = 0x04;
constexpr std::uint8_t kSubDataChunk = 0x10;
// Four header bytes (report number, operation, register low, register high) leave 18 - 4 = 14
// bytes for data.
constexpr std::size_t kRequestSize = 18;
constexpr std::size_t kMaxRegisterData = kRequestSize - 4;
// A chunk plus its two header bytes is again 18 bytes. The profile's page size has to be a
// multiple of this, or the page loops would send short pages.
constexpr std::size_t kChunkSize = 16;

constexpr std::uint16_t kRegRestartRead = 0x10;
// Read in this order, low word before high word: the first two are compared with the image's first
// identity field, the last two with the second.
constexpr std::uint16_t kRegIdentity[4] = {0xE4, 0xE5, 0xE6, 0xE7};
constexpr std::uint16_t kRegRestart = 0x04F0;
constexpr std::uint16_t kRegReset = 0x10F0;
constexpr std::uint16_t kRegUnlock1 = 0x12F0;
constexpr std::uint16_t kRegUnlock2 = 0x13F0;
constexpr std::uint16_t kRegDownloadEnd = 0x20F0;
constexpr std::uint16_t kRegReadback = 0x22F0;
constexpr std::uint16_t kRegBootloaderCheck = 0x25F0;
constexpr std::uint16_t kRegBootloaderMode = 0x27F0;
constexpr std::uint16_t kRegBootloaderErase = 0x28F0;
constexpr std::uint16_t kRegStartPage = 0x29F0;
constexpr std::uint16_t kRegErase = 0x2AF0;

constexpr std::uint16_t kBootloaderCheckAnswer = 0xBD01;
constexpr std::uint16_t kPartialDownloadMarker = 0xB00D;
constexpr unsigned kLastErasablePage = 31;
// Retries come on top of the first try, so the bootloader region is sent at most 21 times.
constexpr int kBootloaderRetries = 20;

// Image header fields.
constexpr std::size_t kOffIdentity1 = 0x20;
constexpr std::size_t kOffIdentity2 = 0x24;
constexpr std::size_t kOffBootloaderVersion = 0x34;
constexpr std::size_t kOffMajorVersion = 0x38;
constexpr std::size_t kOffMarker = 0x3C;
// Four entries, 4 bytes apart, of which the first 3 bytes are read.
constexpr std::size_t kOffSectionSizes = 0x59;
constexpr std::size_t kOffMinorInSection4 = 0x26;

constexpr const char* kLayoutInvalid = "Firmware file layout is not valid!\n";

// Register sequences: each write is followed by its wait.
constexpr RegisterStep kFlashAccess[] = {
    {kRegReset, 1, RegisterStep::kBusyWait, 10},
    {kRegUnlock1, 1, RegisterStep::kBusyWait, 10},
    {kRegUnlock2, 1, RegisterStep::kBusyWait, 10},
};
// The start page is set last, because the data chunks that follow carry no address of their own.
constexpr RegisterStep kBootloaderPreparation[] = {
    {kRegBootloaderErase, 0, RegisterStep::kBusyWait, 120},
    {kRegDownloadEnd, 0, RegisterStep::kBusyWait, 10},
    {kRegBootloaderMode, 1, RegisterStep::kBusyWait, 10},
    {kRegStartPage, 0, RegisterStep::kBusyWait, 10},
};
constexpr RegisterStep kDownloadEnd[] = {{kRegDownloadEnd, 0, RegisterStep::kSleep, 10}};
// Written only between two download attempts, not after the last one.
constexpr RegisterStep kRetryReset[] = {
    {kRegReset, 1, RegisterStep::kSleep, 1},
    {kRegDownloadEnd, 0, RegisterStep::kSleep, 1},
};
constexpr RegisterStep kRestart[] = {{kRegRestart, 0, RegisterStep::kSleep, 1500}};

// Rounds up to a multiple of page, which must not be 0: 1025 with page 1024 gives 2048, while 0
// and 1024 stay as they are.
std::size_t round_up(std::size_t n, std::size_t page) { return (n + page - 1) / page * page; }

}  // namespace

// The at() calls check against the buffer, not against file_size, so an offset inside the buffer
// but past the end of a short file is not caught here.
std::uint16_t FirmwareImage::le16(std::size_t offset) const {
  return static_cast<std::uint16_t>(data.at(offset) | data.at(offset + 1) << 8);
}

// Built from two little-endian halves: bytes 78 56 34 12 give 0x12345678.
std::uint32_t FirmwareImage::le32(std::size_t offset) const {
  return le16(offset) | static_cast<std::uint32_t>(le16(offset + 2)) << 16;
}

// Most significant byte first, unlike the other header fields: bytes 00 12 34 give 0x1234. The
// result cannot exceed 0xFFFFFF.
std::uint32_t FirmwareImage::be24(std::size_t offset) const {
  return static_cast<std::uint32_t>(data.at(offset)) << 16 |
         static_cast<std::uint32_t>(data.at(offset + 1)) << 8 | data.at(offset + 2);
}

// Entry i is read at 0x59 + 4 * i, so the second size comes from 0x5D to 0x5F and the byte at 0x5C
// is skipped.
SectionSizes parse_section_sizes(const FirmwareImage& image) {
  SectionSizes sizes{};
  for (std::size_t i = 0; i < sizes.size(); ++i) sizes[i] = image.be24(kOffSectionSizes + 4 * i);
  return sizes;
}

// The minor version lies inside the fourth section, so its place depends on the three sizes before
// it. Their sum is cut to an even number: sizes 0x1000, 0x801 and 0x200 add up to 0x1A01, which
// becomes 0x1A00, and the field is at 0x1A26. The result is not checked here; callers compare it
// with file_size before reading.
std::size_t minor_version_offset(const SectionSizes& s) {
  const std::size_t before_section4 = std::size_t{s[0]} + s[1] + s[2];
  return kOffMinorInSection4 + (before_section4 & ~std::size_t{1});
}

// Keeps the page loops inside their buffers: send_pages and the read-back both run on to the end
// of a page, and both buffers are indexed up to kImageSize.
bool image_layout_fits(const FirmwareImage& image, const SectionSizes& s, std::size_t page_size) {
  // Each size is below 2^24, so none of these sums overflows.
  const std::size_t bootloader_end = std::size_t{s[0]} + s[1];
  const std::size_t opcode_size = std::size_t{s[2]} + s[3];
  const std::size_t opcode_end = bootloader_end + opcode_size;
  // The field is two bytes long, so its second byte must be in the file as well.
  if (minor_version_offset(s) + 2 > image.file_size) return false;
  if (opcode_end > image.file_size) return false;
  // Both regions go out, and the bootloader region comes back, in whole pages.
  if (round_up(bootloader_end, page_size) > kImageSize) return false;
  // The op-code region starts right at bootloader_end, so only its length is rounded. With
  // 1024-byte pages, a start of 0x2C00 and a length of 0x5001 reach 0x2C00 + 0x5400 = 0x8000.
  if (bootloader_end + round_up(opcode_size, page_size) > kImageSize) return false;
  return true;
}

// Takes errno first, before the formatting and output calls can change it.
void Context::perror_to_err(const char* prefix) {
  const int e = errno;
  std::fprintf(err_, "%s: %s\n", prefix, std::strerror(e));
}

// Returns normally while watch_ still counts the node as present, so callers must cope with a
// failed transfer. Otherwise the exception leaves the running command and is caught in main.
void Context::transfer_failed(const char* prefix, touch::NodeWatch::Direction direction) {
  // Kept for watch_, since printing the message may overwrite errno.
  const int error = errno;
  perror_to_err(prefix);
  if (watch_.failed(direction, error)) throw touch::NodeGone();
}

void Context::send_output_report(const std::uint8_t* report, std::size_t length) {
  if (io_.write(fd_, report, length) >= 0) {
    watch_.answered(touch::NodeWatch::Direction::kToDevice);
    return;
  }
  // A lost write shows in the read-back and version checks of the update; only a node that is gone
  // is reported here, and ends the run.
  const int error = errno;
  if (watch_.failed(touch::NodeWatch::Direction::kToDevice, error)) {
    // The call to watch_ may have changed errno, and perror_to_err reads it from there.
    errno = error;
    perror_to_err("unable to write");
    throw touch::NodeGone();
  }
}

// Sets fd_ only on success. A missing path is given ENOENT so that it is reported the same way as
// a node that does not exist.
int Context::hid_open_device(const char* path) {
  int fd = -1;
  if (path == nullptr) {
    errno = ENOENT;
  } else {
    // Only a character device (or a node served as a regular file) opens: a FIFO would hold the tool.
    fd = io_.open_node(path, O_WRONLY);
  }
  if (fd < 0) {
    perror_to_err("unable to open");
    return -1;
  }
  fd_ = fd;
  return 0;
}

// Resetting fd_ makes a second call do nothing instead of closing a number that may have been
// reused.
void Context::hid_close_device() {
  if (fd_ >= 0) io_.close(fd_);
  fd_ = -1;
}

// Sends the full 18 bytes, with register and value low byte first and the rest zero: register
// 0x27F0 with value 1 goes out as 06 00 F0 27 01 00 and twelve zeros.
void Context::write_register(std::uint16_t reg, std::uint16_t value) {
  std::uint8_t report[kRequestSize] = {kRegisterReport,
                                       kSubWrite,
                                       static_cast<std::uint8_t>(reg),
                                       static_cast<std::uint8_t>(reg >> 8),
                                       static_cast<std::uint8_t>(value),
                                       static_cast<std::uint8_t>(value >> 8)};
  send_output_report(report, sizeof report);
}

void Context::write_register_data(std::uint16_t reg, const std::uint8_t* data, std::size_t length) {
  std::uint8_t report[kRequestSize] = {kRegisterReport, kSubWriteData, static_cast<std::uint8_t>(reg),
                                       static_cast<std::uint8_t>(reg >> 8)};
  // Data beyond 14 bytes is dropped without notice; shorter data leaves the tail of the report
  // zero.
  if (length > kMaxRegisterData) length = kMaxRegisterData;
  if (length > 0) std::memcpy(report + 4, data, length);
  send_output_report(report, sizeof report);
}

// The chunk holds no address, so chunks must go out in image order after the start page has been
// set.
void Context::write_data_chunk(const std::uint8_t* data, std::size_t length) {
  std::vector<std::uint8_t> report(length + 2);
  report[0] = kRegisterReport;
  report[1] = kSubDataChunk;
  if (length > 0) std::memcpy(report.data() + 2, data, length);
  send_output_report(report.data(), report.size());
}

// Steps run strictly in order, and nothing is read back between them; the wait after each write is
// the only pacing.
void Context::write_sequence(std::span<const RegisterStep> steps) {
  for (const RegisterStep& step : steps) {
    write_register(step.reg, step.value);
    if (step.wait == RegisterStep::kBusyWait) {
      busy_wait_ms(step.ms);
    } else {
      sleep_ms(step.ms);
    }
  }
}

void Context::send_feature_read_request(std::uint16_t reg) {
  std::uint8_t request[kRequestSize] = {kRegisterReport, kSubRead, static_cast<std::uint8_t>(reg),
                                        static_cast<std::uint8_t>(reg >> 8)};
  // A failed request does not stop the read: the reply is fetched all the same.
  send_feature(request, sizeof request);
}

// A read takes two transfers, the request and then the reply, whose bytes 4 and 5 hold the value
// low byte first: 01 BD gives 0xBD01. A failed fetch gives 0, which looks the same as a register
// holding 0.
std::uint16_t Context::read_register(std::uint16_t reg) {
  send_feature_read_request(reg);
  std::uint8_t reply[6] = {kRegisterReport};
  if (!fetch_feature(reply, sizeof reply)) return 0;
  return static_cast<std::uint16_t>(reply[4] | reply[5] << 8);
}

// The data starts at byte 2 of the reply, not at byte 4 as in read_register. The return value is 0
// in either case.
int Context::read_register_block(std::uint16_t reg, std::uint8_t* destination, std::size_t n) {
  // Clears what an earlier download attempt left here, so that a failed read cannot pass old bytes
  // off as new ones.
  std::memset(destination, 0, n);
  send_feature_read_request(reg);
  std::vector<std::uint8_t> reply(n + 2);
  reply[0] = kRegisterReport;
  reply[1] = kSubRead;
  if (!fetch_feature(reply.data(), reply.size())) return 0;
  std::memcpy(destination, reply.data() + 2, n);
  return 0;
}

// Gives 0 when the fetch fails and the node is not counted as gone.
std::uint8_t Context::get_mode_byte() {
  std::uint8_t report[2] = {kModeReport, 0};
  if (!fetch_feature(report, sizeof report)) return 0;
  return report[1];
}

void Context::set_mode_byte(std::uint8_t mode) {
  std::uint8_t report[2] = {kModeReport, mode};
  send_feature(report, sizeof report);
}

void Context::send_feature(const std::uint8_t* report, std::size_t length) {
  if (io_.set_feature(fd_, report, length) < 0) {
    transfer_failed("HIDIOCSFEATURE", touch::NodeWatch::Direction::kToDevice);
  } else {
    watch_.answered(touch::NodeWatch::Direction::kToDevice);
  }
}

// On false the buffer holds no usable answer, so callers substitute zeros.
bool Context::fetch_feature(std::uint8_t* report, std::size_t length) {
  if (io_.get_feature(fd_, report, length) < 0) {
    transfer_failed("HIDIOCGFEATURE", touch::NodeWatch::Direction::kFromDevice);
    return false;
  }
  watch_.answered(touch::NodeWatch::Direction::kFromDevice);
  return true;
}

int Context::print_device_version() {
  // The value is not used; only the major and minor versions are printed.
  read_register(kRegBootloaderVersion);
  const std::uint16_t major = read_register(kRegMajorVersion);
  const std::uint16_t minor = read_register(kRegMinorVersion);
  // Two hex digits each at least, so major 0x0B and minor 3 print as 0B03.
  std::fprintf(out_, "%02X%02X\n", major, minor);
  return answer_written();
}

// Output is buffered, so a full disk or closed pipe may show only at the flush. The ferror test
// also catches a write that failed earlier; errno is then still 0 from the reset above the flush,
// and EIO is named instead.
int Context::answer_written() {
  errno = 0;
  if (std::fflush(out_) == 0 && !std::ferror(out_)) return kOk;
  std::fprintf(err_, "Failed to write the version: %s\n", std::strerror(errno != 0 ? errno : EIO));
  return kAnswerNotWritten;
}

// Loops because a read may return fewer bytes than asked for. Reading stops at kImageSize, so the
// rest of a longer file is ignored, and an empty file counts as read with file_size 0.
Context::ReadResult Context::read_image(const char* path, FirmwareImage& image) {
  if (path == nullptr) return ReadResult::kUnopenable;
  // Only a regular file is an image: a FIFO or a device in its place is refused before it is opened.
  const int fd = touch::open_checked(path, O_RDONLY, touch::PathKind::kRegularFile);
  if (fd < 0) return ReadResult::kUnopenable;
  image.file_size = 0;
  while (image.file_size < kImageSize) {
    const ssize_t n = ::read(fd, image.data.data() + image.file_size, kImageSize - image.file_size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return ReadResult::kUnopenable;
    }
    if (n == 0) break;
    image.file_size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return ReadResult::kOk;
}

// Needs no device, and checks only that the minor version field is in the file, not the whole
// layout.
int Context::print_image_version(const char* path) {
  FirmwareImage image;
  if (read_image(path, image) != ReadResult::kOk) return kImageUnreadable;
  const std::size_t minor_offset = minor_version_offset(parse_section_sizes(image));
  if (minor_offset + 2 > image.file_size) {
    std::fputs(kLayoutInvalid, out_);
    return kImageUnreadable;
  }
  std::fprintf(out_, "%02X%02X\n", image.le16(kOffMajorVersion), image.le16(minor_offset));
  return answer_written();
}

int Context::run_firmware_update(const char* path) {
  if (path == nullptr || ::access(path, F_OK) != 0) {
    std::fputs("Could not checked the  Firmware file!!!\n", out_);
    return kImageMissing;
  }
  std::fputs("Checked the Firmware File", out_);
  // Must come before update_firmware, whose layout check, page loops and delays take their values
  // from the profile.
  init_device_profile();
  return update_firmware(path) ? kOk : kUpdateFailed;
}

void Context::init_device_profile() {
  profile_.vendor_id = 0x14E5;
  profile_.product_id = 0xE650;
  // Makes 1024 / 16 = 64 chunks per page. The shift by 10 in update_firmware assumes the same page
  // size, so the two have to change together.
  profile_.page_size = 1024;
  profile_.page_delay_ms = 15;
}

void Context::read_versions(VersionInfo& info) {
  info.bootloader = read_register(kRegBootloaderVersion);
  info.major = read_register(kRegMajorVersion);
  info.minor = read_register(kRegMinorVersion);
}

// Both selections must be answered with 0xBD01, and the answer is fetched from the minor version
// register. The first different answer is returned so that the caller can print it; a failed read
// gives 0 and so counts as a mismatch.
std::uint16_t Context::check_bootloader_version() {
  for (std::uint16_t select : {1, 2}) {
    write_register(kRegBootloaderCheck, select);
    busy_wait_ms(50);
    const std::uint16_t answer = read_register(kRegMinorVersion);
    if (answer != kBootloaderCheckAnswer) return answer;
  }
  return kBootloaderCheckAnswer;
}

// Copies at most size - 1 characters over a zeroed buffer, so the text stays terminated even when
// it is cut.
void Context::set_fail_message(std::array<char, kFailMessageSize>& fail_message, const char* text) {
  fail_message.fill(0);
  std::strncpy(fail_message.data(), text, fail_message.size() - 1);
}

void Context::write_fail_file(const char* name, const void* data, std::size_t size) {
  // Someone else may have put a FIFO, a device or a link of either kind of that name in the working
  // directory: it is refused, untouched, before an open could block on it, reach it or empty it.
  const int fd = touch::create_regular_file(name, 0644);
  bool ok = fd >= 0;
  const auto* p = static_cast<const std::uint8_t*>(data);
  // Continues after a partial write; a write that returns 0 ends the loop as a failure rather than
  // repeating forever.
  while (ok && size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) {
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) std::fprintf(err_, "unable to write %s: %s\n", name, checked_open::error_text(errno));
}

// The end is tested only between pages, so the last page goes out whole: from 0 to 1500, two pages
// or 2048 bytes are sent, and the printed count ends above the total. image_layout_fits must have
// accepted the image first. An empty range sends nothing.
void Context::send_pages(const FirmwareImage& image, std::size_t begin, std::size_t end,
                         const char* title, const char* count_prefix) {
  std::size_t offset = begin;
  while (offset < end) {
    for (std::size_t chunk = 0; chunk < profile_.page_size / kChunkSize; ++chunk) {
      std::fputs(title, out_);
      write_data_chunk(image.data.data() + offset, kChunkSize);
      offset += kChunkSize;
      std::fprintf(out_, "%s%zu Byte / %zu Byte", count_prefix, offset, end);
      std::fflush(out_);
    }
    // Waits once per page, after its last chunk, before the next page starts.
    busy_wait_ms(profile_.page_delay_ms);
  }
}

// Sends one command per page from first_page to 31, then three commands of the second kind. For
// first_page 11 that is 21 + 3 = 24 commands, each followed by 60 ms.
void Context::erase_opcode_region(unsigned first_page) {
  for (unsigned page = first_page; page <= kLastErasablePage; ++page) {
    const std::uint8_t command[4] = {0x00, 0x00, static_cast<std::uint8_t>(page), 0x00};
    write_register_data(kRegErase, command, sizeof command);
    busy_wait_ms(60);
  }
  for (std::uint8_t block = 1; block <= 3; ++block) {
    const std::uint8_t command[4] = {0x01, 0x00, block, 0x00};
    write_register_data(kRegErase, command, sizeof command);
    busy_wait_ms(60);
  }
}

// Returns true only after a matching read-back. On a version mismatch fail_message stays empty,
// which tells the caller that there is no text to log. The readback buffer must have room for
// whole pages.
bool Context::download_bootloader(const FirmwareImage& image, std::vector<std::uint8_t>& readback,
                                  std::array<char, kFailMessageSize>& fail_message,
                                  bool check_version) {
  const SectionSizes sizes = parse_section_sizes(image);
  const std::size_t total = std::size_t{sizes[0]} + sizes[1];
  // The download is tried up to 21 times, each time the whole region out and back: a node that has
  // answered nothing so far ends it after its failures in a row, as one that stopped answering does,
  // rather than have each of its failed reads reported 21 times over.
  watch_.expect_answers();
  if (check_version) {
    const std::uint16_t answer = check_bootloader_version();
    if (answer != kBootloaderCheckAnswer) {
      std::fprintf(out_, "Bootloader version mismatch(%04X)\n", answer);
      return false;
    }
    std::fprintf(out_, "Bootloader version  : %4X\n\n", answer);
  } else {
    write_register(kRegBootloaderCheck, 0);
    busy_wait_ms(50);
  }

  for (int attempt = 0;;) {
    write_sequence(kFlashAccess);
    write_sequence(kBootloaderPreparation);
    send_pages(image, 0, total, "\rBootloader Update ", "");
    write_sequence(kDownloadEnd);
    std::fputs("\n", out_);

    // Each block is read from the same register and stored at the next offset, so the blocks must
    // be fetched in order without leaving one out.
    for (std::size_t offset = 0; offset < total;) {
      for (std::size_t block = 0; block < profile_.page_size / kChunkSize; ++block) {
        std::fputs("\rBootloader Verify ", out_);
        read_register_block(kRegReadback, readback.data() + offset, kChunkSize);
        offset += kChunkSize;
        std::fprintf(out_, "%zu Byte / %zu Byte", offset, total);
        std::fflush(out_);
      }
    }
    // Compares the region itself; bytes read back beyond total, up to the end of the last page, do
    // not count.
    if (std::memcmp(image.data.data(), readback.data(), total) == 0) {
      std::fputs("\nBootloader verify Success!\n\n", out_);
      return true;
    }
    // Tested before the counter goes up, so the exit comes after attempt 20, the 21st pass.
    if (attempt == kBootloaderRetries) break;
    write_sequence(kRetryReset);
    std::fputs("\nBootloader verify Fail!\n", out_);
    ++attempt;
    std::fprintf(out_, "Firmware download retry(%d/%d)!\n", attempt, kBootloaderRetries);
  }
  set_fail_message(fail_message, "Bootloader download Fail!\n");
  std::fputs("\n\n ", out_);
  std::fprintf(out_, " %s", fail_message.data());
  return false;
}

// All image checks come before the first flash command. Success is judged by what the device
// reports after its restart, not by the results of the single writes.
bool Context::update_firmware(const char* path) {
  std::array<char, kFailMessageSize> fail_message{};
  // Records the text, prints it, writes the whole zero-padded buffer to the log file and returns
  // false, so a caller can return its result directly.
  const auto fail_with_log = [&](const char* text, const char* format) {
    set_fail_message(fail_message, text);
    std::fprintf(out_, format, fail_message.data());
    write_fail_file(kFailLogFile, fail_message.data(), fail_message.size());
    return false;
  };

  // Read before anything is written, and put back only when the update has succeeded.
  const std::uint8_t saved_mode = get_mode_byte();
  read_versions(current_);
  // Keeps the old versions for the final report, as current_ is read again after the restart.
  previous_ = current_;
  std::uint16_t identity[4];
  for (int i = 0; i < 4; ++i) identity[i] = read_register(kRegIdentity[i]);

  const std::string image_path = path;
  std::fprintf(out_, "\n file name : %s\n", image_path.c_str());

  FirmwareImage image;
  if (read_image(image_path.c_str(), image) != ReadResult::kOk) {
    return fail_with_log("firmware file open fail!\n", "%s");
  }
  const SectionSizes sizes = parse_section_sizes(image);
  // Nothing is written to the device from an image whose sections do not fit.
  if (!image_layout_fits(image, sizes, profile_.page_size)) return fail_with_log(kLayoutInvalid, "%s");
  const std::uint16_t image_bootloader = image.le16(kOffBootloaderVersion);
  const std::uint16_t image_major = image.le16(kOffMajorVersion);
  const std::uint16_t image_minor = image.le16(minor_version_offset(sizes));
  std::fprintf(out_, "Current firmware version %02X%02X\n", current_.major, current_.minor);
  std::fprintf(out_, "  New\tfirmware version %02X%02X\n", image_major, image_minor);
  std::fputs("\n\n", out_);

  // Only the major version has to agree; a different minor version, higher or lower, is accepted.
  if (current_.major != image_major) return fail_with_log("Incompatible file!\n", "%s");
  if (image.le16(kOffMarker) != kPartialDownloadMarker) {
    std::fprintf(out_, "New FW is Not supported Partial download.(%s)\n", image_path.c_str());
    return false;
  }

  const std::uint16_t bootloader = current_.bootloader;
  // The higher register supplies the upper half: 0x5678 in the first and 0x1234 in the second
  // match the image value 0x12345678.
  const bool identity_same =
      image.le32(kOffIdentity1) == (std::uint32_t{identity[1]} << 16 | identity[0]) &&
      image.le32(kOffIdentity2) == (std::uint32_t{identity[3]} << 16 | identity[2]);
  bool download = true;
  bool check_version = false;
  // Equal versions from 0x0B up with a different identity are downloaded without the version
  // check. Other equal versions, such as 0x0A on both sides, skip the download but must pass the
  // check. With differing versions, a device at 9 or below is downloaded unchecked, and one at
  // 0x0A facing an image at 0x0B is checked first.
  if (bootloader == image_bootloader && bootloader >= 0x0B && !identity_same) {
    std::fputs("Bootloader is not same\n", out_);
    std::fprintf(out_, "Bootloader download : %X -> %X\n", bootloader, image_bootloader);
  } else if (bootloader == image_bootloader) {
    download = false;
    const std::uint16_t answer = check_bootloader_version();
    if (answer != kBootloaderCheckAnswer) {
      std::fprintf(out_, "Bootloader version mismatch(%04X)\n", answer);
      return false;
    }
    std::fprintf(out_, "Bootloader version : %4X\n\n", answer);
  } else if (bootloader <= 9) {
    std::fputs("Current FW is Not supported Partial download.\n", out_);
  } else {
    std::fprintf(out_, "Bootloader download : %X -> %X\n", bootloader, image_bootloader);
    check_version = true;
  }
  if (download) {
    std::vector<std::uint8_t> readback(kImageSize);
    if (!download_bootloader(image, readback, fail_message, check_version)) {
      // The buffer starts zeroed, so after a version mismatch, when nothing was read back, the
      // dump is all zeros.
      write_fail_file(kReadbackDumpFile, readback.data(), readback.size());
      if (fail_message[0] != '\0') write_fail_file(kFailLogFile, fail_message.data(), fail_message.size());
      return false;
    }
  }

  // Op-code region.
  const std::size_t opcode_begin = std::size_t{sizes[0]} + sizes[1];
  const std::size_t opcode_end = opcode_begin + sizes[2] + sizes[3];
  // Turns the byte offset into a page number: 0x2C00 >> 10 is 11.
  const unsigned first_page = static_cast<unsigned>(opcode_begin >> 10);
  // Sent here as well because the bootloader download, which also sends it, may have been skipped.
  write_sequence(kFlashAccess);
  write_register(kRegDownloadEnd, 0);
  erase_opcode_region(first_page);
  write_register(kRegDownloadEnd, 0);
  // Set after the erase and before the first chunk, so that the data starts at the op-code region.
  write_register(kRegStartPage, static_cast<std::uint16_t>(first_page));
  send_pages(image, opcode_begin, opcode_end, "\rOp_code Update ", " ");
  write_sequence(kDownloadEnd);
  std::fputs("\n", out_);

  // Includes a wait of 1500 ms; the versions read afterwards are meant to come from the restarted
  // firmware.
  write_sequence(kRestart);
  read_register(kRegRestartRead);
  sleep_ms(10);
  read_versions(current_);
  current_.checksum = read_register(kRegChecksumStatus);

  std::fputs("\n\n", out_);
  std::fprintf(out_, "Previous firmware version : %02X%02X\n", previous_.major, previous_.minor);
  std::fprintf(out_, "Current  firmware version : %02X%02X\n", current_.major, current_.minor);
  // A failed register read gives 0, so the tests against 0 stop it from matching an image whose
  // own field is 0.
  const bool versions_ok = current_.bootloader == image_bootloader && current_.major == image_major &&
                           current_.minor == image_minor && current_.bootloader != 0 &&
                           current_.major != 0 && current_.minor != 0;
  if (versions_ok && current_.checksum == kChecksumGood) {
    std::fputs("\x1b[32mFirmware Upgrade Success!\n\n\x1b[0m", out_);
    set_mode_byte(saved_mode);
    return true;
  }
  // When the versions match and only the checksum status is wrong, this line is left out and just
  // the general failure text appears.
  if (!versions_ok) std::fputs("Firmware version read Fail!\n\n", out_);
  return fail_with_log("Firmware Upgrade Fail!\n", " %s");
}

// Text that is not a number parses as mode 0, which still opens the node before the parameter
// message is printed.
int Context::main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("check parameter!!\n", out_);
    return kNoArguments;
  }
  const char* node = argc > 2 ? argv[2] : nullptr;
  long mode = 0;
  if (std::strcmp(argv[1], "--get_current_version") == 0) {
    std::fputs("Torvane Touchpad Firmware Version : ", out_);
    // The default node is used even if another one was given on the command line.
    node = kDefaultNode;
    mode = 1;
  } else {
    mode = std::strtol(argv[1], nullptr, 10);
    // Here the second argument is an image path, so the command returns before it could be opened
    // as a device.
    if (mode == 2) return print_image_version(node);
  }
  if (hid_open_device(node) != 0) {
    std::fputs("\x1b[31m[TRVN]Failed Open Device!!\x1b[0m\n", out_);
    return kDeviceNotOpened;
  }
  int status = kOk;
  try {
    if (mode == 32) {
      status = run_firmware_update(argc > 3 ? argv[3] : nullptr);
    } else if (mode == 1) {
      status = print_device_version();
    } else {
      // Without a second argument node is null and the open above has already failed, so argv[2]
      // is present here.
      std::fprintf(out_, "Please Check Your Parameter[%ld][%s][%s]!!", mode, argv[1], argv[2]);
    }
  } catch (const touch::NodeGone&) {
    // The node went away: the failure that showed it was reported. An update has failed; a version
    // query had no device to ask.
    status = mode == 32 ? kUpdateFailed : kDeviceNotOpened;
  }
  // Reached after a normal end and after NodeGone alike, so the node is closed in both cases.
  hid_close_device();
  return status;
}

int run(int argc, char** argv, touch::HidrawIo& io, touch::Clock& clock, std::FILE* out,
        std::FILE* err) {
  Context context(io, clock, out, err);
  const int status = context.main(argc, argv);
  // Pushes out buffered text of commands that do not flush it themselves; the status is not
  // changed by the outcome.
  std::fflush(out);
  return status;
}

}  // namespace padmender
