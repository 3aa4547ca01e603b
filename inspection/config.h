// The collector configuration: which collectors the inspection runs and what each collects.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/error.h"

namespace inspection {

// The built-in collectors, in declaration order.
enum class BuiltInCollectorKind {
  PartitionTable,
  ReleaseImageInfo,
  SigningKeys,
  QbdData,
  DeviceApRoHash,
  ReleaseImageStatefulPartition,
  RoQmvvdBoardId,
};

inline constexpr std::array<BuiltInCollectorKind, 7> kBuiltInCollectorKinds = {
    BuiltInCollectorKind::PartitionTable,   BuiltInCollectorKind::ReleaseImageInfo,
    BuiltInCollectorKind::SigningKeys,      BuiltInCollectorKind::QbdData,
    BuiltInCollectorKind::DeviceApRoHash,   BuiltInCollectorKind::ReleaseImageStatefulPartition,
    BuiltInCollectorKind::RoQmvvdBoardId,
};

// The name a built-in collector has in the configuration ("partition_table", ...).
std::string_view builtin_collector_name(BuiltInCollectorKind kind);

// The trimmed output as one JSON string.
struct DefaultParser {
  bool operator==(const DefaultParser&) const = default;
};

// Key/value lines as a JSON object.
struct DictParser {
  std::string delimiter;
  std::optional<std::string> comment_mark;
  bool operator==(const DictParser&) const = default;
};

// Named groups of a regular expression as a JSON object.
struct RegexParser {
  std::string pattern;
  bool operator==(const RegexParser&) const = default;
};

using DataParser = std::variant<DefaultParser, DictParser, RegexParser>;

// Runs a program and turns its standard output into JSON.
struct DataCommand {
  std::string cmd;
  std::vector<std::string> args;
  DataParser parser;
  bool operator==(const DataCommand&) const = default;
};

// Lists the files a pattern matches under a directory, or maps each to its content.
struct DataFiles {
  std::string root;
  std::string glob = "**/*";
  bool read_content = false;
  bool operator==(const DataFiles&) const = default;
};

// Runs one of the built-in collectors.
struct BuiltInCollector {
  BuiltInCollectorKind kind;
  bool operator==(const BuiltInCollector&) const = default;
};

using Collector = std::variant<DataCommand, DataFiles, BuiltInCollector>;

// Collector name to collector. The map's order is its own (by name), not the configuration text's.
using FaiConfig = std::map<std::string, Collector>;

// The built-in configuration, printed verbatim by the dump-config option.
extern const std::string_view DEFAULT_CONFIG;

// Reads a configuration from JSON text. Errors name the fault and end with " at line L column C".
Result<FaiConfig> parse_config(std::string_view text);

// The largest configuration file read; the caller may name any file, /dev/zero too.
inline constexpr size_t kMaxConfigSize = 16 << 20;

// Reads the configuration file at `path` (at most kMaxConfigSize bytes), or the built-in configuration
// when no path is given.
Result<FaiConfig> load_config(const std::optional<std::string>& path);

}  // namespace inspection
