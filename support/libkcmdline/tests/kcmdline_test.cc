// Crafted images, built here, read through a regular file, a pipe and a loop device; every
// failure path runs in a child process, which must end with status 1 and one "FATAL: " line.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "kcmdline/dump_kernel_config.h"
#include "kcmdline/kcmdline.h"
#include "test_support/open_descriptors.h"

namespace {

using ::testing::ExitedWithCode;

constexpr uint64_t kLoad = 0x100000;
constexpr uint64_t kFromPreamble = UINT64_MAX;
constexpr size_t kBlock = KCMDLINE_CONFIG_SIZE;

void PutLe(std::string* out, size_t offset, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) (*out)[offset + i] = static_cast<char>(value >> (8 * i));
}

// An image: key block, preamble and body. Header bytes that the reader ignores, the padding up to
// the declared sizes and the body before the command line are filler, never NUL, so a block read
// from the wrong place shows.
struct Image {
  uint32_t keyblock_size = 112;
  uint32_t preamble_size = 116;
  uint64_t body_load_address = kLoad;
  uint64_t bootloader_address = kLoad + 0x2000;
  std::string body;

  std::string Bytes() const {
    std::string keyblock(std::max<uint32_t>(keyblock_size, 112), 'k');
    PutLe(&keyblock, 16, keyblock_size, 4);
    std::string preamble(std::max<uint32_t>(preamble_size, 116), 'p');
    PutLe(&preamble, 0, preamble_size, 4);
    PutLe(&preamble, 48, body_load_address, 8);
    PutLe(&preamble, 56, bootloader_address, 8);
    return keyblock + preamble + body;
  }
};

// The block as it is expected back: the command line padded with NUL bytes.
std::string Block(std::string_view cmdline) {
  std::string block(cmdline);
  block.resize(kBlock, '\0');
  return block;
}

// A body with the block at offset.
std::string Body(size_t offset, std::string_view cmdline, size_t trailing = 0) {
  return std::string(offset, 'b') + Block(cmdline) + std::string(trailing, 't');
}

class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    char pattern[] = "/tmp/kcmdline_test.XXXXXX";
    const int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = pattern;
    EXPECT_TRUE(base::WriteFile(base::FilePath(path_), content));
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A pipe already holding the whole image, its writing end closed; the reader opens it by path.
class FilledPipe {
 public:
  explicit FilledPipe(const std::string& content) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read_end_ = fds[0];
    EXPECT_GE(fcntl(fds[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(content.size()));
    EXPECT_EQ(write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fds[1]);
  }
  ~FilledPipe() { close(read_end_); }
  std::string path() const { return "/proc/self/fd/" + std::to_string(read_end_); }

 private:
  int read_end_ = -1;
};

// The image on a read-only loop device.
class LoopDevice {
 public:
  static bool Available() { return geteuid() == 0 && access("/dev/loop-control", R_OK) == 0; }

  explicit LoopDevice(std::string content) {
    content.resize((content.size() + 511) / 512 * 512, '\0');
    file_ = std::make_unique<TempFile>(content);
    std::unique_ptr<FILE, int (*)(FILE*)> out(
        popen(("losetup --find --show --read-only " + file_->path()).c_str(), "r"), pclose);
    char line[64] = {};
    if (out && fgets(line, sizeof line, out.get())) device_ = std::string(line, strcspn(line, "\n"));
    EXPECT_FALSE(device_.empty()) << "losetup failed";
  }
  ~LoopDevice() {
    if (!device_.empty()) {
      EXPECT_EQ(system(("losetup -d " + device_).c_str()), 0);
    }
  }
  const std::string& path() const { return device_; }

 private:
  std::unique_ptr<TempFile> file_;
  std::string device_;
};

// The block found at `path`; the call leaves the descriptors as they were.
std::string Find(const std::string& path, uint64_t load_address) {
  const test_support::DescriptorMap before = test_support::OpenDescriptors();
  char* block = FindKernelConfig(path.c_str(), load_address);
  EXPECT_EQ(test_support::DescriptorChanges(before, test_support::OpenDescriptors()), "") << path;
  std::string result(block, kBlock);
  free(block);
  return result;
}

enum class Source { kFile, kPipe, kLoopDevice };

const char* SourceName(Source source) {
  switch (source) {
    case Source::kFile: return "File";
    case Source::kPipe: return "Pipe";
    case Source::kLoopDevice: return "LoopDevice";
  }
  return "";
}

void PrintTo(Source source, std::ostream* out) { *out << SourceName(source); }

std::string FindThrough(Source source, const std::string& image, uint64_t load_address) {
  switch (source) {
    case Source::kFile:
      return Find(TempFile(image).path(), load_address);
    case Source::kPipe:
      return Find(FilledPipe(image).path(), load_address);
    case Source::kLoopDevice:
      return Find(LoopDevice(image).path(), load_address);
  }
  return {};
}

struct FoundCase {
  const char* name;
  Image image;
  uint64_t load_address;
  std::string expected;
};

FoundCase Found(const char* name, Image image, uint64_t load_address, std::string_view cmdline) {
  return {name, std::move(image), load_address, Block(cmdline)};
}

class KcmdlineFound : public ::testing::TestWithParam<Source> {};

TEST_P(KcmdlineFound, ReturnsTheBlockAtTheBootloaderOffset) {
  if (GetParam() == Source::kLoopDevice && !LoopDevice::Available()) {
    GTEST_SKIP() << "loop devices need root and /dev/loop-control";
  }
  const FoundCase cases[] = {
      // Headers exactly as large as their structures: nothing to skip, the body starts at byte
      // 228, and a bootloader 0x2000 above the load address puts the block at its very start.
      Found("no skips", {.body = Body(0, "console=ttyS0")}, kFromPreamble, "console=ttyS0"),
      // Padding after both headers, skipped in several scratch-buffer pieces.
      Found("padded headers",
            {.keyblock_size = 112 + 2500, .preamble_size = 116 + 1024, .body = Body(0, "root=/dev/dm-0")},
            kFromPreamble, "root=/dev/dm-0"),
      Found("block deep in the body",
            {.bootloader_address = kLoad + 0x2000 + 300000, .body = Body(300000, "quiet", 17)},
            kFromPreamble, "quiet"),
      // An explicit load address 0x300 below the preamble's moves the block 0x300 further in.
      Found("explicit load address",
            {.body = Body(0x300, "loglevel=7")}, kLoad - 0x300, "loglevel=7"),
      // The distance is used as a 32-bit count: 4 GiB + 0x10 lands 0x10 into the body.
      Found("distance wraps at 32 bits",
            {.bootloader_address = kLoad + 0x2000 + 0x100000010, .body = Body(0x10, "wrapped")},
            kFromPreamble, "wrapped"),
      // A full block of command line, no NUL at all, ending exactly at the end of the image.
      Found("block fills the image", {.body = std::string(kBlock, 'c')}, kFromPreamble,
            std::string(kBlock, 'c')),
  };
  for (const FoundCase& c : cases) {
    EXPECT_EQ(FindThrough(GetParam(), c.image.Bytes(), c.load_address), c.expected) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, KcmdlineFound,
                         ::testing::Values(Source::kFile, Source::kPipe, Source::kLoopDevice),
                         [](const auto& info) { return SourceName(info.param); });

struct FatalCase {
  const char* name;
  std::string image;
  uint64_t load_address;
  std::string message;
};

std::string Stream(std::string_view text) {
  return "FATAL: FindKernelConfigFromStream: " + std::string(text) + "\n";
}

std::string Truncated(const Image& image, size_t missing) {
  std::string bytes = image.Bytes();
  bytes.resize(bytes.size() - missing);
  return bytes;
}

std::vector<FatalCase> FatalCases() {
  const Image good{.body = Body(0, "console=tty1")};
  return {
      {"empty image", "", kFromPreamble, Stream("not enough data to fill keyblock header")},
      {"short key block header", std::string(111, 'k'), kFromPreamble,
       Stream("not enough data to fill keyblock header")},
      {"keyblock_size below its header", Image{.keyblock_size = 111, .body = Body(0, "")}.Bytes(),
       kFromPreamble, Stream("keyblock_size advances past the end of the blob")},
      {"keyblock_size past the end", Image{.keyblock_size = 5000, .body = ""}.Bytes().substr(0, 3000),
       kFromPreamble, Stream("keyblock_size advances past the end of the blob")},
      {"short preamble header", good.Bytes().substr(0, 112 + 115), kFromPreamble,
       Stream("not enough data to fill preamble")},
      {"preamble_size below its header", Image{.preamble_size = 115, .body = Body(0, "")}.Bytes(),
       kFromPreamble, Stream("preamble_size advances past the end of the blob")},
      {"preamble_size past the end", Image{.preamble_size = 116 + 1025, .body = ""}.Bytes().substr(0, 228 + 1024),
       kFromPreamble, Stream("preamble_size advances past the end of the blob")},
      // 0x70 + 0x74 + 0x1000 = 0x10e4
      {"block beyond the image", Image{.bootloader_address = kLoad + 0x3000, .body = ""}.Bytes(), kFromPreamble,
       Stream("params are outside of the memory blob: 10e4")},
      // A bootloader below load address + 0x2000 gives a distance that wraps to 0xffffe000; the
      // reported offset wraps in 32 bits too: 0xe4 + 0xffffe000.
      {"bootloader below the load address", Image{.bootloader_address = kLoad, .body = Body(0, "")}.Bytes(),
       kFromPreamble, Stream("params are outside of the memory blob: ffffe0e4")},
      {"explicit load address too high", good.Bytes(), kLoad + 1,
       Stream("params are outside of the memory blob: e3")},
      {"image ends 1 byte before the end of the block", Truncated(good, 1), kFromPreamble,
       Stream("Cannot read kernel config")},
  };
}

using KcmdlineFatalDeathTest = ::testing::TestWithParam<Source>;

TEST_P(KcmdlineFatalDeathTest, EndsTheProcessWithOneLine) {
  for (const FatalCase& c : FatalCases()) {
    if (GetParam() == Source::kFile) {
      TempFile file(c.image);
      EXPECT_EXIT(FindKernelConfig(file.path().c_str(), c.load_address), ExitedWithCode(1),
                  ::testing::Eq(c.message))
          << c.name;
    } else {
      FilledPipe pipe(c.image);
      EXPECT_EXIT(FindKernelConfig(pipe.path().c_str(), c.load_address), ExitedWithCode(1),
                  ::testing::Eq(c.message))
          << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, KcmdlineFatalDeathTest,
                         ::testing::Values(Source::kFile, Source::kPipe),
                         [](const auto& info) { return SourceName(info.param); });

TEST(KcmdlineDeathTest, MissingPathCannotBeOpened) {
  EXPECT_EXIT(FindKernelConfig("/nonexistent/kernel-image", kFromPreamble), ExitedWithCode(1),
              ::testing::Eq("FATAL: FindKernelConfig: Cannot open /nonexistent/kernel-image\n"));
}

TEST(KcmdlineDeathTest, ReadErrorEndsLikeShortData) {
  // A directory opens read-only but every read fails.
  EXPECT_EXIT(FindKernelConfig("/", kFromPreamble), ExitedWithCode(1),
              ::testing::Eq(Stream("not enough data to fill keyblock header")));
}

TEST(KcmdlineDump, ReturnsTheWholeBlockAsText) {
  TempFile file(Image{.body = Body(0, "ro", 100)}.Bytes());
  const test_support::DescriptorMap before = test_support::OpenDescriptors();
  const std::optional<std::string> config = vantle::DumpKernelConfig(base::FilePath(file.path()));
  EXPECT_EQ(test_support::DescriptorChanges(before, test_support::OpenDescriptors()), "");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->size(), kBlock);
  EXPECT_EQ(*config, Block("ro"));
}

TEST(KcmdlineDumpDeathTest, EndsTheProcessOnFailure) {
  TempFile file(std::string(50, 'k'));
  EXPECT_EXIT(vantle::DumpKernelConfig(base::FilePath(file.path())), ExitedWithCode(1),
              ::testing::Eq(Stream("not enough data to fill keyblock header")));
}

}  // namespace
