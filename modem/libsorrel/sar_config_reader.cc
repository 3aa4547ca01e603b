/*
 * Picks one configuration file for a radio by its name and turns the file's JSON into a
 * dictionary. GetSarConfigDict walks the numbered configuration nodes, filters the paths by base
 * name, and reads the chosen file through the delegate. Each failing stage logs one error and
 * gives no value; there is no falling back to a later file once one is selected.
 */
#include "libsorrel/sar_config_reader.h"

#include <cstdio>
#include <string_view>
#include <utility>

#include "base/json_reader.h"
#include "base/logging.h"

namespace libsorrel {
namespace {

constexpr int kMaxConfigIndex = 100;
constexpr char kConfigPathFormat[] = "/proximity-sensor/ondrel-config/%i/file";

// The search is case-sensitive, so "Cellular" does not contain "cellular".
bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool NamesCellular(std::string_view text) {
  return Contains(text, "cellular") || Contains(text, "lte");
}

}  // namespace

const char SarConfigReader::kSystemPathProperty[] = "system-path";

SarConfigReader::Delegate::~Delegate() = default;

SarConfigReader::SarConfigReader(vantle::TavrConfigInterface* config, std::string name,
                                 Delegate* delegate)
    : config_(config), name_(std::move(name)), delegate_(delegate) {}

SarConfigReader::~SarConfigReader() = default;

bool SarConfigReader::isCellular() const { return NamesCellular(name_); }

bool SarConfigReader::isWifi() const { return Contains(name_, "wifi"); }

std::optional<base::Value::Dict> SarConfigReader::GetSarConfigDict() const {
  std::optional<base::FilePath> selected;
  // Indexes 0 to 99 are tried and the first acceptable path wins. Gaps are allowed, since a node
  // without the property is just passed over.
  for (int index = 0; index < kMaxConfigIndex && !selected; ++index) {
    // The index has at most two digits, no longer than the "%i" it replaces, so the path always
    // fits.
    char node[sizeof(kConfigPathFormat) + 8];
    snprintf(node, sizeof(node), kConfigPathFormat, index);
    std::string value;
    if (!config_->GetString(node, kSystemPathProperty, &value)) {
      continue;
    }
    const base::FilePath path(value);
    const std::string base_name = path.BaseName().value();
    // The two tests are independent. A name with both words, such as "lte_wifi", needs a file name
    // that satisfies both, while a name with neither accepts the first configured path.
    if (isCellular() && !NamesCellular(base_name)) continue;
    if (isWifi() && !Contains(base_name, "wifi")) continue;
    selected = path;
  }
  if (!selected) {
    LOG(ERROR) << "Failed to find the config in TavrConfig";
    return std::nullopt;
  }

  const std::optional<std::string> text = delegate_->ReadFileToString(*selected);
  if (!text) {
    LOG(ERROR) << "Failed to read config from " << selected->value();
    return std::nullopt;
  }
  std::optional<base::Value> value = base::JSONReader::Read(*text);
  if (!value) {
    LOG(ERROR) << "Failed to parse : " << *text;
    return std::nullopt;
  }
  if (!value->is_dict()) {
    LOG(ERROR) << "Failed to parse root dictionary from " << *text;
    return std::nullopt;
  }
  // The dictionary is moved out of the parsed value rather than copied.
  return std::move(*value).TakeDict();
}

SarConfigReaderDelegateImpl::~SarConfigReaderDelegateImpl() = default;

std::optional<std::string> SarConfigReaderDelegateImpl::ReadFileToString(
    const base::FilePath& path) {
  std::string contents;
  if (!base::ReadFileToString(path, &contents)) return std::nullopt;
  return contents;
}

}  // namespace libsorrel
