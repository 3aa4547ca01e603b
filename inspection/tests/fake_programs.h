// Fake outside programs for tests: shell scripts in a private directory put first on PATH, with a
// private temporary directory as TMPDIR. Everything is removed and the environment restored at the end.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace inspection {

class FakePrograms {
 public:
  FakePrograms() {
    std::string pattern = (std::filesystem::temp_directory_path() / "inspection_fakes.XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
    std::filesystem::create_directory(bin());
    std::filesystem::create_directory(tmp());
    save("PATH", old_path_);
    save("TMPDIR", old_tmpdir_);
    use_system_path(true);
    setenv("TMPDIR", tmp().c_str(), 1);
  }
  ~FakePrograms() {
    restore("PATH", old_path_);
    restore("TMPDIR", old_tmpdir_);
    std::filesystem::remove_all(dir_);
  }
  FakePrograms(const FakePrograms&) = delete;
  FakePrograms& operator=(const FakePrograms&) = delete;

  // The directory for the scripts' data and logs; scripts see it as $FAKE_DIR.
  const std::string& dir() const { return dir_; }
  std::string bin() const { return dir_ + "/bin"; }
  // TMPDIR while the fakes are in place.
  std::string tmp() const { return dir_ + "/tmp"; }

  // With `system` false, PATH holds only the fakes, so that every other program is missing.
  void use_system_path(bool system) {
    const std::string path = system && old_path_ ? bin() + ":" + *old_path_ : bin();
    setenv("PATH", path.c_str(), 1);
  }

  // An executable script `name` running `body` with /bin/sh.
  void add(const std::string& name, const std::string& body) const {
    const std::string path = bin() + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nFAKE_DIR='" << dir_ << "'\nPATH=/usr/sbin:/usr/bin:/sbin:/bin\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }

  // `sh` that answers the fixed-drive call of the partition script library by printing `printed`.
  void add_fixed_drive(const std::string& printed) const {
    write("drive", printed);
    add("sh", R"(if [ "$#" -eq 2 ] && [ "$1" = -c ] &&
   [ "$2" = '. /usr/sbin/partscribe.sh; load_base_vars; get_fixed_dst_drive;' ]; then
  cat "$FAKE_DIR/drive"
  exit 0
fi
echo "unexpected sh call: $*" >&2
exit 99)");
  }

  // Writes a data file below dir().
  void write(const std::string& relative, const std::string& content) const {
    std::ofstream(dir_ + "/" + relative, std::ios::binary) << content;
  }

  // The content of a file below dir(), or "<missing>".
  std::string read(const std::string& relative) const {
    std::ifstream in(dir_ + "/" + relative, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

 private:
  static void save(const char* name, std::optional<std::string>& slot) {
    if (const char* value = std::getenv(name)) slot = value;
  }
  static void restore(const char* name, const std::optional<std::string>& slot) {
    if (slot)
      setenv(name, slot->c_str(), 1);
    else
      unsetenv(name);
  }

  std::string dir_;
  std::optional<std::string> old_path_;
  std::optional<std::string> old_tmpdir_;
};

}  // namespace inspection
