// A private temporary directory for a test, removed with everything in it when the object goes.
#ifndef TEST_SUPPORT_TEMP_DIR_H_
#define TEST_SUPPORT_TEMP_DIR_H_

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace test_support {

class TempDir {
 public:
  // Made below $TMPDIR (or /tmp) as <prefix>.XXXXXX.
  explicit TempDir(std::string_view prefix = "test") {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" +
                        std::string(prefix) + ".XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + templ);
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace test_support

#endif  // TEST_SUPPORT_TEMP_DIR_H_
