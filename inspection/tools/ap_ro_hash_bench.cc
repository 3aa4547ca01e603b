// Hashes a synthetic firmware image through compute_ap_ro_hash (with an image path) and the same bytes
// with `openssl dgst -sha256`, and prints the best time of each and their ratio.
//   inspection_ap_ro_hash_bench [--size-mib 256] [--rounds 5]
// The image's flash map makes the hashed ranges the whole image, so both hash the same bytes; a fake
// firmware utility first on PATH serves the flash map and the HWID location.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "tools/ap_ro_hash.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/strings.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int fail(const std::string& message) {
  std::cerr << "inspection_ap_ro_hash_bench: " << message << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t size_mib = 256;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--size-mib")
      size_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (option == "--rounds")
      rounds = std::atoi(argv[i + 1]);
    else
      return fail("unknown option " + option);
  }
  if (size_mib == 0 || rounds <= 0) return fail("size and rounds must be positive");
  const uint64_t size = size_mib << 20;

  auto dir = inspection::make_temp_dir();
  if (!dir) return fail(dir.error().report());
  const std::string image = *dir + "/image.bin";
  {
    std::ofstream out(image, std::ios::binary);
    std::mt19937_64 random(1);
    std::vector<uint64_t> chunk(1 << 17);
    for (uint64_t written = 0; written < size; written += chunk.size() * 8) {
      for (uint64_t& word : chunk) word = random();
      out.write(reinterpret_cast<const char*>(chunk.data()),
                static_cast<std::streamsize>(std::min<uint64_t>(chunk.size() * 8, size - written)));
    }
  }
  // RO_SECTION is the whole image; TRX is its last 16 bytes, so that the HWID and its digest, placed
  // relative to TRX, and RO_VPD all lie beyond the image and cut nothing out.
  char fmap[256];
  snprintf(fmap, sizeof fmap, "0x0:0x%llx RO_SECTION\n0x%llx:0x%llx TRX\n0x%llx:0x%llx RO_VPD\n",
           static_cast<unsigned long long>(size - 1), static_cast<unsigned long long>(size - 16),
           static_cast<unsigned long long>(size - 1), static_cast<unsigned long long>(size),
           static_cast<unsigned long long>(size + 0xFFF));
  std::filesystem::create_directory(*dir + "/bin");
  const std::string fake = *dir + "/bin/fwforge";
  std::ofstream(fake) << "#!/bin/sh\ncase \"$1\" in\n  dump_fmap) printf '" << fmap
                      << "' ;;\n  show) echo 'hwid 0x100 0x100' ;;\nesac\n";
  chmod(fake.c_str(), 0755);
  const std::string path = *dir + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);

  // Both read the image from the page cache: one untimed run first fills it.
  auto warm = inspection::run_program("openssl", {"dgst", "-sha256", image});
  if (!warm) return fail(warm.error().report());

  double ours = 1e9, theirs = 1e9;
  std::string our_digest, their_digest;
  for (int round = 0; round < rounds; ++round) {
    Clock::time_point start = Clock::now();
    auto digest = inspection::compute_ap_ro_hash(image);
    ours = std::min(ours, seconds_since(start));
    if (!digest) return fail(digest.error().report());
    our_digest = *digest;

    start = Clock::now();
    auto openssl = inspection::run_program("openssl", {"dgst", "-sha256", image});
    theirs = std::min(theirs, seconds_since(start));
    if (!openssl) return fail(openssl.error().report());
    const std::string printed = inspection::stdout_string(*openssl);
    const std::vector<std::string_view> fields = inspection::split_whitespace(printed);
    their_digest = fields.empty() ? "" : std::string(fields.back());
  }
  std::filesystem::remove_all(*dir);
  if (our_digest != their_digest) return fail("digests differ: " + our_digest + " vs " + their_digest);

  printf("image: %llu MiB, best of %d rounds, digest %s\n", static_cast<unsigned long long>(size_mib), rounds,
         our_digest.c_str());
  printf("compute_ap_ro_hash:  %.3f s (%.0f MiB/s)\n", ours, static_cast<double>(size_mib) / ours);
  printf("openssl dgst -sha256: %.3f s (%.0f MiB/s)\n", theirs, static_cast<double>(size_mib) / theirs);
  printf("ratio (ours / openssl): %.3f\n", ours / theirs);
  return 0;
}
