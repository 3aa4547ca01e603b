#include "prelvik/builtin_collectors.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "device_helpers.h"
#include "prelvik/parsers.h"
#include "tools/ap_ro_hash.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/strings.h"
#include "utils/unique_fd.h"

namespace inspection {

namespace {

using nlohmann::json;

constexpr const char* kPartitionRowPattern = "(?P<start>\\d+)\\s+(?P<size>\\d+)\\s+(?P<partition>\\d+)\\s+(?P<type>.+)";
constexpr std::string_view kQbdListHeader = "<tag> is one of";
constexpr const char* kQbdFieldPattern = "(\\d+):\\s*([A-Z_]+)";
constexpr const char* kQbdUintPattern = "As uint:\\s*(\\d+)";
constexpr const char* kStatefulPatterns[] = {
    "*",
    "dev_image/*",
    "unencrypted/import_extensions/extensions/*.bmq",
    "unencrypted/dlc-factory-images/*/package/dlc.img",
};
// The board id: four bytes at offset 12 of the verification-data region, stored in reverse order.
constexpr off_t kBoardIdOffset = 12;
constexpr size_t kBoardIdSize = 4;
// Arrays and objects of the manifest nest at most this many levels deep (the outermost is level 1), as
// in the configuration: its value is copied and printed level by level.
constexpr int kMaxManifestDepth = 127;
struct ManifestTooDeep {};

// Mounts `device` read-only at a new mount point and returns the mount point.
Result<std::string> mount_read_only(const std::string& device) {
  auto mount_point = make_temp_dir();
  if (!mount_point) return mount_point;
  if (auto mounted = mount_partition(device, *mount_point, MS_RDONLY); !mounted) return std::move(mounted).error();
  return mount_point;
}

Result<json> partition_table() {
  auto drive = get_fixed_drive();
  if (!drive) return std::move(drive).error();
  auto listing = program_stdout("vexpart", {"show", "-q", *drive});
  if (!listing) return std::move(listing).error();
  json rows = json::array();
  for (std::string_view line : split_lines(*listing)) {
    auto row = parse_regex(kPartitionRowPattern, line);
    if (!row) return row;
    if (!row->empty()) rows.push_back(std::move(*row));
  }
  return rows;
}

Result<json> release_image_info() {
  auto partition = get_release_partition();
  if (!partition) return std::move(partition).error();
  auto mount_point = mount_read_only(*partition);
  if (!mount_point) return std::move(mount_point).error();
  // A failure from here to the unmount leaves the partition mounted.
  auto text = read_text_file(*mount_point + "/etc/lsb-release");
  if (!text) return std::move(text).error();
  if (auto unmounted = unmount_partition(*mount_point); !unmounted) return std::move(unmounted).error();
  return parse_dict(DictParser{"=", std::nullopt}, *text);
}

Result<json> signing_keys() {
  auto partition = get_release_partition();
  if (!partition) return std::move(partition).error();
  auto mount_point = mount_read_only(*partition);
  if (!mount_point) return std::move(mount_point).error();
  // A failure from here to the unmount leaves the partition mounted.
  auto output = program_stdout(*mount_point + "/usr/sbin/tavrin-firmwareupdate", {"--manifest"});
  if (!output) return std::move(output).error();
  auto manifest = parse_manifest(*output);
  if (!manifest) return manifest;
  if (auto unmounted = unmount_partition(*mount_point); !unmounted) return std::move(unmounted).error();
  // The identity tool runs only once the partition is unmounted.
  auto key = get_firmware_manifest_key();
  if (!key) return std::move(key).error();
  return firmware_keys_from_manifest(*manifest, *key);
}

// A "As uint:" number: a JSON number, unsigned when it fits in 64 bits and floating-point beyond.
std::optional<json> qbd_number(std::string_view digits) {
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t value;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error == std::errc() && end == digits.data() + digits.size()) return json(value);
  return json(std::strtod(std::string(digits).c_str(), nullptr));
}

Result<json> qbd_data() {
  auto listing = run_program("mcuprobe", {"qbd", "get"});
  if (!listing) return std::move(listing).error();
  const std::string text = stderr_string(*listing);
  json fields = json::object();
  bool in_list = false;
  for (std::string_view line : split_lines(text)) {
    if (!in_list) {
      in_list = trim_whitespace(line).starts_with(kQbdListHeader);
      continue;
    }
    auto field = first_match(kQbdFieldPattern, line);
    if (!field) return std::move(field).error();
    if (!*field) continue;
    const std::string& tag = (**field)[1];
    const std::string& name = (**field)[2];
    auto value_text = program_stdout("mcuprobe", {"qbd", "get", tag});
    if (!value_text) return std::move(value_text).error();
    if (value_text->empty()) continue;
    auto number = first_match(kQbdUintPattern, *value_text);
    if (!number) return std::move(number).error();
    std::optional<json> value;
    if (*number) value = qbd_number((**number)[1]);
    fields[name] = value ? std::move(*value) : json(std::string(trim_whitespace(*value_text)));
  }
  return fields;
}

Result<json> device_ap_ro_hash() {
  auto digest = compute_ap_ro_hash(std::nullopt);
  if (!digest) return std::move(digest).error();
  return json(std::move(*digest));
}

Result<json> release_image_stateful_partition() {
  auto device = get_stateful_partition();
  if (!device) return std::move(device).error();
  auto mount_point = mount_read_only(*device);
  if (!mount_point) return std::move(mount_point).error();
  // A failure from here to the unmount leaves the partition mounted.
  json paths = json::array();
  for (const char* pattern : kStatefulPatterns) {
    auto files = collect_files(*mount_point, pattern, false);
    if (!files) return std::move(files).error();
    for (const std::string& file : *files) paths.push_back(decode_utf8_lossy(file));
  }
  if (auto unmounted = unmount_partition(*mount_point); !unmounted) return std::move(unmounted).error();
  return paths;
}

// The board id in the region file, which is deleted as soon as it is open.
Result<json> read_board_id(TempFile& region) {
  const UniqueFd fd(open(region.path().c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Error::last_os_error();
  region.remove();
  std::string bytes(kBoardIdSize, '\0');
  size_t got = 0;
  while (got < kBoardIdSize) {
    const ssize_t n = pread(fd.get(), bytes.data() + got, kBoardIdSize - got, kBoardIdOffset + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::last_os_error();
    }
    if (n == 0) return Error("Region file ends before the board id: fewer than 4 bytes at offset 12");
    got += static_cast<size_t>(n);
  }
  std::reverse(bytes.begin(), bytes.end());
  if (!is_valid_utf8(bytes)) return Error("Board id is not valid UTF-8");
  return json(std::move(bytes));
}

Result<json> ro_qmvvd_board_id() {
  auto region = TempFile::create("ro_qmvvd");
  if (!region) return std::move(region).error();
  const std::vector<std::string> args = {"read", "--region", "RO_QMVVD", region->path()};
  // The read shares this program's standard streams: whatever this program has buffered goes first.
  std::cout.flush();
  std::fflush(stdout);
  auto status = run_program_inheriting("fwforge", args);
  if (!status) return std::move(status).error();
  if (status->success()) return read_board_id(*region);
  // A failed read is reported by its second run's standard error, and the board id stays empty.
  auto again = run_program("fwforge", args);
  if (!again) return std::move(again).error();
  std::cout << stderr_string(*again) << '\n' << std::flush;
  return json("");
}

}  // namespace

Result<json> parse_manifest(const std::string& text) {
  try {
    // The reader gives the depth of the value that starts, counted from 0 for the outermost.
    return json::parse(text, [](int depth, json::parse_event_t event, json&) {
      if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
          depth >= kMaxManifestDepth)
        throw ManifestTooDeep{};
      return true;
    });
  } catch (const ManifestTooDeep&) {
    return Error("recursion limit exceeded: the manifest nests arrays and objects more than " +
                 std::to_string(kMaxManifestDepth) + " levels deep");
  } catch (const json::exception& e) {
    // Drop the reader's "[json.exception...] " tag.
    std::string_view message = e.what();
    if (message.starts_with("[json.exception.")) message.remove_prefix(std::min(message.find("] ") + 2, message.size()));
    return Error(std::string(message));
  }
}

Result<json> firmware_keys_from_manifest(const json& manifest, std::string_view key) {
  // find() gives end() for values that are not objects.
  const auto image = manifest.find(std::string(key));
  if (image == manifest.end()) return Error("Unable to get firmware image from manifest.");
  const auto host = image->find("host");
  if (host == image->end()) return Error("Unable to get firmware info from manifest.");
  const auto keys = host->find("keys");
  if (keys == host->end()) return Error("Unabel to get keys from manifest.");
  return *keys;
}

Result<json> run_builtin_collector(BuiltInCollectorKind kind) {
  switch (kind) {
    case BuiltInCollectorKind::PartitionTable: return partition_table();
    case BuiltInCollectorKind::ReleaseImageInfo: return release_image_info();
    case BuiltInCollectorKind::SigningKeys: return signing_keys();
    case BuiltInCollectorKind::QbdData: return qbd_data();
    case BuiltInCollectorKind::DeviceApRoHash: return device_ap_ro_hash();
    case BuiltInCollectorKind::ReleaseImageStatefulPartition: return release_image_stateful_partition();
    case BuiltInCollectorKind::RoQmvvdBoardId: return ro_qmvvd_board_id();
  }
  return Error("Unknown built-in collector");
}

}  // namespace inspection
