// A temporary directory for tests, removed with everything in it.
#ifndef PLATFORM_TESTS_TEMP_DIR_H_
#define PLATFORM_TESTS_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.h"

namespace platform_test {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/platform_test.XXXXXX";
    path_ = base::FilePath(mkdtemp(pattern));
  }
  ~TempDir() { base::DeletePathRecursively(path_); }
  const base::FilePath& path() const { return path_; }
  // Writes a file below the directory, creating its parents.
  base::FilePath Make(const std::string& relative, const std::string& content) const {
    const base::FilePath file = path_.Append(relative);
    EXPECT_TRUE(base::CreateDirectory(file.DirName()));
    EXPECT_TRUE(base::WriteFile(file, content));
    return file;
  }

 private:
  base::FilePath path_;
};

}  // namespace platform_test

#endif  // PLATFORM_TESTS_TEMP_DIR_H_
