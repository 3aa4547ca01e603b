// The collection loop: every collector of a configuration run once, the values gathered into one JSON
// object keyed by collector name, listed vital-product-data members hidden, and the object rendered as
// indented text.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "utils/error.h"

namespace inspection {

// Collector name to the names of the members whose values are hidden.
extern const std::map<std::string, std::vector<std::string>> REDACTED_KEYS;

// Runs the collectors in name order and returns the rendered result (no trailing newline). The first
// failure ends the run: a command that cannot be started as its bare operating-system error, any other
// failure under "Failed to collect \"<name>\".".
Result<std::string> collect_all(FaiConfig config);

// Replaces, in the object values of the collectors that REDACTED_KEYS names, the value of each listed
// member present by "<redacted>".
void redact_secrets(nlohmann::json& result);

// The JSON text of `value`: members and elements one per line, indented by two spaces per level,
// object members in their (byte) order, "/" and U+007F unescaped, other control characters as
// \u00xx; numbers in plain decimal; no line break at the end.
std::string render_json(const nlohmann::json& value);

}  // namespace inspection
