// SetUpOstrel: environment, data directory, time-zone link, limits and base switches. It changes
// the limits of the whole process, so it runs in a child; the file system is shared.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <cerrno>

#include "base/strings.h"
#include "launchline_test_support.h"
#include "liblaunchline/ostrel_command_builder.h"

namespace launchline_test {
namespace {

using tavrin::ui::OstrelCommandBuilder;
using ::testing::HasSubstr;

// The browser user of the test environment (nss/passwd, nss/group).
constexpr uid_t kBrowserUid = 20100;
// GoodTranscript and the chown messages spell this pair out as 20100:20200, so a new id has to be
// changed there too.
constexpr gid_t kBrowserGid = 20200;
// 64 MiB, or 67108864 bytes, a quarter of the 268435456 that SetUpOstrel asks for.
constexpr rlim_t kMemlockBelowWanted = 64 << 20;

// What the child saw, rebuilt in the parent by SetUpInChild. If the child dies before writing its
// result, just log and exit_code are filled in and returned stays false.
struct Outcome {
  bool returned = false;
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  struct rlimit nofile_before {}, nofile_after {}, memlock_before {}, memlock_after {};
  bool may_raise_limits = false;  // CAP_SYS_RESOURCE
  std::vector<std::string> calls;  // SystemCallRecorder's transcript of SetUpOstrel
  int exit_code = -1;              // of the child; -1 when it was ended by a signal
  std::string log;
};

// Length-prefixed texts, so values may hold any byte.
void Put(std::string* out, std::string_view text) {
  *out += std::to_string(text.size()) + ":";
  *out += text;
}

// Reads one text that Put wrote and moves the view past it: from 3:abc1:x it returns abc and
// leaves 1:x. The input has to come from Put.
std::string Take(std::string_view* in) {
  const size_t colon = in->find(':');
  size_t size = 0;
  base::StringToSizeT(in->substr(0, colon), &size);
  std::string text(in->substr(colon + 1, size));
  in->remove_prefix(colon + 1 + size);
  return text;
}

void PutLimit(std::string* out, const struct rlimit& limit) {
  Put(out, std::to_string(limit.rlim_cur));
  Put(out, std::to_string(limit.rlim_max));
}

// Two separate statements keep the reads in the order PutLimit wrote them, soft before hard. An
// unlimited value travels as the largest rlim_t number in decimal.
struct rlimit TakeLimit(std::string_view* in) {
  uint64_t soft = 0, hard = 0;
  base::StringToUint64(Take(in), &soft);
  base::StringToUint64(Take(in), &hard);
  return {soft, hard};
}

bool HasCapSysResource() {
  std::string status;
  base::ReadFileToString(base::FilePath("/proc/self/status"), &status);
  const size_t at = status.find("CapEff:");
  if (at == std::string::npos) return false;
  // The number after the seven characters of CapEff: is hexadecimal, and strtoull skips the tab
  // before it. Bit 24 is CAP_SYS_RESOURCE, so 0000000001000000 holds just that capability.
  const uint64_t caps = strtoull(status.c_str() + at + 7, nullptr, 16);
  return caps & (1ull << 24);
}

class LaunchlineSetUp : public LaunchlineTest {
 protected:
  // Init in this process, SetUpOstrel in a child. The child first lowers its memlock limit below
  // the wanted one, so that raising it needs the capability on every machine. The recorded call
  // with index `fail_at` fails with `error`.
  Outcome SetUpInChild(int fail_at = -1, int error = 0) {
    const base::FilePath result_file = root_.Append("outcome");
    // The fork gives the child a copy of builder_, so what SetUpOstrel changes there is lost with
    // it and has to come back through the file. The parent's builder stays as Init left it, ready
    // for another call.
    const ChildResult child = RunInChild([&] {
      std::string out;
      struct rlimit memlock;
      getrlimit(RLIMIT_MEMLOCK, &memlock);
      // A hard limit may be lowered without privilege but not raised again. The soft limit follows
      // because it may not exceed the hard one: unlimited hard with 8 MiB soft becomes 64 MiB with
      // 8 MiB.
      memlock.rlim_max = std::min(memlock.rlim_max, kMemlockBelowWanted);
      memlock.rlim_cur = std::min(memlock.rlim_cur, memlock.rlim_max);
      setrlimit(RLIMIT_MEMLOCK, &memlock);
      struct rlimit nofile;
      getrlimit(RLIMIT_NOFILE, &nofile);
      // From here on the order of the Put calls is the format; the Take calls in the parent must
      // match it one for one.
      PutLimit(&out, nofile);
      PutLimit(&out, memlock);
      Put(&out, HasCapSysResource() ? "1" : "0");

      // Recording starts after the test's own setrlimit, so that call neither shows in the
      // transcript nor shifts fail_at. It stops before the result file is written, which must not
      // be made to fail.
      SystemCallRecorder::Start(tree_.value(), fail_at, error);
      const bool returned = builder_.SetUpOstrel();
      SystemCallRecorder::Stop();
      Put(&out, returned ? "1" : "0");
      getrlimit(RLIMIT_NOFILE, &nofile);
      getrlimit(RLIMIT_MEMLOCK, &memlock);
      PutLimit(&out, nofile);
      PutLimit(&out, memlock);
      Put(&out, std::to_string(builder_.arguments().size()));
      for (const std::string& arg : builder_.arguments()) Put(&out, arg);
      Put(&out, std::to_string(builder_.environment_variables().size()));
      for (const auto& [name, value] : builder_.environment_variables()) {
        Put(&out, name);
        Put(&out, value);
      }
      const std::vector<std::string> calls = SystemCallRecorder::Calls();
      Put(&out, std::to_string(calls.size()));
      for (const std::string& call : calls) Put(&out, call);
      return base::WriteFile(result_file, out) ? 0 : 1;
    });
    Outcome outcome;
    outcome.log = child.log;
    outcome.exit_code = child.exit_code;
    std::string data;
    // No file means that the child died before its last step, as a failed CHECK makes it do, or
    // could not write.
    if (!base::ReadFileToString(result_file, &data)) return outcome;
    std::string_view in = data;
    outcome.nofile_before = TakeLimit(&in);
    outcome.memlock_before = TakeLimit(&in);
    outcome.may_raise_limits = Take(&in) == "1";
    outcome.returned = Take(&in) == "1";
    outcome.nofile_after = TakeLimit(&in);
    outcome.memlock_after = TakeLimit(&in);
    size_t count = 0;
    base::StringToSizeT(Take(&in), &count);
    for (size_t i = 0; i < count; ++i) outcome.arguments.push_back(Take(&in));
    base::StringToSizeT(Take(&in), &count);
    for (size_t i = 0; i < count; ++i) {
      // The name is taken in its own statement: in a single assignment C++17 evaluates the right
      // side first, which would swap name and value.
      std::string name = Take(&in);
      outcome.environment[name] = Take(&in);
    }
    base::StringToSizeT(Take(&in), &count);
    for (size_t i = 0; i < count; ++i) outcome.calls.push_back(Take(&in));
    // Otherwise a later child that dies would appear to have left this result.
    base::DeleteFile(result_file);
    return outcome;
  }

  // The release file's two lines come back verbatim in LSB_RELEASE, which the first test compares.
  void InitWith(const std::string& use_flags) {
    WriteInitFiles(use_flags, "TAVRIN_RELEASE_TRACK=stable-channel\nNAME=x\n");
    ASSERT_TRUE(builder_.Init());
  }

  // What SetUpOstrel asks of the system in a fresh tree, written out step by step: the data
  // directory and the time-zone directory (made with their parents, opened without following a
  // link, given to the browser user when root, mode 0755), the time-zone link, the two limits, and
  // as root the GPU debug directory for the bind mount.
  static std::vector<std::string> GoodTranscript() {
    constexpr char kOpen[] = " O_RDONLY|O_NOFOLLOW|O_CLOEXEC|O_NONBLOCK";
    const bool root = getuid() == 0;
    // The transcript shows device paths, without the tree in front. Directories are made with mode
    // 700 and opened up to 755 afterwards by the fchmod of SetPermissions, which comes after the
    // fchown.
    std::vector<std::string> calls = {"mkdir /home 700", "mkdir /home/ulmet 700",
                                      std::string("open /home/ulmet") + kOpen};
    if (root) calls.push_back("fchown /home/ulmet 20100:20200");
    calls.push_back("fchmod /home/ulmet 755");
    for (const char* dir : {"/var", "/var/lib", "/var/lib/timezone"}) {
      calls.push_back(std::string("mkdir ") + dir + " 700");
    }
    calls.push_back(std::string("open /var/lib/timezone") + kOpen);
    if (root) calls.push_back("fchown /var/lib/timezone 20100:20200");
    calls.push_back("fchmod /var/lib/timezone 755");
    calls.push_back("symlink /var/lib/timezone/localtime -> /usr/share/zoneinfo/US/Pacific");
    calls.push_back("setrlimit NOFILE 2048 16384");
    // 268435456 is 256 MiB, as both soft and hard limit.
    calls.push_back("setrlimit MEMLOCK 268435456 268435456");
    if (root) {
      calls.push_back("mkdir /run 700");
      calls.push_back("mkdir /run/debugfs_gpu 700");
    }
    return calls;
  }

  base::FilePath DataDir() const { return tree_.Append("home/ulmet"); }
  base::FilePath TimeZoneLink() const { return tree_.Append("var/lib/timezone/localtime"); }

  void ExpectOwnerAndMode(const base::FilePath& path, mode_t mode) {
    struct stat st {};
    // lstat is used so that a link to a directory does not pass for one.
    ASSERT_EQ(lstat(path.value().c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
    // Without root SetPermissions leaves the owner alone, so there is nothing to compare.
    if (getuid() == 0) {
      EXPECT_EQ(st.st_uid, kBrowserUid) << path;
      EXPECT_EQ(st.st_gid, kBrowserGid) << path;
    }
  }

  std::string LinkTarget(const base::FilePath& link) {
    base::FilePath target;
    EXPECT_TRUE(base::ReadSymbolicLink(link, &target)) << link;
    return target.value();
  }
};

// A limit is set when the process may: raising a hard limit needs CAP_SYS_RESOURCE.
void ExpectLimit(const Outcome& outcome, const struct rlimit& before, const struct rlimit& after,
                 rlim_t wanted_soft, rlim_t wanted_hard, const std::string& message) {
  // Lowering needs no privilege: a NOFILE hard limit of 1048576 becomes 16384 without the
  // capability. MEMLOCK starts at 67108864 or less, so raising it to 268435456 needs the
  // capability; when refused, both values must stay as they were.
  if (outcome.may_raise_limits || wanted_hard <= before.rlim_max) {
    EXPECT_EQ(after.rlim_cur, wanted_soft) << message;
    EXPECT_EQ(after.rlim_max, wanted_hard) << message;
    EXPECT_EQ(outcome.log.find(message), std::string::npos) << outcome.log;
  } else {
    EXPECT_EQ(after.rlim_cur, before.rlim_cur) << message;
    EXPECT_EQ(after.rlim_max, before.rlim_max) << message;
    EXPECT_THAT(outcome.log, HasSubstr(message + ": Operation not permitted"));
  }
}

TEST_F(LaunchlineSetUp, EnvironmentDirectoriesLimitsAndSwitches) {
  InitWith("");
  const Outcome outcome = SetUpInChild();
  ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
  ASSERT_TRUE(outcome.returned) << outcome.log;
  // A refused setrlimit is recorded like a granted one, so the transcript does not depend on the
  // capability.
  EXPECT_EQ(outcome.calls, GoodTranscript());
  // The fake mount appends its arguments to a file, so an empty file or none means no mount was
  // asked for.
  EXPECT_EQ(MountCalls(),
            getuid() == 0 ? "-o bind /sys/kernel/debug/dri/0 /run/debugfs_gpu\n" : "");

  struct stat lsb {};
  // LSB_RELEASE_TIME is the status-change time, which a test can't set to a chosen value, so it is
  // read back from the file.
  ASSERT_EQ(stat(tree_.Append("etc/lsb-release").value().c_str(), &lsb), 0);
  const std::map<std::string, std::string> expected_environment = {
      {"USER", "ulmet"},
      {"LOGNAME", "ulmet"},
      {"SHELL", "/bin/sh"},
      {"PATH", "/bin:/usr/bin"},
      {"XDG_RUNTIME_DIR", "/run/bellmar"},
      {"DATA_DIR", DataDir().value()},
      {"LSB_RELEASE", "TAVRIN_RELEASE_TRACK=stable-channel\nNAME=x\n"},
      {"LSB_RELEASE_TIME", std::to_string(lsb.st_ctime)},
      {"DBUS_FATAL_WARNINGS", "0"},
      {"DONT_CRASH_ON_ASSERT", "1"},
  };
  EXPECT_EQ(outcome.environment, expected_environment);
  // No tavrsystem fake exists in this test, so the firmware probe fails and the first switch ends
  // in =no.
  EXPECT_EQ(outcome.arguments,
            (std::vector<std::string>{"--gpu-sandbox-failures-fatal=no",
                                      "--disable-features=QuilnIsAvailable", "--enable-logging",
                                      "--log-level=1", "--use-sonvar",
                                      "--enable-wayland-server"}));

  ExpectOwnerAndMode(DataDir(), 0755);
  ExpectOwnerAndMode(TimeZoneLink().DirName(), 0755);
  EXPECT_EQ(LinkTarget(TimeZoneLink()), "/usr/share/zoneinfo/US/Pacific");

  ExpectLimit(outcome, outcome.nofile_before, outcome.nofile_after, 2048, 16384,
              "Setting max FDs with setrlimit() failed");
  ExpectLimit(outcome, outcome.memlock_before, outcome.memlock_after, 268435456, 268435456,
              "Setting memlock limit failed");
}

// Each call of the good transcript fails in turn: the data directory's failures end SetUpOstrel
// with false and its message, the time-zone directory's and link's end the process, a limit's is
// logged and the set-up goes on, the GPU debug directory's is logged and no mount is made.
TEST_F(LaunchlineSetUp, EveryFailingCall) {
  InitWith("");
  const std::vector<std::string> good = GoodTranscript();
  const std::vector<std::string> all_arguments = {
      "--gpu-sandbox-failures-fatal=no", "--disable-features=QuilnIsAvailable", "--enable-logging",
      "--log-level=1", "--use-sonvar", "--enable-wayland-server"};
  const std::string data_dir = DataDir().value();
  const std::string time_zone_dir = TimeZoneLink().DirName().value();
  for (size_t i = 0; i < good.size(); ++i) {
    const std::string& call = good[i];
    SCOPED_TRACE(call);
    // The loop index doubles as the index of the call to fail. Directories left by the round
    // before would drop their mkdir calls and shift the later indexes, so each round starts
    // without them.
    for (const char* dir : {"home", "var", "run"}) base::DeletePathRecursively(tree_.Append(dir));
    base::DeleteFile(MountCallsPath());
    // EIO is not EINTR, so HANDLE_EINTR does not repeat the call and one failure is enough.
    const Outcome outcome = SetUpInChild(static_cast<int>(i), EIO);
    const std::string verb = call.substr(0, call.find(' '));
    const std::string error = ": Input/output error";

    // The message of a failing call inside EnsureDirectoryExists of `dir`.
    const auto directory_message = [&](const std::string& dir) {
      // A parent that can't be made is reported under the full path: a failing mkdir of /home
      // names the data directory, not /home.
      if (verb == "mkdir") return "Unable to create " + dir + error;
      if (verb == "open") return "Couldn't open " + dir + error;
      if (verb == "fchown") return "Couldn't chown " + dir + " to 20100:20200" + error;
      return "Unable to chmod " + dir + " to 755" + error;
    };
    if (call.find(" /home") != std::string::npos) {
      ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
      EXPECT_FALSE(outcome.returned);
      EXPECT_THAT(outcome.log, HasSubstr(directory_message(data_dir)));
      // The failed call is the last one recorded: with i = 2 the open fails and the transcript has
      // the three entries 0 to 2.
      EXPECT_EQ(outcome.calls, std::vector<std::string>(good.begin(), good.begin() + i + 1));
      EXPECT_TRUE(outcome.arguments.empty());
      // The six are USER, LOGNAME, SHELL, PATH, XDG_RUNTIME_DIR and DATA_DIR, set before the data
      // directory is made.
      EXPECT_EQ(outcome.environment.size(), 6u);
    } else if (verb == "symlink") {
      // This branch has to come before the one for /var, since the symlink call holds a /var path
      // as well.
      EXPECT_EQ(outcome.exit_code, -1) << outcome.log;
      EXPECT_THAT(outcome.log,
                  HasSubstr("Check failed: base::CreateSymbolicLink(base::FilePath("
                            "kDefaultZoneinfoPath), time_zone_symlink)." + error));
    } else if (call.find(" /var") != std::string::npos) {
      EXPECT_EQ(outcome.exit_code, -1) << outcome.log;
      // EnsureDirectoryExists logs its message first and the CHECK on its result then ends the
      // process, so the log holds both.
      EXPECT_THAT(outcome.log, HasSubstr(directory_message(time_zone_dir)));
      EXPECT_THAT(outcome.log, HasSubstr("Check failed: util::EnsureDirectoryExists("
                                         "time_zone_symlink.DirName(), uid_, gid_, 0755)"));
    } else if (verb == "setrlimit") {
      ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
      EXPECT_TRUE(outcome.returned);
      EXPECT_THAT(outcome.log, HasSubstr(call.find("NOFILE") != std::string::npos
                                             ? "Setting max FDs with setrlimit() failed" + error
                                             : "Setting memlock limit failed" + error));
      EXPECT_EQ(outcome.calls, good);
      EXPECT_EQ(outcome.arguments, all_arguments);
    } else {
      // Reached as root only, because otherwise the transcript ends with the two limits. If the
      // mkdir of /run fails, /run/debugfs_gpu is not tried.
      ASSERT_EQ(verb, "mkdir");
      ASSERT_EQ(outcome.exit_code, 0) << outcome.log;
      EXPECT_TRUE(outcome.returned);
      EXPECT_THAT(outcome.log, HasSubstr("Unable to create /run/debugfs_gpu" + error));
      EXPECT_EQ(outcome.calls, std::vector<std::string>(good.begin(), good.begin() + i + 1));
      EXPECT_EQ(MountCalls(), "");
      EXPECT_EQ(outcome.arguments, all_arguments);
    }
  }
}

TEST_F(LaunchlineSetUp, AsanAndPassiveListenerFlags) {
  InitWith("asan\npassive_event_listeners\n");
  // An existing data directory gets its owner and mode put right.
  ASSERT_TRUE(base::CreateDirectory(DataDir()));
  const Outcome outcome = SetUpInChild();
  ASSERT_TRUE(outcome.returned) << outcome.log;
  ExpectOwnerAndMode(DataDir(), 0755);

  // The size check keeps end() - 5 inside the vector. The front switch and the five at the back
  // are compared; what lies between is left open.
  ASSERT_GE(outcome.arguments.size(), 6u);
  EXPECT_EQ(outcome.arguments.front(), "--no-sandbox");
  EXPECT_EQ(std::vector<std::string>(outcome.arguments.end() - 5, outcome.arguments.end()),
            (std::vector<std::string>{"--passive-listeners-default=true", "--enable-logging",
                                      "--log-level=1", "--use-sonvar",
                                      "--enable-wayland-server"}));
  const std::map<std::string, std::string> asan_environment = {
      {"G_SLICE", "always-malloc"},
      {"NSS_DISABLE_ARENA_FREE_LIST", "1"},
      {"NSS_DISABLE_UNLOAD", "1"},
      {"ASAN_OPTIONS", "log_path=/var/log/bellmar/asan_log:detect_odr_violation=0"},
  };
  for (const auto& [name, value] : asan_environment) {
    // The count comes first because at() throws for an absent name, and a placeholder gives a
    // readable mismatch.
    EXPECT_EQ(outcome.environment.count(name) ? outcome.environment.at(name) : "<unset>", value)
        << name;
  }
}

TEST_F(LaunchlineSetUp, SetUpAsanOnlyWithItsFlag) {
  // The trailing blank makes this a different flag, since Init does not trim the lines.
  InitWith("asan \n");
  EXPECT_FALSE(builder_.SetUpASAN());
  EXPECT_TRUE(builder_.environment_variables().empty());
}

// A link whose target exists is kept, and a dangling one is replaced by the default. The zone file
// is there just to give the kept link a target.
TEST_F(LaunchlineSetUp, TimeZoneLink) {
  InitWith("");
  const base::FilePath zone = tree_.Append("zone");
  ASSERT_TRUE(base::WriteFile(zone, "TZif"));
  const struct {
    const char* name;
    std::string existing_target;  // empty: nothing there
    std::string expected_target;
  } cases[] = {
      {"new", "", "/usr/share/zoneinfo/US/Pacific"},
      {"kept", zone.value(), zone.value()},
      {"dangling", tree_.Append("no-zone").value(), "/usr/share/zoneinfo/US/Pacific"},
  };
  for (const auto& c : cases) {
    // The child works on the same tree, so the link of the case before is still there.
    base::DeleteFile(TimeZoneLink());
    if (!c.existing_target.empty()) {
      ASSERT_TRUE(base::CreateDirectory(TimeZoneLink().DirName()));
      ASSERT_TRUE(base::CreateSymbolicLink(base::FilePath(c.existing_target), TimeZoneLink()));
    }
    const Outcome outcome = SetUpInChild();
    EXPECT_TRUE(outcome.returned) << c.name << outcome.log;
    EXPECT_EQ(LinkTarget(TimeZoneLink()), c.expected_target) << c.name;
  }
}

TEST_F(LaunchlineSetUp, UnusableDataDirectoryStopsEarly) {
  InitWith("asan\n");
  // A link in place of the data directory is refused, not followed.
  const base::FilePath elsewhere = tree_.Append("elsewhere");
  // The link leads to a real directory, so EnsureDirectoryExists takes it as existing and skips
  // creation; the refusal comes from O_NOFOLLOW in SetPermissions.
  ASSERT_TRUE(base::CreateDirectory(elsewhere));
  ASSERT_TRUE(base::CreateDirectory(DataDir().DirName()));
  ASSERT_TRUE(base::CreateSymbolicLink(elsewhere, DataDir()));

  const Outcome outcome = SetUpInChild();
  EXPECT_FALSE(outcome.returned);
  EXPECT_THAT(outcome.log, HasSubstr("Couldn't open " + DataDir().value()));
  // The asan flag is set, yet none of its variables show: they are added only after the data
  // directory is ready.
  EXPECT_EQ(outcome.environment,
            (std::map<std::string, std::string>{{"USER", "ulmet"},
                                                {"LOGNAME", "ulmet"},
                                                {"SHELL", "/bin/sh"},
                                                {"PATH", "/bin:/usr/bin"},
                                                {"XDG_RUNTIME_DIR", "/run/bellmar"},
                                                {"DATA_DIR", DataDir().value()}}));
  EXPECT_TRUE(outcome.arguments.empty());
  EXPECT_FALSE(base::PathExists(TimeZoneLink().DirName()));
  EXPECT_EQ(outcome.nofile_after.rlim_max, outcome.nofile_before.rlim_max);
}

TEST_F(LaunchlineSetUp, UnusableTimeZoneDirectoryIsFatal) {
  InitWith("");
  const base::FilePath elsewhere = tree_.Append("elsewhere");
  ASSERT_TRUE(base::CreateDirectory(elsewhere));
  ASSERT_TRUE(base::CreateDirectory(TimeZoneLink().DirName().DirName()));
  ASSERT_TRUE(base::CreateSymbolicLink(elsewhere, TimeZoneLink().DirName()));
  // EXPECT_DEATH runs the statement in a child of its own. The data directory is made first and
  // passes; the link at the time-zone directory then trips the CHECK before the limits or the GPU
  // directory come up.
  EXPECT_DEATH(builder_.SetUpOstrel(),
               "Check failed: util::EnsureDirectoryExists\\(time_zone_symlink.DirName\\(\\), "
               "uid_, gid_, 0755\\)");
}

}  // namespace
}  // namespace launchline_test
