// libFuzzer target over the report-descriptor parser and the two text readers. The first byte picks
// the reader; the rest is the descriptor or the file.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "image_files.h"
#include "report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 3;
  ++data;
  --size;
  if (which == 0) {
    lumetra::ReportDescriptor rd(data, size);
    const std::string text = lumetra::dumpReportDescriptor(rd);
    for (const auto& item : rd.items()) (void)item->payload();
    return text.empty() && !rd.items().empty() ? 1 : 0;
  }
  static std::FILE* sink = std::fopen("/dev/null", "w");
  const int fd = memfd_create("padforge-fuzz", 0);
  if (fd < 0) return 0;
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  lumetra::Image image;
  if (which == 1) {
    lumetra::readHidDescriptorFile(path.c_str(), image, sink, sink);
    if (image.size() > 48 * 256) __builtin_trap();  // beyond pages 192 to 239
  } else {
    lumetra::readParameterFile(path.c_str(), image, sink, sink);
    if (!image.empty() && image.size() != 16 + 1024) __builtin_trap();
  }
  close(fd);
  return 0;
}
