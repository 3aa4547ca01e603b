// Reader of burnwick's firmware containers: tar archives, one open at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Most members a container may hold.
constexpr int kFls3MaxEntries = 64;

struct TocEntry {
  char name[101];  // the tar name field (100 bytes) and a terminating NUL
  std::uint64_t header_offset;
  std::uint64_t data_offset;
  std::uint64_t size;
};

// Opens a regular file for binary reading; a FIFO, a device, a terminal or a directory is refused
// without being opened. Null on failure.
std::FILE* fls3_open_file(const char* path);
// Opens the container and builds its table of contents. 0 or 1.
int fls3_open(const char* path);
// Selects the first member whose name contains text. 0 or 1.
int fls3_select(const char* text);
void fls3_deselect();
// 0 when len bytes are left in the selected member, else 1 with the read window's error text.
int fls3_check_length(std::uint64_t len);
// Reads len bytes from the selected member. 0 or 1.
int fls3_read(void* buf, std::uint64_t len);
// Reads one line (at most size - 1 characters) of the selected member. 0 or 1.
int fls3_read_line(char* buf, std::size_t size);
// True while a line read has not yet reached the end of the selected member.
bool fls3_line_pending();
void fls3_close();
int fls3_get_error(char* dst, std::size_t len);

// The table of contents of the open container.
int fls3_entry_count();
const TocEntry* fls3_entry(int index);
