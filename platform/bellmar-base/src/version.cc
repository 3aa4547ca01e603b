/*
 * Turns dotted text into a list of numbers, and orders and prints such lists. The parsed list is
 * stored only once every part has passed, so bad text never leaves half a version behind.
 * Comparing needs two valid versions, while printing accepts an invalid one.
 */
#include "base/version.h"

#include <ostream>

#include "base/logging.h"
#include "base/strings.h"

namespace base {

Version::Version(std::string_view version_string) {
  std::vector<uint32_t> components;
  for (std::string_view part :
       SplitStringPiece(version_string, ".", KEEP_WHITESPACE, SPLIT_WANT_ALL)) {
    unsigned value;
    // Leaves components_ empty. "1..2" ends here because of its empty middle part, "+1" because of
    // its sign.
    if (part.empty() || part[0] == '+' || !StringToUint(part, &value)) return;
    components.push_back(value);
  }
  components_ = std::move(components);
}

Version::Version(std::vector<uint32_t> components) : components_(std::move(components)) {}

int Version::CompareTo(const Version& other) const {
  CHECK(IsValid());
  CHECK(other.IsValid());
  const size_t count = std::max(components_.size(), other.components_.size());
  for (size_t i = 0; i < count; ++i) {
    // Missing components count as 0: "1.2" equals "1.2.0", and "1.2" is below "1.10" because 2 <
    // 10 as numbers.
    const uint32_t a = i < components_.size() ? components_[i] : 0;
    const uint32_t b = i < other.components_.size() ? other.components_[i] : 0;
    if (a != b) return a < b ? -1 : 1;
  }
  return 0;
}

std::string Version::GetString() const {
  if (!IsValid()) return "invalid";
  std::string text;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i) text.push_back('.');
    text.append(std::to_string(components_[i]));
  }
  return text;
}

std::ostream& operator<<(std::ostream& out, const Version& version) {
  return out << version.GetString();
}

}  // namespace base
