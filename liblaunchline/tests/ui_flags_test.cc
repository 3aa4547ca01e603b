// Plug-in registration and the switches that USE flags, the firmware probe and model
// configuration call for, with the GPU debug bind mount.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "launchline_test_support.h"
#include "liblaunchline/ostrel_command_builder.h"

namespace launchline_test {
namespace {

using tavrin::ui::OstrelCommandBuilder;
using ::testing::HasSubstr;
using ::testing::Not;
using Args = std::vector<std::string>;

constexpr char kPlugins[] = "/opt/quenfar/bellmar/peldra";
// One recorded mount call, with its newline. Comparing the whole record with this also proves that
// mount ran exactly once. The paths are the ones the builder names, without the test tree in
// front.
constexpr char kMountCall[] = "-o bind /sys/kernel/debug/dri/0 /run/debugfs_gpu\n";

class LaunchlineUiFlags : public LaunchlineTest {
 protected:
  // Init with these USE flags and the firmware probe's answer.
  void InitWith(const std::string& use_flags, bool os_firmware) {
    // The USE flags and the fake probe are laid down before Init, so that the builder starts out
    // with them.
    WriteInitFiles(use_flags);
    WriteFake("tavrsystem", os_firmware ? "echo bellmar" : "echo nonbellmar");
    // A failed assertion here ends only this helper, not the test that called it.
    ASSERT_TRUE(builder_.Init());
  }

  // Returns the full path of the written file, so a test can look for it in the log.
  std::string Plugin(const std::string& name, const std::string& content) {
    return Write(std::string(kPlugins) + "/" + name, content).value();
  }
};

// Each plug-in becomes path, "#name", "#description", "#version", then ";" and the MIME types. A
// part is written only when the one before it is present. The entries are ordered by their own
// text and not by file name: a.info holds /x/b.so and comes after b.info, which holds /x/a.so.
TEST_F(LaunchlineUiFlags, PluginRegistration) {
  Plugin("a.info", "FILE_NAME=/x/b.so\nMIME_TYPES=m1\n");
  // Matching quotes are stripped. There is no description, so version 2 is dropped and the entry
  // is "/x/a.so#P;m2".
  Plugin("b.info", "FILE_NAME='/x/a.so'\nPLUGIN_NAME=P\nVERSION=2\nMIME_TYPES=m2\n");
  // The first FILE_NAME wins, so /other does not appear. With all three fields present the entry
  // is "/x/c.so#N#D#3;".
  Plugin("c.info",
         "FILE_NAME=\"/x/c.so\"\nPLUGIN_NAME=N\nDESCRIPTION=D\nVERSION=3\nFILE_NAME=/other\n");
  // Quotes that do not match stay in the path, and the leading ' sorts before /, which puts this
  // entry first. Without a name, the description and version are left out.
  Plugin("d.info", "FILE_NAME='/x/d.so\"\nDESCRIPTION=D\nVERSION=4\nMIME_TYPES=\"\"\n");
  // An empty description counts as none, so version 5 is dropped as well.
  Plugin("e.info", "FILE_NAME=/x/e.so\nPLUGIN_NAME=E\nVERSION=5\nDESCRIPTION=''\n");
  // Ignored: other extensions, directories, and names that only look like the key.
  Plugin("x.info.bak", "FILE_NAME=/x/bak.so\n");
  Plugin("X.INFO", "FILE_NAME=/x/upper.so\n");
  Plugin("dir.info/f.info", "FILE_NAME=/x/inner.so\n");
  // The blank before = keeps this line from matching the key, so the file is reported in the log
  // and not registered.
  const std::string missing = Plugin("m.info", "FILE_NAME =/x/m.so\nPLUGIN_NAME=M\n");
  // A link to a file that is not there is no regular file: skipped without a word.
  ASSERT_TRUE(base::CreateSymbolicLink(base::FilePath("/nonexistent/z.info"),
                                       builder_.GetPath(std::string(kPlugins) + "/z.info")));

  const std::string log = CaptureStderr([&] { builder_.SetUpPeldraPlugins(); });
  EXPECT_EQ(builder_.arguments(),
            (Args{"--register-peldra-plugins='/x/d.so\";,/x/a.so#P;m2,/x/b.so;m1,"
                  "/x/c.so#N#D#3;,/x/e.so#E;"}));
  EXPECT_THAT(log, HasSubstr("Missing FILE_NAME in " + missing));
  EXPECT_THAT(log, Not(HasSubstr("z.info")));
}

TEST_F(LaunchlineUiFlags, NoPluginsNoSwitch) {
  // Runs before any plug-in file has been written; the second call then finds a file with the
  // wrong extension.
  builder_.SetUpPeldraPlugins();
  Plugin("only.txt", "FILE_NAME=/x/a.so\n");
  builder_.SetUpPeldraPlugins();
  EXPECT_TRUE(builder_.arguments().empty());
}

TEST_F(LaunchlineUiFlags, SwitchesByUseFlags) {
  // Lists are compared whole, order included. Without quiln, QuilnIsAvailable is disabled. The
  // sandbox switch is "yes" only with the firmware answer true and no
  // gpu_sandbox_failures_not_fatal.
  const struct {
    const char* use_flags;
    bool os_firmware;
    // Disabled features share one switch, which stays where its first entry was added. In the last
    // row KelpVideoDecoder creates it early and SpectreVariant2Mitigation joins it there, while in
    // the other rows QuilnIsAvailable creates it at the end.
    Args arguments;
    std::map<std::string, std::string> environment;
  } cases[] = {
      {"", false, {"--gpu-sandbox-failures-fatal=no", "--disable-features=QuilnIsAvailable"}, {}},
      {"", true, {"--gpu-sandbox-failures-fatal=yes", "--disable-features=QuilnIsAvailable"}, {}},
      {"gpu_sandbox_failures_not_fatal",
       true,
       {"--gpu-sandbox-failures-fatal=no", "--disable-features=QuilnIsAvailable"},
       {}},
      {"drm_atomic\nvulkan_bellmar",
       false,
       {"--enable-webgl-image-ostrel",
        "--enable-features=Peldra3DImageOstrel,Vulkan,DefaultKORVELVulkan",
        "--gpu-sandbox-failures-fatal=no", "--disable-features=QuilnIsAvailable"},
       {}},
      {"neon\nedge_touch_filtering\nnative_gpu_memory_buffers\ndisable_tavr_video_decoder\n"
       "kelp_disable_tavr_video_decoder\ndrm_atomic\ngpu_sandbox_allow_sysv_shm\n"
       "gpu_sandbox_start_early\nvideo_capture_use_gpu_memory_buffer\n"
       "disable_spectre_variant2_mitigation\nvulkan_bellmar\nquiln\n",
       true,
       {"--edge-touch-filtering", "--enable-native-gpu-memory-buffers",
        "--platform-disallows-tavrin-direct-video-decoder",
        "--disable-features=KelpVideoDecoder,SpectreVariant2Mitigation",
        "--enable-webgl-image-ostrel",
        "--enable-features=Peldra3DImageOstrel,Vulkan,DefaultKORVELVulkan",
        "--gpu-sandbox-failures-fatal=yes", "--gpu-sandbox-allow-sysv-shm",
        "--gpu-sandbox-start-early", "--video-capture-use-gpu-memory-buffer"},
       {{"VPX_SIMD_CAPS", "0xf"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.use_flags);
    // A fresh builder for each row, since arguments pile up in a builder.
    OstrelCommandBuilder builder;
    builder.set_base_path(tree_);
    WriteInitFiles(c.use_flags);
    WriteFake("tavrsystem", c.os_firmware ? "echo bellmar" : "echo nonbellmar");
    ASSERT_TRUE(builder.Init());
    builder.AddUiFlags();
    EXPECT_EQ(builder.arguments(), c.arguments);
    EXPECT_EQ(builder.environment_variables(), c.environment);
  }
}

// Only the exact text "true" blocks Quiln: other case or a trailing newline does not. Without the
// USE flag it is off whatever the property says, even "false".
TEST_F(LaunchlineUiFlags, QuilnBlockedByModelConfiguration) {
  const struct {
    const char* use_flags;
    const char* block_value;  // null: no such property
    bool disabled;
  } cases[] = {
      {"quiln", "true", true},   {"quiln", "TRUE", false}, {"quiln", "true\n", false},
      {"quiln", nullptr, false}, {"", nullptr, true},      {"", "false", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.use_flags) + " " + (c.block_value ? c.block_value : "absent"));
    // Clears the property of the row before; otherwise the rows with a null value would still find
    // it.
    base::DeletePathRecursively(root_.Append("model"));
    if (c.block_value) {
      SetModelConfig(OstrelCommandBuilder::kTavrConfigBluetoothFlagsPath,
                     OstrelCommandBuilder::kTavrConfigBlockQuilnAvailability, c.block_value);
    }
    OstrelCommandBuilder builder;
    builder.set_base_path(tree_);
    WriteInitFiles(c.use_flags);
    ASSERT_TRUE(builder.Init());
    builder.AddUiFlags();
    // No other USE flag here disables a feature, so the switch stands alone and last when Quiln is
    // off. The sandbox switch keeps the list from being empty.
    const bool disabled = builder.arguments().back() == "--disable-features=QuilnIsAvailable";
    EXPECT_EQ(disabled, c.disabled);
  }
}

TEST_F(LaunchlineUiFlags, GpuDebugBindMount) {
  if (getuid() != 0) GTEST_SKIP() << "the bind mount is made only by root";
  InitWith("", false);
  const base::FilePath debugfs_gpu = tree_.Append("run/debugfs_gpu");

  builder_.AddUiFlags();
  // The directory is made inside the test tree, although the mount command names it without the
  // tree.
  EXPECT_TRUE(base::DirectoryExists(debugfs_gpu));
  EXPECT_EQ(MountCalls(), kMountCall);
  // Once the directory is there, no further attempt.
  builder_.AddUiFlags();
  // The record is appended to, so a second mount would show up as a second line.
  EXPECT_EQ(MountCalls(), kMountCall);

  // A failing mount is only logged.
  base::DeleteFile(debugfs_gpu);
  base::DeleteFile(MountCallsPath());
  // This fake prints and fails but records nothing; the log must carry the command, its exit
  // status and its output.
  WriteFake("mount", "echo busy; exit 32");
  std::string log = CaptureStderr([&] { builder_.AddUiFlags(); });
  EXPECT_THAT(log, HasSubstr("\"mount -o bind /sys/kernel/debug/dri/0 /run/debugfs_gpu\" "
                             "failed with 32: busy\n"));

  // A directory that cannot be made means no mount.
  base::DeleteFile(debugfs_gpu);
  ASSERT_TRUE(base::DeleteFile(tree_.Append("run")));
  // A regular file in place of the parent directory makes the creation fail even for root, whom
  // permission bits would not stop.
  ASSERT_TRUE(base::WriteFile(tree_.Append("run"), "x"));
  // The recording fake is put back, so that an empty record means mount was not run.
  WriteFake("mount", "echo \"$@\" >> " + MountCallsPath().value());
  log = CaptureStderr([&] { builder_.AddUiFlags(); });
  EXPECT_THAT(log, HasSubstr("Unable to create /run/debugfs_gpu: "));
  EXPECT_EQ(MountCalls(), "");
}

TEST_F(LaunchlineUiFlags, NoBindMountWithoutRoot) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to start an unprivileged child";
  InitWith("", false);
  // The tree and the mount record are the unprivileged user's to write, so only the user's id can
  // stop the directory and the mount.
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chown(tree_.value().c_str(), kNobody, kNobody), 0);
  // Created in advance and handed over below, so that the child could append to it if it did run
  // mount.
  ASSERT_TRUE(base::WriteFile(MountCallsPath(), ""));
  ASSERT_EQ(chown(MountCallsPath().value().c_str(), kNobody, kNobody), 0);
  // The ids are dropped in a child, since the test program itself could not get root back
  // afterwards.
  const ChildResult result = RunInChild([&] {
    // Groups first, user last: once the user id is no longer root, the process may not change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0) {
      return 10;
    }
    // Shows that the child can create directories in the tree. Without this, the absence of run
    // could be due to permissions alone.
    if (!base::CreateDirectory(tree_.Append("writable"))) return 11;
    builder_.AddUiFlags();
    return 0;
  });
  ASSERT_EQ(result.exit_code, 0) << result.log;
  // The child's memory is not the parent's, so the outcome is read from the files it left behind.
  EXPECT_FALSE(base::PathExists(tree_.Append("run")));
  EXPECT_EQ(MountCalls(), "");
}

}  // namespace
}  // namespace launchline_test
