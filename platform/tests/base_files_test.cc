/*
 * Pins down the behaviour of the base library's paths, file helpers, command lines, child
 * processes and time types. The file tests work on real files, mostly inside a TempDir created per
 * test, and build later steps on what earlier ones left there. Tests that expect a particular
 * errno zero it first, so that a stale value cannot satisfy them. The process tests start real
 * shells and compare output and exit code.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/command_line.h"
#include "base/files.h"
#include "base/process.h"
#include "temp_dir.h"

namespace base {
namespace {

using platform_test::TempDir;

// Trailing and doubled slashes do not count as components, so "/a//b//" splits into "/a" and "b".
// A name without a slash has the directory ".", and the root is its own directory and base name.
// The extension starts at the last dot, as in ".bak" for "b.info.bak", but ".." has none.
TEST(BaseFilePath, Operations) {
  struct Case {
    std::string path, dir, base, extension;
  } cases[] = {
      {"/opt/fw/main/", "/opt/fw", "main", ""},
      {"/opt/fw/main", "/opt/fw", "main", ""},
      {"x", ".", "x", ""},
      {"/", "/", "/", ""},
      {"/x", "/", "x", ""},
      {"a/b.info.bak", "a", "b.info.bak", ".bak"},
      {"X.INFO", ".", "X.INFO", ".INFO"},
      {"/a//b//", "/a", "b", ""},
      {"..", ".", "..", ""},
  };
  for (const Case& c : cases) {
    const FilePath path(c.path);
    EXPECT_EQ(path.DirName().value(), c.dir) << c.path;
    EXPECT_EQ(path.BaseName().value(), c.base) << c.path;
    EXPECT_EQ(path.Extension(), c.extension) << c.path;
  }
  // Append puts in a slash only where one is needed: none after "/" or "/etc/", and none when
  // either side is empty.
  EXPECT_EQ(FilePath("/").Append("etc").value(), "/etc");
  EXPECT_EQ(FilePath("/etc/").Append("x").Append("y").value(), "/etc/x/y");
  EXPECT_EQ(FilePath("/etc").Append("").value(), "/etc");
  EXPECT_EQ(FilePath("").Append("etc").value(), "etc");
  EXPECT_TRUE(FilePath("/a").IsAbsolute());
  EXPECT_FALSE(FilePath("a").IsAbsolute());
  // Only a component that is exactly ".." refers to the parent; "..b" is an ordinary name.
  EXPECT_TRUE(FilePath("/a/../b").ReferencesParent());
  EXPECT_FALSE(FilePath("/a/..b").ReferencesParent());
  EXPECT_EQ(FilePath("/a/b").GetComponents(), (std::vector<std::string>{"/", "a", "b"}));
}

// An absolute argument ends the process instead of replacing the path, so callers must strip the
// leading slash first.
TEST(BaseFilePathDeathTest, AppendingAnAbsolutePathFails) {
  EXPECT_DEATH(FilePath("/etc").Append("/x"), "Check failed: ");
}

TEST(BaseFiles, ReadsProcFilesToTheirEnd) {
  // Files under /proc report size 0.
  std::string mountinfo;
  // A reader that trusted the reported size would stop at once with an empty string, so the search
  // below needs real content.
  ASSERT_TRUE(ReadFileToString(FilePath("/proc/self/mountinfo"), &mountinfo));
  EXPECT_NE(mountinfo.find(" / "), std::string::npos);
  std::string limited;
  // Exceeding the limit makes the call fail, yet the output still receives the bytes that fit,
  // here the first four.
  EXPECT_FALSE(ReadFileToStringWithMaxSize(FilePath("/proc/self/mountinfo"), &limited, 4));
  EXPECT_EQ(limited, mountinfo.substr(0, 4));
}

TEST(BaseFiles, WriteReadDeleteAndErrno) {
  TempDir dir;
  const FilePath file = dir.path().Append("f");
  // The explicit length of 3 keeps the zero byte and what follows it; a plain literal would end at
  // "a".
  ASSERT_TRUE(WriteFile(file, std::string("a\0b", 3)));
  std::string contents;
  ASSERT_TRUE(ReadFileToString(file, &contents));
  EXPECT_EQ(contents, std::string("a\0b", 3));
  // Writing replaces the old contents, so an empty write leaves an empty file, and reading that is
  // a success.
  ASSERT_TRUE(WriteFile(file, ""));
  ASSERT_TRUE(ReadFileToString(file, &contents));
  EXPECT_EQ(contents, "");

  // Failures leave errno as the failing call set it.
  errno = 0;
  EXPECT_FALSE(ReadFileToString(dir.path().Append("missing"), &contents));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(WriteFile(dir.path().Append("no/such/dir"), "x"));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // On Linux /dev/full can be opened but refuses data with ENOSPC, so this failure comes from the
  // write and not from the open.
  EXPECT_FALSE(WriteFile(FilePath("/dev/full"), "x"));
  EXPECT_EQ(errno, ENOSPC);

  EXPECT_TRUE(PathExists(file));
  EXPECT_FALSE(DirectoryExists(file));
  EXPECT_TRUE(PathIsReadable(file));
  EXPECT_TRUE(DeleteFile(file));
  EXPECT_FALSE(PathExists(file));
  EXPECT_TRUE(DeleteFile(file));  // missing is success
}

TEST(BaseFiles, LinksAndDirectories) {
  TempDir dir;
  const FilePath nested = dir.path().Append("a/b/c");
  ASSERT_TRUE(CreateDirectory(nested));
  // A directory that already exists counts as success.
  EXPECT_TRUE(CreateDirectory(nested));
  struct stat st;
  ASSERT_EQ(stat(nested.value().c_str(), &st), 0);
  // The created directory is for its owner alone. The mask keeps the permission bits and drops the
  // file type bits of st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Deletion is not recursive, so the tree under "a" stays.
  EXPECT_FALSE(DeleteFile(dir.path().Append("a")));  // not empty

  const FilePath target = dir.path().Append("target");
  ASSERT_TRUE(WriteFile(target, "t"));
  const FilePath link = dir.path().Append("link");
  ASSERT_TRUE(CreateSymbolicLink(target, link));
  FilePath read_back;
  ASSERT_TRUE(ReadSymbolicLink(link, &read_back));
  EXPECT_EQ(read_back, target);
  errno = 0;
  // The path exists but is not a link, which the system reports as EINVAL. The output held the
  // target from the previous call and must come back empty.
  EXPECT_FALSE(ReadSymbolicLink(target, &read_back));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(read_back.empty());

  // A link is removed, never its target; a dangling link does not exist.
  EXPECT_TRUE(DeleteFile(link));
  EXPECT_TRUE(PathExists(target));
  ASSERT_TRUE(CreateSymbolicLink(dir.path().Append("nowhere"), link));
  // PathExists follows the link while IsLink looks at the link itself, so a dangling link gives
  // opposite answers.
  EXPECT_FALSE(PathExists(link));
  EXPECT_TRUE(IsLink(link));
  EXPECT_TRUE(DeleteFile(link));
  EXPECT_FALSE(IsLink(link));

  File::Info info;
  ASSERT_TRUE(GetFileInfo(target, &info));
  EXPECT_EQ(info.size, 1);
  // The field called creation_time carries st_ctim, the time of the last inode change, compared
  // here in whole seconds.
  ASSERT_EQ(stat(target.value().c_str(), &st), 0);
  EXPECT_EQ(info.creation_time.ToTimeT(), st.st_ctim.tv_sec);
}

TEST(BaseFiles, FileEnumerator) {
  TempDir dir;
  ASSERT_TRUE(CreateDirectory(dir.path().Append("gpiochip0")));
  ASSERT_TRUE(CreateDirectory(dir.path().Append("sub")));
  ASSERT_TRUE(WriteFile(dir.path().Append("gpiochip9"), ""));
  ASSERT_TRUE(WriteFile(dir.path().Append("sub/deep"), ""));
  ASSERT_TRUE(CreateSymbolicLink(dir.path().Append("gpiochip0"), dir.path().Append("gpiochip1")));
  ASSERT_TRUE(CreateSymbolicLink(dir.path().Append("missing"), dir.path().Append("x.info")));

  // Collects what one enumeration yields, with the directory prefix and its slash cut off. An
  // empty path marks the end. The names are sorted because a directory has no promised order.
  auto list = [&](bool recursive, int types, const std::string& pattern) {
    std::vector<std::string> names;
    FileEnumerator entries(dir.path(), recursive, types, pattern);
    for (FilePath p = entries.Next(); !p.empty(); p = entries.Next()) {
      names.push_back(p.value().substr(dir.path().value().size() + 1));
      // GetInfo describes the entry that the latest Next returned, so it has to be called before
      // the next step.
      EXPECT_EQ(entries.GetInfo().GetName(), p);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  using V = std::vector<std::string>;
  // A link to a directory counts as a directory unless links are shown as such.
  EXPECT_EQ(list(false, FileEnumerator::DIRECTORIES, "gpiochip*"), (V{"gpiochip0", "gpiochip1"}));
  // A link whose target is missing is neither a file nor a directory, unless links are shown.
  EXPECT_EQ(list(false, FileEnumerator::FILES | FileEnumerator::SHOW_SYM_LINKS, ""),
            (V{"gpiochip1", "gpiochip9", "x.info"}));
  // Without SHOW_SYM_LINKS both links drop out: gpiochip1 resolves to a directory and x.info to
  // nothing.
  EXPECT_EQ(list(false, FileEnumerator::FILES, ""), (V{"gpiochip9"}));
  // The walk goes down into "sub" although directories themselves are not asked for.
  EXPECT_EQ(list(true, FileEnumerator::FILES, ""), (V{"gpiochip9", "sub/deep"}));
  EXPECT_EQ(list(true, FileEnumerator::FILES | FileEnumerator::DIRECTORIES, ""),
            (V{"gpiochip0", "gpiochip1", "gpiochip9", "sub", "sub/deep"}));
  EXPECT_EQ(list(false, FileEnumerator::FILES, "*.none"), V{});

  // A directory that cannot be opened gives an enumeration with no entries.
  FileEnumerator missing(dir.path().Append("missing"), false, FileEnumerator::FILES);
  EXPECT_TRUE(missing.Next().empty());
}

TEST(BaseFiles, FileAndScopedFD) {
  TempDir dir;
  const FilePath path = dir.path().Append("f");
  // A failed open leaves an invalid object that keeps the error number for later.
  File missing(path, File::FLAG_OPEN | File::FLAG_READ);
  EXPECT_FALSE(missing.IsValid());
  EXPECT_EQ(missing.error_details(), ENOENT);
  {
    // The inner scope closes the writer before the file is opened again for reading.
    File file(path, File::FLAG_CREATE_ALWAYS | File::FLAG_WRITE);
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.WriteAtCurrentPos("hello", 5), 5);
    EXPECT_EQ(file.GetLength(), 5);
  }
  File file(path, File::FLAG_OPEN | File::FLAG_READ);
  char buffer[8] = {};
  // Eight bytes are requested and five exist, so the count is short at the end of the file. The
  // zeroed buffer supplies the terminator for the string comparison.
  EXPECT_EQ(file.ReadAtCurrentPos(buffer, sizeof(buffer)), 5);
  EXPECT_STREQ(buffer, "hello");

  // A duplicate is handed over, so closing it leaves the File's own descriptor open for the second
  // half of the test.
  int fd = dup(file.GetPlatformFile());
  {
    ScopedFD scoped(fd);
    EXPECT_TRUE(scoped.is_valid());
  }
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the handle
  ScopedFD released(dup(file.GetPlatformFile()));
  // After release the handle no longer closes the descriptor, so the test has to.
  const int raw = released.release();
  EXPECT_FALSE(released.is_valid());
  EXPECT_NE(fcntl(raw, F_GETFD), -1);
  close(raw);
}

TEST(BaseCommandLine, SwitchesAndArguments) {
  // One or two dashes both introduce a switch. The first "--" ends the switches, which makes "--c"
  // an argument, and a lone "-" is an argument as well.
  const CommandLine cl(std::vector<std::string>{"prog", "--a=1", "file1", "-b", "--log_to_stderr",
                                                "file2", "--", "--c", "-"});
  EXPECT_EQ(cl.GetProgram().value(), "prog");
  EXPECT_EQ(cl.GetSwitchValueASCII("a"), "1");
  EXPECT_TRUE(cl.HasSwitch("b"));
  EXPECT_TRUE(cl.HasSwitch("log_to_stderr"));
  EXPECT_FALSE(cl.HasSwitch("c"));
  EXPECT_EQ(cl.GetArgs(), (std::vector<std::string>{"file1", "file2", "--c", "-"}));
  // The string form lists the switches before the arguments. It puts "--" back in front of "--c",
  // which would otherwise read as a switch.
  EXPECT_EQ(cl.GetCommandLineString(), "prog --a=1 -b --log_to_stderr file1 file2 -- --c -");

  CommandLine built(FilePath("/bin/echo"));
  built.AppendArg("x");
  // A switch goes in front of the arguments even when it is appended after one, so "--k=v"
  // precedes "x".
  built.AppendSwitchASCII("k", "v");
  built.AppendArg("-y");
  built.AppendArg("--");
  built.AppendArg("--z=1");
  // Appended arguments stay as given: no "--" is added, and a switch-like one is not a switch.
  EXPECT_EQ(built.GetCommandLineString(), "/bin/echo --k=v x -y -- --z=1");
  EXPECT_EQ(built.GetArgs(), (std::vector<std::string>{"x", "-y", "--", "--z=1"}));
  EXPECT_FALSE(built.HasSwitch("y"));
}

TEST(BaseCommandLine, ProcessCommandLine) {
  const char* argv[] = {"prog", "--x", "arg"};
  // The command line is process-wide state, so this holds only while nothing earlier in the test
  // program has initialised it.
  EXPECT_FALSE(CommandLine::InitializedForCurrentProcess());
  EXPECT_TRUE(CommandLine::Init(3, argv));
  // A second Init reports false and leaves the first command line in place.
  EXPECT_FALSE(CommandLine::Init(1, argv));
  EXPECT_TRUE(CommandLine::ForCurrentProcess()->HasSwitch("x"));
  EXPECT_EQ(CommandLine::ForCurrentProcess()->GetArgs(), std::vector<std::string>{"arg"});
  // Returns the process to the uninitialised state that the first check relies on.
  CommandLine::Reset();
}

// The result is true only for exit code 0, but output and code are delivered for failures too.
// Death by a signal reports 128 plus its number, so SIGTERM gives 143, and a program that cannot
// be started gives 127.
TEST(BaseProcess, GetAppOutput) {
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    int exit_code;
    std::string output;
  } cases[] = {
      {{"sh", "-c", "printf 'out\\n'; echo err >&2"}, true, 0, "out\n"},
      {{"sh", "-c", "printf x; exit 3"}, false, 3, "x"},
      {{"sh", "-c", "cat"}, true, 0, ""},  // standard input is empty
      {{"sh", "-c", "kill -TERM $$"}, false, 128 + 15, ""},
      {{"/no/such/program"}, false, 127, ""},
  };
  for (const Case& c : cases) {
    std::string output;
    // Starts at a value no case expects, so a code that was never written shows up.
    int exit_code = -1;
    EXPECT_EQ(GetAppOutputWithExitCode(CommandLine(c.argv), &output, &exit_code), c.ok)
        << c.argv.back();
    EXPECT_EQ(exit_code, c.exit_code) << c.argv.back();
    EXPECT_EQ(output, c.output) << c.argv.back();
    EXPECT_EQ(GetAppOutput(CommandLine(c.argv), &output), c.ok);
  }
  // The vector form passes the arguments exactly, dashes and order included.
  std::string output;
  int exit_code = -1;
  // The word after the script becomes $0, so "$@" expands to the four words after it.
  EXPECT_TRUE(GetAppOutputWithExitCode(
      std::vector<std::string>{"sh", "-c", "echo \"$@\"", "sh", "a", "-b", "--", "c"}, &output,
      &exit_code));
  EXPECT_EQ(output, "a -b -- c\n");
  // Binary-safe and larger than a pipe buffer.
  ASSERT_TRUE(GetAppOutput(CommandLine(std::vector<std::string>{
                               "sh", "-c", "head -c 200000 /dev/zero"}),
                           &output));
  // Linux pipes hold 64 KiB by default, so a parent that waited for the exit before reading would
  // never return.
  EXPECT_EQ(output, std::string(200000, '\0'));
  ASSERT_TRUE(GetAppOutputAndError(
      CommandLine(std::vector<std::string>{"sh", "-c", "echo a; echo b >&2"}), &output));
  EXPECT_EQ(output, "a\nb\n");
}

// The sleep has only a lower bound, because the scheduler may wake the thread later than asked.
TEST(BaseTime, DeltasAndSleep) {
  EXPECT_EQ(Seconds(2).InMilliseconds(), 2000);
  EXPECT_EQ((Milliseconds(1500) - Seconds(1)).InMicroseconds(), 500000);
  EXPECT_LT(Milliseconds(999), Seconds(1));
  EXPECT_EQ(Time::FromTimeT(1700000000).ToTimeT(), 1700000000);
  // A default Time is the null value and converts to 0.
  EXPECT_EQ(Time().ToTimeT(), 0);
  EXPECT_TRUE(Time().is_null());
  const TimeTicks start = TimeTicks::Now();
  PlatformThread::Sleep(Milliseconds(20));
  EXPECT_GE(TimeTicks::Now() - start, Milliseconds(20));
}

}  // namespace
}  // namespace base
