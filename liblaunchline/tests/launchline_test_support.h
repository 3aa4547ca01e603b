// Shared pieces of the launch library's tests: a temporary tree that the builder is re-rooted in,
// fake programs on PATH, and ways to capture log lines and to run code in a child process.
#ifndef LIBLAUNCHLINE_TESTS_LAUNCHLINE_TEST_SUPPORT_H_
#define LIBLAUNCHLINE_TESTS_LAUNCHLINE_TEST_SUPPORT_H_

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/files.h"
#include "capture_stderr.h"
#include "liblaunchline/ostrel_command_builder.h"
#include "system_call_recorder.h"
#include "test_support/open_descriptors.h"

namespace launchline_test {

using platform_test::CaptureStderr;

// The path with links and dots resolved; empty when it does not exist.
inline std::string RealPath(const char* path) {
  char resolved[PATH_MAX];
  return realpath(path, resolved) ? std::string(resolved) : std::string();
}

struct ChildResult {
  int exit_code = -1;  // -1 when the child did not exit normally
  std::string log;     // its standard error
};

// Runs `body` in a forked child (for process-wide changes such as limits or ids) and returns the
// child's exit code (the body's result) and standard error.
inline ChildResult RunInChild(const std::function<int()>& body) {
  char path[] = "/tmp/liblaunchline_child.XXXXXX";
  const int fd = mkstemp(path);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, STDERR_FILENO);
    _exit(body());
  }
  close(fd);
  ChildResult result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  }
  base::ReadFileToString(base::FilePath(path), &result.log);
  unlink(path);
  return result;
}

// A builder re-rooted in a fresh temporary tree, with PATH holding only the fakes directory (a fake
// `mount` is always there, so no test can reach the real one) and model configuration read from a
// directory of the tree. Every test ends with the descriptors it began with: the library closes
// whatever it opened.
class LaunchlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    descriptors_before_ = test_support::OpenDescriptors();
    char pattern[] = "/tmp/liblaunchline_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = base::FilePath(pattern);
    tree_ = root_.Append("tree");
    fakes_ = root_.Append("fakes");
    ASSERT_TRUE(base::CreateDirectory(tree_));
    ASSERT_TRUE(base::CreateDirectory(fakes_));
    // Reachable by the unprivileged children of some tests.
    for (const base::FilePath& dir : {root_, tree_, fakes_}) chmod(dir.value().c_str(), 0755);

    const char* path = getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", fakes_.value().c_str(), 1);
    setenv("PLATFORM_TAVR_CONFIG_ROOT", root_.Append("model").value().c_str(), 1);
    WriteFake("mount", "echo \"$@\" >> " + MountCallsPath().value());
    builder_.set_base_path(tree_);
  }

  void TearDown() override {
    SystemCallRecorder::Stop();
    RemoveTree();
    // The user database of the test environment keeps its files open once read; the library's
    // own descriptors are what the end-state check looks at.
    test_support::DescriptorMap after = test_support::OpenDescriptors();
    std::erase_if(after, [](const auto& entry) {
      for (const char* name : {"NSS_WRAPPER_PASSWD", "NSS_WRAPPER_GROUP"}) {
        const char* file = getenv(name);
        if (file && entry.second == RealPath(file)) return true;
      }
      return false;
    });
    EXPECT_EQ(test_support::DescriptorChanges(descriptors_before_, after), "")
        << "descriptors opened or closed by the test";
  }

  // Also for children that end without TearDown.
  void RemoveTree() {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("PLATFORM_TAVR_CONFIG_ROOT");
    if (!root_.empty()) base::DeletePathRecursively(root_);
  }

  // Writes a file at the absolute device path `path` inside the tree.
  base::FilePath Write(const std::string& path, const std::string& content) {
    const base::FilePath file = builder_.GetPath(path);
    EXPECT_TRUE(base::CreateDirectory(file.DirName()));
    EXPECT_TRUE(base::WriteFile(file, content));
    return file;
  }

  // A shell script named `name` on PATH.
  void WriteFake(const std::string& name, const std::string& body) {
    const base::FilePath file = fakes_.Append(name);
    ASSERT_TRUE(base::WriteFile(file, "#!/bin/sh\n" + body + "\n"));
    chmod(file.value().c_str(), 0755);
  }

  // The model-configuration value of (path, property).
  void SetModelConfig(const std::string& path, const std::string& property,
                      const std::string& value) {
    const base::FilePath file = root_.Append("model").Append(path.substr(1)).Append(property);
    ASSERT_TRUE(base::CreateDirectory(file.DirName()));
    ASSERT_TRUE(base::WriteFile(file, value));
  }

  base::FilePath MountCallsPath() const { return root_.Append("mount.calls"); }
  std::string MountCalls() const {
    std::string calls;
    base::ReadFileToString(MountCallsPath(), &calls);
    return calls;
  }

  // The files Init needs, the release file first.
  void WriteInitFiles(const std::string& use_flags,
                      const std::string& lsb_release = "TAVRIN_RELEASE_TRACK=stable-channel\n") {
    Write(tavrin::ui::OstrelCommandBuilder::kLsbReleasePath, lsb_release);
    Write(tavrin::ui::OstrelCommandBuilder::kUseFlagsPath, use_flags);
  }

  test_support::DescriptorMap descriptors_before_;
  base::FilePath root_;
  base::FilePath tree_;
  base::FilePath fakes_;
  std::string saved_path_;
  tavrin::ui::OstrelCommandBuilder builder_;
};

}  // namespace launchline_test

#endif  // LIBLAUNCHLINE_TESTS_LAUNCHLINE_TEST_SUPPORT_H_
