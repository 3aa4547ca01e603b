// Dotted version numbers such as "5.10.0".
#ifndef BASE_VERSION_H_
#define BASE_VERSION_H_

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class Version {
 public:
  // An invalid version.
  Version() = default;
  // Non-empty components of decimal digits separated by "."; anything else gives an invalid version.
  explicit Version(std::string_view version_string);
  explicit Version(std::vector<uint32_t> components);

  bool IsValid() const { return !components_.empty(); }
  // -1, 0 or 1; missing trailing components count as 0 (5.10 equals 5.10.0). Both must be valid.
  int CompareTo(const Version& other) const;
  std::string GetString() const;
  const std::vector<uint32_t>& components() const { return components_; }

  bool operator==(const Version& o) const { return CompareTo(o) == 0; }
  bool operator!=(const Version& o) const { return CompareTo(o) != 0; }
  bool operator<(const Version& o) const { return CompareTo(o) < 0; }
  bool operator<=(const Version& o) const { return CompareTo(o) <= 0; }
  bool operator>(const Version& o) const { return CompareTo(o) > 0; }
  bool operator>=(const Version& o) const { return CompareTo(o) >= 0; }

 private:
  std::vector<uint32_t> components_;
};

std::ostream& operator<<(std::ostream& out, const Version& version);

}  // namespace base

#endif  // BASE_VERSION_H_
