/*
 * Reads tar archives by building a table of their members, then serving one selected member at a
 * time. fls3_open fills the table, fls3_select sets a read window over a member's data, and the
 * read functions move through that window. They read on from the stream's current position, so
 * g_window_pos has to advance in step with it and nothing else may seek while a member is
 * selected. A member must be deselected before the next is selected.
 */
#include "fls3.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "checked_open/checked_open.h"
#include "error.h"
#include "log.h"

namespace {

constexpr std::uint64_t kHeaderSize = 512;
constexpr std::size_t kNameField = 100;
constexpr long kNameToSize = 24;  // mode, owner and group fields
constexpr std::size_t kSizeField = 12;

TocEntry g_toc[kFls3MaxEntries];
int g_count = 0;
int g_selected = 0;  // equal to g_count while nothing is selected
std::FILE* g_file = nullptr;
std::uint64_t g_window_start = 0;
std::uint64_t g_window_pos = 0;
std::uint64_t g_window_end = 0;

// Reads the octal size field; leading blanks are allowed, a sign or no digit is not.
bool parse_octal(const char* field, std::uint64_t* value) {
  std::size_t i = 0;
  while (i < kSizeField && field[i] == ' ') ++i;
  // A field of 12 blanks is refused here as well.
  if (i == kSizeField || field[i] < '0' || field[i] > '7') return false;
  std::uint64_t result = 0;
  // Stops at the first character that is not an octal digit: "00000001750" followed by a NUL gives
  // 1000. Twelve digits make 36 bits, so the result cannot overflow.
  for (; i < kSizeField && field[i] >= '0' && field[i] <= '7'; ++i) result = result * 8 + (field[i] - '0');
  *value = result;
  return true;
}

bool read_at(std::uint64_t offset, void* buf, std::size_t len) {
  return fseeko(g_file, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(buf, 1, len, g_file) == len;
}

// The format must take exactly one string. Closing the file leaves the error text in place.
int fail_open(const char* format, const char* path) {
  error_set(format, path);
  fls3_close();
  return 1;
}

}  // namespace

std::FILE* fls3_open_file(const char* path) {
  // Looked at before it is opened: a FIFO, a device or a terminal is refused unreached.
  const int fd = checked_open::open_checked(path, O_RDONLY, checked_open::PathKind::kRegularFile);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "rb");
  // After a successful fdopen the stream owns the descriptor and fclose closes it; on failure it
  // must be closed here.
  if (file == nullptr) close(fd);
  return file;
}

int fls3_open(const char* path) {
  fls3_close();
  g_file = fls3_open_file(path);
  if (g_file == nullptr) {
    error_set("Cannot open file %s\n", path);
    return 1;
  }
  std::uint64_t header = 0;
  int i = 0;
  for (;;) {
    char name[kNameField];
    // A short read ends the table just as a zero byte does, so a file under 100 bytes opens with
    // no entries.
    if (!read_at(header, name, sizeof name) || name[0] == '\0') break;
    // A name filling all 100 bytes has no NUL and is refused; 99 characters is the longest
    // accepted.
    if (std::memchr(name, '\0', sizeof name) == nullptr) return fail_open("Invalid name entry in %s\n", path);
    // Tested only once another name has been found, so exactly 64 members are accepted.
    if (i == kFls3MaxEntries) return fail_open("Too many entries in %s\n", path);
    char size_field[kSizeField + 1] = {};
    std::uint64_t size = 0;
    // The name read left the stream at byte 100 of the header, so skipping 24 reaches the size
    // field at byte 124.
    if (fseeko(g_file, kNameToSize, SEEK_CUR) != 0 || std::fread(size_field, 1, kSizeField, g_file) != kSizeField ||
        !parse_octal(size_field, &size)) {
      return fail_open("Invalid size entry in %s\n", path);
    }
    TocEntry& entry = g_toc[i];
    std::memcpy(entry.name, name, sizeof name);
    entry.name[kNameField] = '\0';
    entry.size = size;
    entry.header_offset = header;
    entry.data_offset = header + kHeaderSize;
    LOG(LOG_FLS3_ACC, "TAR toc[%d] @ 0x%08llx  L 0x%08llx : %s\n", i, static_cast<unsigned long long>(header),
        static_cast<unsigned long long>(size), entry.name);
    // The data is padded to 512 bytes; stepping in 256-byte units can land on the padding's
    // second half, which the probe for a zero byte skips.
    const std::uint64_t step = size % 256 == 0 ? size + 512 : size / 256 * 256 + 768;
    unsigned char probe = 0xff;
    if (!read_at(header + step, &probe, 1)) probe = 0xff;
    // For size 100 the step is 768, inside the zero padding, so 256 more gives the next header at
    // 1024. For size 300 the step is already 1024, where the next name's first byte is not zero.
    header += probe == 0 ? step + 256 : step;
    ++i;
  }
  // Set only after the whole table is read; a failed open leaves the count at 0.
  g_count = i;
  g_selected = g_count;
  return 0;
}

int fls3_select(const char* text) {
  if (g_file == nullptr) {
    error_set("FLS3 file is not open trying to open image %s\n", text);
    return 1;
  }
  if (g_selected != g_count) {
    error_set("Current select file is not closed trying to open image %s\n", text);
    return 1;
  }
  for (int i = 0; i < g_count; ++i) {
    if (std::strstr(g_toc[i].name, text) != nullptr) {
      g_selected = i;
      g_window_start = g_toc[i].data_offset;
      g_window_pos = g_window_start;
      g_window_end = g_window_start + g_toc[i].size;
      fseeko(g_file, static_cast<off_t>(g_window_start), SEEK_SET);
      return 0;
    }
  }
  error_set("FLS3 file Unknown Error in [%s]", text);
  return 1;
}

void fls3_deselect() {
  g_selected = g_count;
  g_window_start = g_window_pos = g_window_end = 0;
}

int fls3_check_length(std::uint64_t len) {
  // Comparing with what is left avoids a sum that could overflow. With nothing selected the window
  // is empty and only a length of 0 passes.
  if (len <= g_window_end - g_window_pos) return 0;
  error_set("fls3_read length exceeds image end\n");
  return 1;
}

int fls3_read(void* buf, std::uint64_t len) {
  if (fls3_check_length(len) != 0) return 1;
  if (len > 0 && std::fread(buf, 1, len, g_file) != len) {
    error_set("fls3_read fread failed\n");
    return 1;
  }
  g_window_pos += len;
  return 0;
}

int fls3_read_line(char* buf, std::size_t size) {
  // A size below 2 has no room for a character and the NUL.
  if (g_file == nullptr || g_window_pos >= g_window_end || size < 2) return 1;
  // Like the C library's line read, but never past the end of the member.
  std::uint64_t limit = g_window_end - g_window_pos;
  // With 10 bytes left and a size of 8, at most 7 characters are read; the next call continues the
  // same line.
  if (limit > size - 1) limit = size - 1;
  std::size_t n = 0;
  while (n < limit) {
    const int c = std::getc(g_file);
    if (c == EOF) break;
    buf[n++] = static_cast<char>(c);
    if (c == '\n') break;
  }
  if (n == 0) return 1;
  buf[n] = '\0';
  g_window_pos += n;
  return 0;
}

bool fls3_line_pending() { return g_file != nullptr && g_window_pos < g_window_end; }

void fls3_close() {
  if (g_file != nullptr) std::fclose(g_file);
  g_file = nullptr;
  g_count = 0;
  // Has to follow the reset of g_count, which it copies into g_selected to mean "nothing
  // selected".
  fls3_deselect();
}

int fls3_get_error(char* dst, std::size_t len) { return error_report("fls3_get_error", 189, dst, len); }

int fls3_entry_count() { return g_count; }

// The pointer leads into the static table, which the next fls3_open overwrites.
const TocEntry* fls3_entry(int index) { return index >= 0 && index < g_count ? &g_toc[index] : nullptr; }
