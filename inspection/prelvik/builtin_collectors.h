// The seven built-in collectors: the fixed drive's partition table, the release image's release
// information, signing keys and stateful partition, the board-info fields of the embedded controller,
// the read-only firmware hash and the board id of the security chip's verification data.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "config.h"
#include "utils/error.h"

namespace inspection {

// Runs the built-in collector `kind` and returns its value.
Result<nlohmann::json> run_builtin_collector(BuiltInCollectorKind kind);

// The firmware updater's manifest: one JSON document, white space around it allowed, arrays and objects
// nested at most 127 levels deep.
Result<nlohmann::json> parse_manifest(const std::string& text);

// The value of "keys" under "host" under `key` in a firmware manifest.
Result<nlohmann::json> firmware_keys_from_manifest(const nlohmann::json& manifest, std::string_view key);

}  // namespace inspection
