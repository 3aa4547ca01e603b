/*
 * Answers string property lookups from a directory tree, where a node is a directory and a
 * property is a file whose bytes are the value. The fake answers the same lookups from an
 * in-memory map filled beforehand. Both assign the output only on success, so a caller's default
 * survives a failed lookup.
 */
#include "tavr_config/tavr_config.h"

#include <cstdlib>

#include "tavr_config/fake_tavr_config.h"

namespace vantle {

namespace {

constexpr char kDefaultRoot[] = "/usr/share/tavr-config/model";
constexpr char kRootVariable[] = "PLATFORM_TAVR_CONFIG_ROOT";

// A variable that is set but empty counts as unset.
base::FilePath DefaultRoot() {
  const char* root = getenv(kRootVariable);
  return base::FilePath(root && *root ? root : kDefaultRoot);
}

// Node paths are absolute; a property is one name. Neither may lead out of the tree.
bool ValidLookup(const std::string& path, const std::string& property) {
  const base::FilePath node(path);
  return node.IsAbsolute() && !node.ReferencesParent() && !property.empty() &&
         property.find('/') == std::string::npos && property != "." && property != "..";
}

}  // namespace

TavrConfig::TavrConfig() : root_(DefaultRoot()) {}

TavrConfig::TavrConfig(const base::FilePath& root) : root_(root) {}

bool TavrConfig::GetString(const std::string& path, const std::string& property,
                           std::string* val_out) {
  if (!ValidLookup(path, property)) return false;
  // The first component of an absolute path is "/", which Append would reject. Path "/a/b" with
  // property "p" reads <root>/a/b/p.
  base::FilePath file = root_;
  for (const std::string& component : base::FilePath(path).GetComponents()) {
    if (component != "/") file = file.Append(component);
  }
  file = file.Append(property);
  // A child node can carry the requested name; it is not a property.
  if (base::DirectoryExists(file)) return false;
  std::string value;
  if (!base::ReadFileToString(file, &value)) return false;
  *val_out = std::move(value);
  return true;
}

void FakeTavrConfig::SetString(const std::string& path, const std::string& property,
                               const std::string& value) {
  values_[{path, property}] = value;
}

bool FakeTavrConfig::GetString(const std::string& path, const std::string& property,
                               std::string* val_out) {
  const auto it = values_.find({path, property});
  if (it == values_.end()) return false;
  *val_out = it->second;
  return true;
}

}  // namespace vantle
