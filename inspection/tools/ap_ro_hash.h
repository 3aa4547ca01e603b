// The SHA-256 digest over the read-only part of the main firmware image: the read-only section and the
// TRX block, without the read-only vital product data and without the HWID and its digest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace inspection {

// A half-open byte range [start, end) of the image.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

using AreaTable = std::map<std::string, ByteRange>;

// The size of the one buffer through which the image is read.
inline constexpr size_t kHashBufferSize = 4 * 1024 * 1024;

// The digest text (64 lower-case hexadecimal digits) of the read-only ranges of the image at
// `image_path`; without a path, the firmware is first dumped into a new temporary directory, which is
// left in place.
Result<std::string> compute_ap_ro_hash(const std::optional<std::string>& image_path);

// The areas of a flash-map listing: one line per area, a range field "start:last" (hexadecimal, "0x"
// prefixes allowed, the last offset inside the area) and the area's name. A later line with the same
// name replaces an earlier one.
Result<AreaTable> parse_flash_map(std::string_view listing);

// Sorted by start (then end), overlapping and touching ranges merged. Ranges without bytes (an end at
// or before the start) are dropped.
std::vector<ByteRange> normalize_ranges(std::vector<ByteRange> ranges);

// The parts of the normalised `include` ranges outside the normalised `exclude` ranges, ascending.
std::vector<ByteRange> subtract_ranges(const std::vector<ByteRange>& include, const std::vector<ByteRange>& exclude);

// The digest text of the bytes of `ranges` of the file at `path`, one range after the other.
Result<std::string> hash_ranges(const std::string& path, const std::vector<ByteRange>& ranges);

}  // namespace inspection
