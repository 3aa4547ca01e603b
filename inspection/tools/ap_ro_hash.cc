/*
 * Computes one SHA-256 digest over chosen byte ranges of a firmware image. compute_ap_ro_hash
 * takes an image path or dumps the firmware, reads the flash map and the HWID position from
 * fwforge listings, turns them into include and exclude ranges, and streams what remains through
 * the digest. Ranges are half-open throughout, so the inclusive last offsets of the flash map gain
 * one when parsed. Normalizing must come before subtracting, because the subtraction walks both
 * lists in step and relies on sorted, disjoint input.
 */
#include "tools/ap_ro_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "prelvik/parsers.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "utils/unique_fd.h"

namespace inspection {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
// The areas hashed, and the areas cut out of them, in the order they are looked up.
constexpr const char* kRoSection = "RO_SECTION";
constexpr const char* kTrx = "TRX";
constexpr const char* kRoVpd = "RO_VPD";
// Group 1 is the offset from the start of the TRX block and group 2 the size, both captured
// without their "0x".
constexpr const char* kHwidPattern = "hwid\\s+0x([0-9a-fA-F]+)\\s+0x([0-9a-fA-F]+)";
// The HWID digest: 32 bytes at offset 48 of the TRX block.
constexpr uint64_t kHwidDigestOffset = 48;
constexpr uint64_t kHwidDigestEnd = 80;

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string hex(uint64_t value) {
  // Room for "0x", the 16 digits of a 64-bit value and the terminating null: 2 + 16 + 1 = 19.
  char text[19];
  snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// A hexadecimal number of at most 64 bits; leading "0x" prefixes are dropped first.
Result<uint64_t> parse_hex(std::string_view text) {
  std::string_view digits = text;
  while (digits.starts_with("0x")) digits.remove_prefix(2);
  // Catches a bare "0x" as well as an empty field; either would otherwise come out as 0.
  if (digits.empty()) return Error("Invalid hexadecimal number: " + quoted(text));
  uint64_t value = 0;
  for (char c : digits) {
    const int digit = hex_digit_value(c);
    if (digit < 0) return Error("Invalid hexadecimal number: " + quoted(text));
    // Checked before the shift: a value above kMax >> 4 has a bit set in its top four, which the
    // shift would drop. Leading zeros therefore do not count towards the limit.
    if (value > (kMax >> 4)) return Error("Hexadecimal number does not fit in 64 bits: " + quoted(text));
    value = value << 4 | static_cast<uint64_t>(digit);
  }
  return value;
}

// a + b, or an error when the sum does not fit in 64 bits.
Result<uint64_t> add(uint64_t a, uint64_t b, const std::string& what) {
  // Compares by subtraction because a + b itself would wrap around. A sum of exactly kMax is
  // accepted.
  if (b > kMax - a) return Error(what + " ends beyond 64 bits");
  return a + b;
}

Result<std::string> dump_firmware() {
  auto dir = make_temp_dir();
  if (!dir) return dir;
  std::string image = *dir + "/bios.bin";
  // What the dump prints and how it ends do not matter: a missing image shows up in the flash map.
  auto dumped = run_program("fwforge", {"read", image});
  if (!dumped) return std::move(dumped).error();
  return image;
}

Result<AreaTable> read_flash_map(const std::string& image) {
  auto listing = program_stdout("fwforge", {"dump_fmap", "-F", image});
  if (!listing) return std::move(listing).error();
  return parse_flash_map(*listing);
}

// "HWID" and "HWID_DIGEST", placed inside the TRX block that starts at `trx_start`.
Result<std::vector<ByteRange>> read_hwid_areas(const std::string& image, uint64_t trx_start) {
  auto listing = program_stdout("fwforge", {"show", image});
  if (!listing) return std::move(listing).error();
  auto match = first_match(kHwidPattern, *listing);
  if (!match) return std::move(match).error();
  // The outer value tells whether the search itself failed, the inner one whether the listing had
  // a match.
  if (!*match) return Error("No HWID section in bios content.");
  auto offset = parse_hex((**match)[1]);
  if (!offset) return std::move(offset).error();
  auto size = parse_hex((**match)[2]);
  if (!size) return std::move(size).error();
  // The listed offset is relative to TRX. With TRX at 0x1000, offset 0x100 and size 0x100, the
  // HWID area becomes [0x1100, 0x1200).
  auto start = add(trx_start, *offset, "HWID");
  if (!start) return std::move(start).error();
  auto end = add(*start, *size, "HWID");
  if (!end) return std::move(end).error();
  auto digest_end = add(trx_start, kHwidDigestEnd, "HWID_DIGEST");
  if (!digest_end) return std::move(digest_end).error();
  // trx_start + 48 cannot wrap, since trx_start + 80 has just been found to fit.
  return std::vector<ByteRange>{{*start, *end}, {trx_start + kHwidDigestOffset, *digest_end}};
}

Result<std::vector<ByteRange>> hashed_ranges(const std::string& image) {
  auto areas = read_flash_map(image);
  if (!areas) return std::move(areas).error().context("Failed to get FMAP from " + image);
  // Checked up front so that the at() calls below cannot throw for a missing area.
  for (const char* name : {kRoSection, kTrx, kRoVpd}) {
    if (!areas->contains(name)) return Error(std::string(name) + " not found in BIOS file");
  }
  auto hwid = read_hwid_areas(image, areas->at(kTrx).start);
  if (!hwid) return std::move(hwid).error().context("Failed to get HWID sections from " + image);
  // The two areas may overlap; merging them keeps shared bytes from entering the digest twice.
  const std::vector<ByteRange> include = normalize_ranges({areas->at(kRoSection), areas->at(kTrx)});
  const std::vector<ByteRange> exclude = normalize_ranges({areas->at(kRoVpd), (*hwid)[0], (*hwid)[1]});
  return subtract_ranges(include, exclude);
}

// Lets unique_ptr release the digest context through OpenSSL's own function on each return path.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// One malformed line fails the whole listing; fields after the second are ignored. The line
// "0x0:0xfff TRX" gives TRX the range [0, 0x1000).
Result<AreaTable> parse_flash_map(std::string_view listing) {
  AreaTable areas;
  for (std::string_view line : split_lines(trim_whitespace(listing))) {
    const std::vector<std::string_view> fields = split_whitespace(line);
    if (fields.size() < 2) return Error("Malformed FMAP line: " + quoted(line));
    const std::vector<std::string_view> range = split(fields[0], ':');
    if (range.size() < 2) return Error("Malformed FMAP range: " + quoted(fields[0]));
    auto start = parse_hex(range[0]);
    if (!start) return std::move(start).error();
    auto last = parse_hex(range[1]);
    if (!last) return std::move(last).error();
    // Turns the inclusive last offset into an exclusive end. A last offset of kMax has no such end
    // and is an error.
    auto end = add(*last, 1, "Area " + std::string(fields[1]));
    if (!end) return std::move(end).error();
    areas.insert_or_assign(std::string(fields[1]), ByteRange{*start, *end});
  }
  return areas;
}

std::vector<ByteRange> normalize_ranges(std::vector<ByteRange> ranges) {
  // An empty range left in could become an entry of its own; as an exclude range, [5, 5) would
  // split [0, 10) into two pieces.
  std::erase_if(ranges, [](const ByteRange& r) { return r.end <= r.start; });
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  std::vector<ByteRange> merged;
  for (const ByteRange& range : ranges) {
    // Thanks to the sort, a range can only join the last merged one. The max keeps the end of [0,
    // 10) when [2, 5) follows.
    if (!merged.empty() && range.start <= merged.back().end)
      merged.back().end = std::max(merged.back().end, range.end);
    else
      merged.push_back(range);
  }
  return merged;
}

// Within an include range, `start` marks the first byte neither emitted nor cut out yet. Taking
// [20, 30) and [90, 120) from [0, 100) emits [0, 20) and [30, 90); `start` then stands at 120, so
// no tail is added.
std::vector<ByteRange> subtract_ranges(const std::vector<ByteRange>& include, const std::vector<ByteRange>& exclude) {
  std::vector<ByteRange> out;
  size_t first = 0;
  for (const ByteRange& range : include) {
    uint64_t start = range.start;
    // Exclude ranges that end here or earlier touch no later include range either.
    while (first < exclude.size() && exclude[first].end <= start) ++first;
    // A separate index is used because an exclude range that reaches past this include range may
    // also cut into the next one, so `first` must not skip it.
    for (size_t k = first; k < exclude.size() && exclude[k].start < range.end && start < range.end; ++k) {
      if (start < exclude[k].start) out.push_back({start, exclude[k].start});
      start = std::max(start, exclude[k].end);
    }
    if (start < range.end) out.push_back({start, range.end});
  }
  return out;
}

Result<std::string> hash_ranges(const std::string& path, const std::vector<ByteRange>& ranges) {
  // open() would stop at the embedded null and use a shorter path than the one given.
  if (path.find('\0') != std::string::npos) return Error::from_errno(EINVAL);
  const UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::last_os_error();

  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return Error("Cannot start a SHA-256 digest");
  const std::unique_ptr<char[]> buffer(new char[kHashBufferSize]);

  for (const ByteRange& range : ranges) {
    // Offsets beyond the largest file offset fail here with EINVAL.
    if (lseek(fd.get(), static_cast<off_t>(range.start), SEEK_SET) < 0) return Error::last_os_error();
    uint64_t position = range.start;
    while (position < range.end) {
      // Capped at the end of the range so that bytes after it stay out of the digest.
      const size_t wanted = static_cast<size_t>(std::min<uint64_t>(range.end - position, kHashBufferSize));
      const ssize_t n = read(fd.get(), buffer.get(), wanted);
      if (n < 0) {
        // A signal interrupted the read before any byte arrived; position is unchanged, so the
        // same read is repeated.
        if (errno == EINTR) continue;
        return Error::last_os_error();
      }
      // End of file inside a range is an error, because a digest over fewer bytes would look just
      // like a complete one.
      if (n == 0)
        return Error("Image ends at offset " + hex(position) + ", inside the hashed range " + hex(range.start) +
                     ".." + hex(range.end));
      EVP_DigestUpdate(context.get(), buffer.get(), static_cast<size_t>(n));
      // A read may return less than wanted. The file offset has moved by the same n, so the next
      // read continues without another seek.
      position += static_cast<uint64_t>(n);
    }
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return Error("Cannot finish a SHA-256 digest");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kDigits[digest[i] >> 4];
    text += kDigits[digest[i] & 0xF];
  }
  return text;
}

Result<std::string> compute_ap_ro_hash(const std::optional<std::string>& image_path) {
  std::string image;
  if (image_path) {
    image = *image_path;
  } else {
    auto dumped = dump_firmware();
    if (!dumped) return std::move(dumped).error().context("Failed to dump BIOS.");
    image = *dumped;
  }
  auto ranges = hashed_ranges(image);
  if (!ranges) return std::move(ranges).error().context("Failed to get AP RO hash sections.");
  return hash_ranges(image, *ranges).context("Failed to calculate AP RO hash.");
}

}  // namespace inspection
