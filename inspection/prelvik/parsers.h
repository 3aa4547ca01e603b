// The output parsers: a command's standard output, decoded as text, turned into a JSON value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config.h"
#include "utils/error.h"

namespace inspection {

// The text without leading and trailing white space, as a JSON string.
nlohmann::json parse_default(std::string_view text);

// Key/value lines as a JSON object of strings; everything from the comment mark on is cut from each line
// first. Never fails.
nlohmann::json parse_dict(const DictParser& parser, std::string_view text);

// With named groups in `pattern`: an object of the groups' texts over all successive matches, a later
// match replacing an earlier value. Without: the first match's whole text, or "Pattern not found: ".
Result<nlohmann::json> parse_regex(std::string_view pattern, std::string_view text);

// The first match of `pattern` in `text`, read with the same character classes as parse_regex: the
// whole match followed by each capturing group's text (empty for a group that took no part), or
// nothing when the pattern does not match.
Result<std::optional<std::vector<std::string>>> first_match(std::string_view pattern, std::string_view text);

// Calls the parser of `parser`'s kind.
Result<nlohmann::json> parse_output(const DataParser& parser, std::string_view text);

}  // namespace inspection
