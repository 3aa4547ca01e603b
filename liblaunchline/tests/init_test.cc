// Init: the browser user, USE flags, probes and release file; the environment accessors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "launchline_test_support.h"
#include "liblaunchline/ostrel_command_builder.h"

namespace launchline_test {
namespace {

using tavrin::ui::OstrelCommandBuilder;
using ::testing::HasSubstr;

class LaunchlineInit : public LaunchlineTest {
 protected:
  // The firmware probe's verdict as AddUiFlags shows it.
  bool HasOsFirmware() {
    OstrelCommandBuilder probe_reader;
    probe_reader.set_base_path(tree_);
    EXPECT_TRUE(probe_reader.Init());
    probe_reader.AddUiFlags();
    // The argument list is empty until AddUiFlags runs, so element 0 is the first switch it adds;
    // =no there stands for a negative verdict.
    return probe_reader.arguments().at(0) == "--gpu-sandbox-failures-fatal=yes";
  }
};

// The cases pin down the line format: empty lines and lines that begin with # are dropped, and
// other text is kept byte for byte, so "last #" and a line of two blanks are flags.
TEST_F(LaunchlineInit, UseFlagLines) {
  const struct {
    const char* file;
    std::set<std::string> flags;
  } cases[] = {
      {"asan\n\n# comment\n neon\n", {"asan", " neon"}},
      {"", {}},
      {"x\r\ny", {"x\r", "y"}},  // no trailing newline needed; nothing is trimmed
      {"  \n#\n#x\nlast #", {"  ", "last #"}},
  };
  for (const auto& c : cases) {
    WriteInitFiles(c.file);
    OstrelCommandBuilder builder;
    builder.set_base_path(tree_);
    ASSERT_TRUE(builder.Init()) << c.file;
    EXPECT_EQ(builder.use_flags(), c.flags) << c.file;
  }
  WriteInitFiles("asan\n neon\n");
  ASSERT_TRUE(builder_.Init());
  EXPECT_TRUE(builder_.UseFlagIsSet("asan"));
  EXPECT_TRUE(builder_.UseFlagIsSet(" neon"));
  // Lookup is exact, so the leading blank and the letter case both matter.
  EXPECT_FALSE(builder_.UseFlagIsSet("neon"));
  EXPECT_FALSE(builder_.UseFlagIsSet("ASAN"));
}

// A positive verdict needs exit status 0 and an output that, with trailing white space cut,
// differs from nonbellmar. Empty output therefore counts as firmware, while a failing or absent
// program does not, whatever it printed.
TEST_F(LaunchlineInit, FirmwareProbe) {
  const struct {
    const char* tavrsystem;  // script body; null: no such program
    bool has_os_firmware;
  } cases[] = {
      {"printf 'nonbellmar\\n'", false},
      {"printf 'nonbellmar \\n\\t'", false},
      {"printf 'nonbellmarx\\n'", true},
      {"printf ' nonbellmar\\n'", true},
      {"printf 'bellmar\\n'", true},
      {"true", true},
      {"printf 'bellmar\\n'; exit 1", false},
      {nullptr, false},
  };
  WriteInitFiles("");
  const base::FilePath args_file = root_.Append("tavrsystem.args");
  for (const auto& c : cases) {
    base::DeleteFile(fakes_.Append("tavrsystem"));
    if (c.tavrsystem) {
      // The script has to make do with shell builtins, since PATH holds nothing but the fakes.
      // Each run overwrites the argument file, so after the loop it shows the last case that had a
      // script.
      WriteFake("tavrsystem", "echo \"$@\" > " + args_file.value() + "\n" + c.tavrsystem);
    }
    EXPECT_EQ(HasOsFirmware(), c.has_os_firmware) << (c.tavrsystem ? c.tavrsystem : "missing");
  }
  std::string args;
  ASSERT_TRUE(base::ReadFileToString(args_file, &args));
  EXPECT_EQ(args, "mainfw_type\n");
}

// The exit status decides, not the output: the second case prints developer yet counts as false
// because it exits with 1.
TEST_F(LaunchlineInit, DeveloperModeProbe) {
  const struct {
    const char* opsmode_probe;  // script body; null: no such program
    bool dev_mode_end_user;
  } cases[] = {
      {"exit 0", true},
      {"echo developer; exit 1", false},
      {nullptr, false},
  };
  WriteInitFiles("");
  for (const auto& c : cases) {
    base::DeleteFile(fakes_.Append("opsmode_probe"));
    if (c.opsmode_probe) WriteFake("opsmode_probe", c.opsmode_probe);
    OstrelCommandBuilder builder;
    builder.set_base_path(tree_);
    ASSERT_TRUE(builder.Init());
    EXPECT_EQ(builder.dev_mode_end_user(), c.dev_mode_end_user)
        << (c.opsmode_probe ? c.opsmode_probe : "missing");
  }
}

// The value has its surrounding blanks cut and is matched by case-sensitive prefix:
// testimage-channel and testx are test builds, Test-channel is not.
TEST_F(LaunchlineInit, ReleaseTrack) {
  const struct {
    const char* lsb_release;
    bool is_test_build;
  } cases[] = {
      {"TAVRIN_RELEASE_TRACK=testimage-channel\n", true},
      {"X=1\n  TAVRIN_RELEASE_TRACK =  test-channel  \n", true},
      {"TAVRIN_RELEASE_TRACK=stable-channel\n", false},
      {"TAVRIN_RELEASE_TRACK=Test-channel\n", false},
      // Three parts, or one, do not count; the next line for the key decides.
      {"TAVRIN_RELEASE_TRACK=a=test\nTAVRIN_RELEASE_TRACK=testx\n", true},
      {"TAVRIN_RELEASE_TRACK=\nTAVRIN_RELEASE_TRACK=test\n", true},
      // The first line that counts decides.
      {"TAVRIN_RELEASE_TRACK=stable\nTAVRIN_RELEASE_TRACK=test\n", false},
      {"OTHER_TRACK=test\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    WriteInitFiles("", c.lsb_release);
    OstrelCommandBuilder builder;
    builder.set_base_path(tree_);
    ASSERT_TRUE(builder.Init()) << c.lsb_release;
    EXPECT_EQ(builder.is_test_build(), c.is_test_build) << c.lsb_release;
  }
}

TEST_F(LaunchlineInit, MissingFiles) {
  // Without the USE-flag file Init stops there.
  Write(OstrelCommandBuilder::kLsbReleasePath, "TAVRIN_RELEASE_TRACK=test\n");
  std::string log = CaptureStderr([&] { EXPECT_FALSE(builder_.Init()); });
  // The message names the device path without the temporary tree in front, which the text right
  // after "read" checks.
  EXPECT_THAT(log, HasSubstr("Unable to read /etc/ui_use_flags.txt: No such file or directory"));
  EXPECT_FALSE(builder_.is_test_build());

  // Without the release file the flags read before stay.
  base::DeleteFile(builder_.GetPath(OstrelCommandBuilder::kLsbReleasePath));
  Write(OstrelCommandBuilder::kUseFlagsPath, "asan\n");
  OstrelCommandBuilder builder;
  builder.set_base_path(tree_);
  log = CaptureStderr([&] { EXPECT_FALSE(builder.Init()); });
  // The newline in the expected text shows that no errno text follows here.
  EXPECT_THAT(log, HasSubstr("Unable to read or stat /etc/lsb-release\n"));
  EXPECT_TRUE(builder.UseFlagIsSet("asan"));
}

TEST_F(LaunchlineInit, UnknownBrowserUser) {
  const char* without_user = getenv("LAUNCHLINE_PASSWD_WITHOUT_USER");
  if (!without_user || !getenv("NSS_WRAPPER_PASSWD")) {
    GTEST_SKIP() << "needs the nss_wrapper files of the test environment";
  }
  WriteInitFiles("asan\n");
  // A fresh process, so that the user database is read from the other file.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the binary anew and runs this test again up to here, so the child
  // has its own tree and must remove it itself, as _exit skips TearDown. Exit code 0 needs Init to
  // fail with no flags read although the file lists asan, which places the user lookup before the
  // flag file.
  EXPECT_EXIT(
      {
        setenv("NSS_WRAPPER_PASSWD", without_user, 1);
        const bool ok = builder_.Init();
        const bool read_flags = !builder_.use_flags().empty();
        RemoveTree();
        _exit(!ok && !read_flags ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LaunchlineInit, EnvironmentVariables) {
  builder_.AddEnvVar("FOO", "1");
  builder_.AddEnvVar("FOO", "2");
  builder_.AddEnvVar("EMPTY", "");
  EXPECT_EQ(builder_.ReadEnvVar("FOO"), "2");
  EXPECT_EQ(builder_.ReadEnvVar("EMPTY"), "");
  // Two entries: the second FOO replaced the first, and an empty value still counts as set, unlike
  // the absent BAR, which is fatal to read.
  EXPECT_EQ(builder_.environment_variables().size(), 2u);
  EXPECT_DEATH(builder_.ReadEnvVar("BAR"),
               "Check failed: it != environment_variables_.end\\(\\). BAR hasn't been set");
}

}  // namespace
}  // namespace launchline_test
