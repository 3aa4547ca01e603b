/*
 * Turns a collector configuration into one rendered JSON text. collect_all picks the runner that
 * fits each collector's variant alternative and stores its value under the collector's name; a
 * failure drops everything gathered so far. Redaction works on the assembled object and therefore
 * comes before rendering. render_json hides nothing by itself, so a caller that renders other data
 * has to call redact_secrets first.
 */
#include "collect.h"

#include <charconv>
#include <cmath>
#include <iterator>
#include <type_traits>

#include "prelvik/builtin_collectors.h"
#include "prelvik/parsers.h"
#include "utils/files.h"
#include "utils/process.h"
#include "utils/strings.h"

namespace inspection {

using nlohmann::json;

// The outer keys must equal the collector names used in the configuration, and the inner ones the
// file paths relative to the collector's root, as those become member names. Renaming a collector
// there requires the same change here.
const std::map<std::string, std::vector<std::string>> REDACTED_KEYS = {
    {"ro_vpd", {"stable_device_secret_DO_NOT_SHARE"}},
    {"rw_vpd", {"ubind_attribute", "gbind_attribute"}},
};

namespace {

constexpr const char* kRedacted = "<redacted>";

// The outcome of a command collector: a program that cannot be started is reported without the
// collector's name, so it travels apart from the other failures.
struct CommandOutcome {
  Result<json> value;
  bool started;
};

CommandOutcome run_command(const DataCommand& command) {
  // Only a failure here counts as not started. A parser failure keeps `started` true and so gets
  // the collector's name added in collect_all.
  auto output = program_stdout(command.cmd, command.args);
  if (!output) return {std::move(output).error(), false};
  return {parse_output(command.parser, *output), true};
}

Result<json> collect_files_value(const DataFiles& files) {
  auto paths = collect_files(files.root, files.glob, files.read_content);
  if (!paths) return std::move(paths).error();
  if (!files.read_content) {
    json listing = json::array();
    for (const std::string& path : *paths) listing.push_back(decode_utf8_lossy(path));
    return listing;
  }
  // Matches of a pattern that begins with "/" keep their whole path.
  const std::string prefix = files.root.empty() || files.root.ends_with('/') ? files.root : files.root + "/";
  json contents = json::object();
  for (const std::string& path : *paths) {
    // With root "/sys/firmware/vpd/ro" the path "a" is read as "/sys/firmware/vpd/ro/a". A root
    // ending in "/" gets no second slash, and an empty root leaves the path relative to the
    // working directory. One unreadable file fails the whole collector.
    auto content = read_file(path.starts_with('/') ? path : prefix + path);
    if (!content) return std::move(content).error();
    contents[decode_utf8_lossy(path)] = std::string(trim_whitespace(decode_utf8_lossy(*content)));
  }
  return contents;
}

void append_string(std::string& out, const std::string& text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Writes the shortest digits that read back as the same number, without an exponent; a whole
// double such as 2.0 becomes "2".
template <typename Number>
void append_number(std::string& out, Number number) {
  if constexpr (std::is_floating_point_v<Number>) {
    // JSON has no text for these.
    if (!std::isfinite(number)) {
      out += "null";
      return;
    }
  }
  // Large enough for any double in fixed form: up to 309 digits before the point, or somewhat over
  // 320 after it, plus a sign. That is why the conversion's error code is not consulted.
  char text[512];
  std::to_chars_result written;
  if constexpr (std::is_floating_point_v<Number>)
    written = std::to_chars(std::begin(text), std::end(text), number, std::chars_format::fixed);
  else
    written = std::to_chars(std::begin(text), std::end(text), number);
  out.append(text, written.ptr);
}

void render(const json& value, size_t depth, std::string& out) {
  // Shared by objects and arrays. The iterator's key() is valid only for objects, hence the test
  // inside the loop. At depth 1 items are indented by 4 spaces and the closing bracket by 2; empty
  // containers stay on one line as {} or [].
  const auto open_items = [&](char open, char close, const auto& items) {
    if (items.empty()) {
      out += open;
      out += close;
      return;
    }
    out += open;
    bool first = true;
    for (auto item = items.begin(); item != items.end(); ++item) {
      if (!first) out += ',';
      first = false;
      out += '\n';
      out.append(2 * (depth + 1), ' ');
      if (value.is_object()) {
        append_string(out, item.key());
        out += ": ";
      }
      render(item.value(), depth + 1, out);
    }
    out += '\n';
    out.append(2 * depth, ' ');
    out += close;
  };
  switch (value.type()) {
    case json::value_t::object: open_items('{', '}', value); break;
    case json::value_t::array: open_items('[', ']', value); break;
    case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); break;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; break;
    case json::value_t::number_integer: append_number(out, value.get<int64_t>()); break;
    // Kept apart from the signed case because values above INT64_MAX would turn negative in an
    // int64_t.
    case json::value_t::number_unsigned: append_number(out, value.get<uint64_t>()); break;
    case json::value_t::number_float: append_number(out, value.get<double>()); break;
    default: out += "null"; break;
  }
}

}  // namespace

Result<std::string> collect_all(FaiConfig config) {
  json result = json::object();
  // The map runs in name order, so the failure reported first is always the same one.
  for (auto& [name, collector] : config) {
    Result<json> value = json();
    if (const auto* command = std::get_if<DataCommand>(&collector)) {
      CommandOutcome outcome = run_command(*command);
      if (!outcome.started) return std::move(outcome.value).error();
      value = std::move(outcome.value);
    } else if (const auto* files = std::get_if<DataFiles>(&collector)) {
      value = collect_files_value(*files);
    } else {
      value = run_builtin_collector(std::get<BuiltInCollector>(collector).kind);
    }
    if (!value) return std::move(value).error().context("Failed to collect \"" + name + "\".");
    result[name] = std::move(*value);
  }
  redact_secrets(result);
  return render_json(result);
}

void redact_secrets(json& result) {
  for (const auto& [collector, members] : REDACTED_KEYS) {
    const auto found = result.find(collector);
    // A listed collector may be absent from the configuration or hold something other than an
    // object, such as the array of a plain file listing.
    if (found == result.end() || !found->is_object()) continue;
    for (const std::string& member : members) {
      const auto secret = found->find(member);
      // An absent member is not added, so the placeholder shows that a value was really present.
      if (secret != found->end()) *secret = kRedacted;
    }
  }
}

std::string render_json(const json& value) {
  std::string out;
  render(value, 0, out);
  return out;
}

}  // namespace inspection
