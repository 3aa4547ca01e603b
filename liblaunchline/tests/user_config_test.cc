// The user configuration file and the list-valued switches.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "launchline_test_support.h"
#include "liblaunchline/ostrel_command_builder.h"

namespace launchline_test {
namespace {

using tavrin::ui::OstrelCommandBuilder;
using ::testing::HasSubstr;
using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string>;

constexpr char kVmoduleWarning[] =
    "--vmodule detected. Note that Calyx Bellmar on Tavrin defaults to use build-time VLOG so "
    "--vmodule is ignored. To use --vmodule, Please make sure your bellmar is built with "
    "`use_runtime_vlog = true` gn arg.";

// Steps on by one character after each hit, so overlapping matches count separately: "aa" occurs
// twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

using LaunchlineUserConfig = LaunchlineTest;

// Each row prepares a new builder, applies a file to it and then may add more. The last step
// matters where lines were deleted: a further list entry lands in the right switch only if the
// remembered positions moved along with the arguments.
TEST_F(LaunchlineUserConfig, Lines) {
  using Step = std::function<void(OstrelCommandBuilder&)>;
  const Step nothing = [](OstrelCommandBuilder&) {};
  const struct {
    const char* name;
    Step before;
    // Lines are trimmed before they are read, so "  !--y  " is a deletion of "--y". Blanks after
    // the ! belong to the prefix, so "! --x" matches nothing and --x stays.
    const char* file;
    // Compared as case-sensitive prefixes: "--user-data-dir" also bars "--user-data-dirx" but not
    // "--USER-data-dir". Environment lines are not checked against them.
    std::set<std::string> disallowed;
    Step after;
    // Patterns for vmodule go in front one at a time. In the first row "c" is there already, a
    // gives "a,c", b gives "b,a,c" and the second line's d gives "d,b,a,c".
    Args arguments;
    // A line is an assignment only if the name before the first = fits: FOO_1 does, while Foo,
    // 1FOO, _X and "FOO BAR" do not and become switches unchanged. The last value wins for PATH,
    // and "EQ==x" keeps its second = in the value.
    Env environment;
    // At most one per file, however many vmodule lines it has. A vmodule line without items still
    // warns, though it adds no switch.
    size_t vmodule_warnings;
  } cases[] = {
      {"module patterns go in front, the warning comes once",
       [](auto& b) { b.AddVmodulePattern("c"); }, "vmodule=a,b\n--vmodule= d \n", {}, nothing,
       {"--vmodule=d,b,a,c"}, {}, 1},
      {"feature items are trimmed and empty ones dropped",
       [](auto& b) { b.AddFeatureDisableOverride("Q"); }, "--disable-features=A, ,B", {}, nothing,
       {"--disable-features=Q,A,B"}, {}, 0},
      {"only vmodule and enable-features have a bare form", nothing,
       "disable-features=A\nenable-features=B\n--enable-features=C\nenable-glimmet-features=G\n"
       "--enable-glimmet-features=G1\n--disable-glimmet-features=G2,G3",
       {}, nothing,
       {"disable-features=A", "--enable-features=B,C", "enable-glimmet-features=G",
        "--enable-glimmet-features=G1", "--disable-glimmet-features=G2,G3"},
       {}, 0},
      {"a deleted list switch starts anew at the end",
       [](auto& b) {
         // The deletion takes F away together with its switch, so X must open a new one behind --b
         // and not revive the old position.
         b.AddArg("--a");
         b.AddFeatureEnableOverride("F");
         b.AddArg("--b");
       },
       "!--enable-features\nenable-features=X", {}, nothing, {"--a", "--b", "--enable-features=X"},
       {}, 0},
      {"deletions keep the recorded indexes right",
       [](auto& b) {
         // "--a" is a prefix of "--a2" as well, so both go and the list switch moves from index 2
         // to 0. G, added afterwards, has to join F there.
         b.AddArg("--a");
         b.AddArg("--a2");
         b.AddFeatureEnableOverride("F");
       },
       "!--a", {}, [](auto& b) { b.AddFeatureEnableOverride("G"); }, {"--enable-features=F,G"},
       {}, 0},
      {"deletions between several list switches",
       [](auto& b) {
         // Positions before the file are E 0, del1 1, D 2, del2 3, v 4, kept 5. Removing both
         // --del switches moves D to 1 and v to 2, and the file's D2, w and E2 must follow. GD has
         // no switch yet and starts one at the end.
         b.AddFeatureEnableOverride("E");
         b.AddArg("--del1");
         b.AddFeatureDisableOverride("D");
         b.AddArg("--del2");
         b.AddVmodulePattern("v");
         b.AddArg("--kept");
       },
       "!--del\n--disable-features=D2\nvmodule=w\nenable-features=E2", {},
       [](auto& b) { b.AddGlimmetFeatureDisableOverride("GD"); },
       {"--enable-features=E,E2", "--disable-features=D,D2", "--vmodule=w,v", "--kept",
        "--disable-glimmet-features=GD"},
       {}, 1},
      {"deletion prefixes keep their blanks; a lone ! is a switch",
       [](auto& b) { b.AddArg("--x"); }, "! --x\n!\n  !--y  \n", {}, nothing, {"--x", "!"}, {}, 0},
      {"an empty prefix deletes everything", [](auto& b) { b.AddFeatureEnableOverride("F"); },
       "!--\nzz", {}, [](auto& b) { b.AddFeatureEnableOverride("G"); },
       {"zz", "--enable-features=G"}, {}, 0},
      {"environment names", nothing,
       "FOO_1=bar\nFoo=bar\n1FOO=x\n_X=y\nFOO=\nPATH=/x\nPATH=/y\nEQ==x\nFOO BAR=1", {}, nothing,
       {"Foo=bar", "1FOO=x", "_X=y", "FOO BAR=1"}, {{"FOO_1", "bar"}, {"FOO", ""}, {"PATH", "/y"},
       {"EQ", "=x"}}, 0},
      {"disallowed prefixes bar switches only", nothing,
       "--user-data-dir=/tmp/x\n--user-data-dirx\n--USER-data-dir=y\n--enable-features=E\n"
       "USER_DATA=1\n--other",
       {"--user-data-dir", "--zz"}, nothing, {"--USER-data-dir=y", "--enable-features=E", "--other"},
       {{"USER_DATA", "1"}}, 0},
      {"list lines without items add nothing", nothing, "--enable-features=\nvmodule=,\n", {},
       nothing, {}, {}, 1},
      {"comments, blank lines and surrounding blanks", nothing,
       "# --a\n  #--b\n\n \t \n  --c  \r\n--d e\n--flag", {}, nothing, {"--c", "--d e", "--flag"},
       {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OstrelCommandBuilder builder;
    c.before(builder);
    const base::FilePath file = root_.Append("user.conf");
    // The same file is overwritten for each row.
    ASSERT_TRUE(base::WriteFile(file, c.file));
    const std::string log =
        CaptureStderr([&] { EXPECT_TRUE(builder.ApplyUserConfig(file, c.disallowed)); });
    // Runs after the capture has ended, so only warnings from reading the file are counted.
    c.after(builder);
    EXPECT_EQ(builder.arguments(), c.arguments);
    EXPECT_EQ(builder.environment_variables(), c.environment);
    EXPECT_EQ(Count(log, kVmoduleWarning), c.vmodule_warnings) << log;
  }
}

TEST_F(LaunchlineUserConfig, MissingFileChangesNothing) {
  // An argument, a list switch and a variable are set beforehand, so that a partial change to any
  // of them would show.
  builder_.AddArg("--a");
  builder_.AddFeatureEnableOverride("F");
  builder_.AddEnvVar("A", "1");
  const base::FilePath missing = root_.Append("missing.conf");
  const std::string log =
      CaptureStderr([&] { EXPECT_FALSE(builder_.ApplyUserConfig(missing, {})); });
  EXPECT_THAT(log, HasSubstr("WARNING"));
  EXPECT_THAT(log, HasSubstr("Unable to read " + missing.value() + ": No such file or directory"));
  EXPECT_EQ(builder_.arguments(), (Args{"--a", "--enable-features=F"}));
  EXPECT_EQ(builder_.environment_variables(), (Env{{"A", "1"}}));
}

// The user's file is refused at once, changing nothing, unless it is a regular file of at most
// 1 MiB: a FIFO without a writer or a device in its place must not hold the launcher, /dev/zero
// must not fill its memory. A link to a regular file is followed.
TEST_F(LaunchlineUserConfig, OnlyARegularFileOfBoundedSizeIsRead) {
  // 1048576 bytes, the largest size still accepted.
  constexpr size_t kLimit = 1 << 20;
  const base::FilePath fifo = root_.Append("fifo.conf");
  ASSERT_EQ(mkfifo(fifo.value().c_str(), 0600), 0);
  const base::FilePath directory = root_.Append("dir.conf");
  ASSERT_TRUE(base::CreateDirectory(directory));
  const base::FilePath at_limit = root_.Append("at_limit.conf");
  // The four bytes of "--x\n" plus the filler make exactly 1048576. The filler is one long comment
  // line, so only --x comes out of the file.
  ASSERT_TRUE(base::WriteFile(at_limit, "--x\n" + std::string(kLimit - 4, '#')));
  const base::FilePath over_limit = root_.Append("over_limit.conf");
  // One filler byte more, 1048577 in all, is enough for the whole file to be refused, its valid
  // first line included.
  ASSERT_TRUE(base::WriteFile(over_limit, "--y\n" + std::string(kLimit - 3, '#')));
  const base::FilePath small = root_.Append("small.conf");
  // The last line has no newline and must still be read.
  ASSERT_TRUE(base::WriteFile(small, "--z\nZ=1"));
  const base::FilePath link = root_.Append("link.conf");
  ASSERT_TRUE(base::CreateSymbolicLink(small, link));

  const struct {
    base::FilePath path;
    const char* error;  // null: read
    Args arguments;
    Env environment;
  } cases[] = {
      {fifo, "Invalid argument", {"--a"}, {{"A", "1"}}},
      {base::FilePath("/dev/zero"), "Invalid argument", {"--a"}, {{"A", "1"}}},
      {directory, "Is a directory", {"--a"}, {{"A", "1"}}},
      {over_limit, "File too large", {"--a"}, {{"A", "1"}}},
      {at_limit, nullptr, {"--a", "--x"}, {{"A", "1"}}},
      {link, nullptr, {"--a", "--z"}, {{"A", "1"}, {"Z", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.value());
    OstrelCommandBuilder builder;
    // Present in each expected result, to show that a refused file leaves earlier arguments and
    // variables alone.
    builder.AddArg("--a");
    builder.AddEnvVar("A", "1");
    // A read that blocks ends the test program rather than holding it.
    alarm(10);
    const std::string log =
        CaptureStderr([&] { EXPECT_EQ(builder.ApplyUserConfig(c.path, {}), c.error == nullptr); });
    // Cancels the timer, which would otherwise end the program during a later test.
    alarm(0);
    if (c.error) {
      EXPECT_THAT(log, HasSubstr("WARNING"));
      EXPECT_THAT(log, HasSubstr("Unable to read " + c.path.value() + ": " + c.error));
    } else {
      EXPECT_EQ(log, "");
    }
    EXPECT_EQ(builder.arguments(), c.arguments);
    EXPECT_EQ(builder.environment_variables(), c.environment);
  }
}

// The number of the process's controlling terminal (field 7 of /proc/self/stat); 0 for none, -1
// when it cannot be read.
int ControllingTerminal() {
  std::string stat;
  if (!base::ReadFileToString(base::FilePath("/proc/self/stat"), &stat)) return -1;
  // The program name stands in parentheses and may itself contain blanks or a ")", so fields are
  // counted from the last one: in "12 (a) b) S 1 12 12 0" the state is S and the terminal 0.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  // After the name: state, parent, process group, session, terminal.
  std::istringstream fields(stat.substr(name_end + 1));
  std::string state;
  long parent = 0, group = 0, session = 0, terminal = -1;
  fields >> state >> parent >> group >> session >> terminal;
  // The stream is in a failed state when a field is missing or not a number, and that is reported
  // as -1, not as "no terminal".
  return fields ? static_cast<int>(terminal) : -1;
}

// A daemon has no controlling terminal, and the first terminal that a session leader opens without
// O_NOCTTY becomes its own: a pseudo-terminal's slave linked at the user's path must be refused
// without being opened, or whoever holds the master could signal the launcher.
TEST_F(LaunchlineUserConfig, TerminalInTheFilesPlaceIsNotOpened) {
  // O_NOCTTY keeps the test program from gaining a terminal by opening the master.
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals: " << strerror(errno);
  // The slave can be opened only once it is granted and unlocked. Without that, a refusal would
  // say nothing about the builder.
  const char* slave = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  if (slave == nullptr) {
    // GTEST_SKIP returns from the test, so the master is closed first.
    close(master);
    GTEST_SKIP() << "no pseudo-terminal slave";
  }
  const base::FilePath link = root_.Append("tty.conf");
  ASSERT_TRUE(base::CreateSymbolicLink(base::FilePath(slave), link));

  const ChildResult child = RunInChild([&] {
    // setsid makes the child a session leader without a terminal, the one state in which opening
    // the slave could give it one. It is done in a child so that the test program keeps its own
    // session.
    if (setsid() < 0 || ControllingTerminal() != 0) return 10;  // no daemon's state to start from
    OstrelCommandBuilder builder;
    builder.AddArg("--a");
    if (builder.ApplyUserConfig(link, {})) return 1;
    if (builder.arguments() != Args{"--a"}) return 2;
    if (ControllingTerminal() != 0) return 3;
    // A second check that does not rely on /proc: opening /dev/tty fails with ENXIO when the
    // process has no controlling terminal. errno is looked at only after the open has failed.
    if (open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC) >= 0 || errno != ENXIO) return 4;
    return 0;
  });
  close(master);
  EXPECT_EQ(child.exit_code, 0) << "1: read, 2: arguments changed, 3 and 4: the terminal became "
                                   "the session's own, 10: no session of its own\n"
                                << child.log;
  EXPECT_THAT(child.log, HasSubstr("Unable to read " + link.value() + ": Invalid argument"));
}

// A file that may be looked at but not read is reported with the reason.
TEST_F(LaunchlineUserConfig, UnreadableFileIsRefusedWithTheReason) {
  constexpr uid_t kNobody = 65534;
  const base::FilePath file = root_.Append("unreadable.conf");
  ASSERT_TRUE(base::WriteFile(file, "--x\n"));
  // Write permission only: the file's type and size can still be queried, but opening it for
  // reading fails, for its owner too.
  ASSERT_EQ(chmod(file.value().c_str(), 0200), 0);
  const ChildResult child = RunInChild([&] {
    // Root reads whatever it likes: the check needs an ordinary user.
    if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
                          setresuid(kNobody, kNobody, kNobody) != 0)) {
      return 10;
    }
    OstrelCommandBuilder builder;
    if (builder.ApplyUserConfig(file, {})) return 1;
    // An --x here would mean that the file was applied in spite of the reported failure.
    return builder.arguments().empty() ? 0 : 2;
  });
  EXPECT_EQ(child.exit_code, 0) << "1: read, 2: arguments changed, 10: no ordinary user\n"
                                << child.log;
  EXPECT_THAT(child.log, HasSubstr("Unable to read " + file.value() + ": Permission denied"));
}

TEST_F(LaunchlineUserConfig, ListSwitches) {
  // An empty entry creates nothing; AddArg never joins the list mechanism.
  builder_.AddFeatureEnableOverride("");
  EXPECT_TRUE(builder_.arguments().empty());
  // Stays a plain argument: the A added next opens a second --enable-features switch and does not
  // join this one.
  builder_.AddArg("--enable-features=Plain");
  builder_.AddFeatureEnableOverride("A");
  builder_.AddVmodulePattern("x");
  // Vmodule patterns are put in front, giving "y,x", while features go to the end of their list.
  builder_.AddVmodulePattern("y");
  builder_.AddFeatureEnableOverride("B");
  builder_.AddListFlagEntry("custom", ";", "1", false);
  // The last parameter chooses the end: true puts the entry in front, false at the back. So the
  // list grows from "1" to "0;1" and then "0;1;2".
  builder_.AddListFlagEntry("custom", ";", "0", true);
  builder_.AddListFlagEntry("custom", ";", "2", false);
  EXPECT_EQ(builder_.arguments(), (Args{"--enable-features=Plain", "--enable-features=A,B",
                                        "--vmodule=y,x", "--custom=0;1;2"}));
  // Matches only the plain switch, since the other continues with "A". Everything behind it moves
  // up by one, and C and z must still find their own switches at 0 and 1.
  builder_.DeleteArgsWithPrefix("--enable-features=P");
  builder_.AddFeatureEnableOverride("C");
  builder_.AddVmodulePattern("z");
  EXPECT_EQ(builder_.arguments(),
            (Args{"--enable-features=A,B,C", "--vmodule=z,y,x", "--custom=0;1;2"}));
}

}  // namespace
}  // namespace launchline_test
