// libFuzzer target over the container reader and the meta reader: the input is a container file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "fls3.h"
#include "meta.h"

namespace {

int container_fd() {
  static const int fd = memfd_create("container", 0);
  return fd;
}

// Reads a little of the selected member by lines and by blocks.
void read_member(std::uint64_t length) {
  char line[64];
  for (int i = 0; i < 8 && fls3_read_line(line, sizeof line) == 0; ++i) {
  }
  char block[512];
  for (int i = 0; i < 4 && length > 0; ++i) {
    const std::uint64_t n = length < sizeof block ? length : sizeof block;
    if (fls3_read(block, n) != 0) break;
    length -= n;
  }
  fls3_deselect();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The readers print their error reports on standard output.
  return std::freopen("/dev/null", "w", stdout) == nullptr ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = container_fd();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);

  if (fls3_open(path) == 0) {
    for (int i = 0; i < fls3_entry_count(); ++i) {
      const TocEntry* entry = fls3_entry(i);
      if (fls3_select(entry->name) == 0) read_member(entry->size);
    }
    fls3_close();
  }

  if (meta_parse(path) == 0) {
    BootFile boot;
    for (const char* type : {"PSI", "EBL"}) {
      if (meta_find_boot_file(type, &boot) == 0 && fls3_select(boot.name) == 0) read_member(boot.size);
    }
    DownloadFile file;
    while (meta_take_download_file("", &file) == 0) {
      if (fls3_select(file.sec_pack) == 0) read_member(2048);
      for (const Region& region : file.region) {
        if (region.name[0] != '\0' && fls3_select(region.name) == 0) read_member(region.used_length);
      }
    }
  }
  meta_close();
  return 0;
}
