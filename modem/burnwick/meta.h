// Reader of a container's meta file "meta.json": a line-oriented reader that flattens nested keys
// into dotted paths and keeps the boot files and download files.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kMetaBootFiles = 2;
constexpr int kMetaDownloadFiles = 20;
constexpr int kMetaRegions = 8;
constexpr std::size_t kMetaTextSize = 128;

struct BootFile {
  char name[kMetaTextSize];
  char type[kMetaTextSize];
  std::uint32_t size;
};

struct Region {
  char name[kMetaTextSize];
  std::uint32_t addr;
  std::uint32_t used_length;
};

struct DownloadFile {
  char orig_file_name[kMetaTextSize];
  char sec_pack[kMetaTextSize];
  char orig_file_type[kMetaTextSize];
  Region region[kMetaRegions];
};

// Resets the records, opens the container and reads its meta file; the container stays open with
// nothing selected. 0 or 1.
int meta_parse(const char* path);
int meta_get_error(char* dst, std::size_t len);
// Copies out the first boot file whose name contains text. 0 or 1.
int meta_find_boot_file(const char* text, BootFile* out);
// Takes the next untaken download record of the wanted type (any type when it is empty).
// 0, or 1 when none is left.
int meta_take_download_file(const char* type, DownloadFile* out);
void meta_close();
