/*
 * Runs collect_files, write_file, read_file and read_text_file against real files and compares
 * results and error texts exactly. The fixtures build a directory under the test temporary
 * directory, with the process id in its name so that concurrent runs stay apart, and delete it
 * after the test. The glob tests share one small tree with a symbolic link back to its root, and
 * two parameterised suites derive from that fixture to cover accepted and refused patterns. The
 * tests after them put links, FIFOs, directories and device nodes where a regular file is
 * expected, and the read tests reuse the write fixture under another name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "utils/files.h"
#include "utils/strings.h"

namespace inspection {
namespace {

namespace fs = std::filesystem;
using Paths = std::vector<std::string>;

// root/
//   .hidden  a.txt  z.bin
//   b/  c.txt  loop -> ..  d/  e.txt
class CollectFiles : public testing::Test {
 protected:
  // Clears the directory first, since an interrupted run with the same process id may have left
  // one. The link's target ".." is resolved from b, so b/loop names root_ itself and a walk that
  // followed it would come round again.
  void SetUp() override {
    root_ = (fs::path(testing::TempDir()) / ("inspection_collect_" + std::to_string(getpid()))).string();
    fs::remove_all(root_);
    fs::create_directories(root_ + "/b/d");
    for (const char* file : {".hidden", "a.txt", "z.bin", "b/c.txt", "b/d/e.txt"}) std::ofstream(root_ + "/" + file) << "x";
    fs::create_directory_symlink("..", root_ + "/b/loop");
  }
  void TearDown() override { fs::remove_all(root_); }

  // Returns the paths relative to root_. A failed call is recorded with a non-fatal check, because
  // a fatal one cannot be used in a function that returns a value. The empty list that follows
  // cannot hide the failure, even where the test expects no files.
  Paths collect(const std::string& pattern, bool skip_directories = false) {
    auto files = collect_files(root_, pattern, skip_directories);
    EXPECT_TRUE(files.ok()) << files.error().message();
    return files.ok() ? *files : Paths{};
  }

  std::string root_;
};

// A directory comes just before its own entries, and siblings are ordered by byte value: "."
// (0x2E) sorts before "a", so .hidden is first, and all of b/d is finished before b/loop.
TEST_F(CollectFiles, DefaultPatternWalksDepthFirstInByteOrder) {
  // The link back up is listed but not walked again.
  EXPECT_EQ(collect("**/*"), (Paths{".hidden", "a.txt", "b", "b/c.txt", "b/d", "b/d/e.txt", "b/loop", "z.bin"}));
}

// Only the directories themselves drop out of the result: b/d is gone but b/d/e.txt stays. b/loop
// goes too, since a link to a directory counts as one.
TEST_F(CollectFiles, SkipDirectoriesKeepsTheirEntries) {
  EXPECT_EQ(collect("**/*", true), (Paths{".hidden", "a.txt", "b/c.txt", "b/d/e.txt", "z.bin"}));
}

struct PatternCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // characters that GoogleTest accepts there.
  const char* name;
  const char* pattern;
  Paths expected;
  // GoogleTest finds this by argument-dependent lookup and prints the short name for a parameter
  // in place of its raw bytes.
  friend void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.name; }
};

// The fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Patterns : public CollectFiles, public testing::WithParamInterface<PatternCase> {};

TEST_P(Patterns, Match) { EXPECT_EQ(collect(GetParam().pattern), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    Cases, Patterns,
    testing::Values(PatternCase{"StarTakesOnlyDirectEntriesWithHiddenOnes", "*", {".hidden", "a.txt", "b", "z.bin"}},
                    PatternCase{"Suffix", "*.txt", {"a.txt"}},
                    PatternCase{"SuffixAtAnyDepth", "**/*.txt", {"a.txt", "b/c.txt", "b/d/e.txt"}},
                    PatternCase{"QuestionMark", "b/?.txt", {"b/c.txt"}},
                    PatternCase{"Brackets", "[a-b]*", {"a.txt", "b"}},
                    PatternCase{"NegatedBrackets", "[!ab]*", {".hidden", "z.bin"}},
                    PatternCase{"CaseMatters", "A.TXT", {}},
                    PatternCase{"LiteralPath", "b/d/e.txt", {"b/d/e.txt"}},
                    PatternCase{"RecursiveAtTheEndGivesDirectories", "**", {"b", "b/d", "b/loop"}},
                    PatternCase{"DotDotAtTheEndPassesTheCheck", "b/..", {"b/.."}},
                    PatternCase{"TrailingSlashWantsDirectories", "*/", {"b"}},
                    PatternCase{"ConsecutiveSlashesAreOne", "b//d///*", {"b/d/e.txt"}},
                    PatternCase{"DotComponentsWantDirectories", "./b/./*/.", {"b/d", "b/loop"}}),
    [](const auto& info) { return info.param.name; });

// The slash at the end of the root must neither be doubled nor eat into the relative paths that
// come back.
TEST_F(CollectFiles, RootWithTrailingSlashGivesTheSameResult) {
  auto files = collect_files(root_ + "/", "**/*", false);
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(*files, collect("**/*"));
}

// An absent root is a success with an empty list, not an error, so callers cannot tell it from a
// root where nothing matched.
TEST_F(CollectFiles, MissingRootGivesNothing) {
  auto files = collect_files(root_ + "/absent", "**/*", false);
  ASSERT_TRUE(files.ok());
  EXPECT_TRUE(files->empty());
}

// The byte 0xFF occurs nowhere in valid UTF-8. "*" must still match it, and the path must come
// back with the raw byte so that it can be opened; the replacement character appears only once the
// path is decoded for display.
TEST_F(CollectFiles, NamesThatAreNotUtf8AreMatched) {
  std::ofstream(root_ + "/b/d/\xff.bin") << "x";
  const Paths files = collect("b/d/*.bin");
  ASSERT_EQ(files, Paths{"b/d/\xff.bin"});
  EXPECT_EQ(decode_utf8_lossy(files[0]), "b/d/\ufffd.bin");
}

// Components of a pattern are walked one after another, not nested: any number of them leaves the stack
// as it is.
TEST_F(CollectFiles, ThousandsOfComponentsAreWalked) {
  // The first pattern is 1 + 100000 + 1 + 100000 + 5 = 200007 characters long but has just three
  // components, as a run of slashes is one separator.
  std::string slashes(100000, '/');
  EXPECT_EQ(collect("b" + slashes + "d" + slashes + "e.txt"), Paths{"b/d/e.txt"});
  EXPECT_EQ(collect("b" + slashes + "*.txt"), Paths{"b/c.txt"});
  std::string dots;
  // Unlike the slashes, each "./" is a component of its own, so this gives 1500 steps that stay in
  // b before c.txt is matched.
  for (int k = 0; k < 1500; ++k) dots += "./";
  EXPECT_EQ(collect("b/" + dots + "c.txt"), Paths{"b/c.txt"});
}

struct RefusedCase {
  const char* name;
  // Appended to root_ as it is, so that a case can put the refused text in the root and not in the
  // pattern.
  std::string root_suffix;
  std::string pattern;
  // The message; "@N" stands for the position N characters after the start of the pattern.
  std::string message;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class RefusedPatterns : public CollectFiles, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedPatterns, Fail) {
  const RefusedCase& c = GetParam();
  const std::string root = root_ + c.root_suffix;
  std::string message = c.message;
  // Turns the "@N" of a case into the number the message should hold. Positions count code points,
  // not bytes, in root + "/" + pattern, hence the extra 1 for the slash: with a root of 30 code
  // points the pattern starts at 31 and "@3" becomes 34. stoul stops at the colon, and the text
  // from that colon on is kept. The sum needs a root without a slash at its end, which holds for
  // the cases that use "@".
  if (const size_t at = message.find('@'); at != std::string::npos) {
    const size_t start = to_code_points(root).size() + 1;
    const size_t offset = std::stoul(message.substr(at + 1));
    message = message.substr(0, at) + std::to_string(start + offset) + message.substr(message.find(':', at));
  }
  auto files = collect_files(root, c.pattern, false);
  ASSERT_FALSE(files.ok());
  // Comparing the whole chain also checks that no outer context has been wrapped around the
  // message.
  EXPECT_EQ(files.error().chain(), std::vector<std::string>{message});
}

// The offsets show which character is blamed: in "a***" the third star (3), in "a**" the text
// before the stars (0), in "**a" the text after them (2), and for brackets the opening one, as in
// "x[ab" (1).
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedPatterns,
    testing::Values(
        RefusedCase{"ParentInPattern", "", "b/../a.txt", "Do not use `../` in glob string."},
        RefusedCase{"ParentInRoot", "/b/../", "*", "Do not use `../` in glob string."},
        RefusedCase{"ThreeStars", "", "a***",
                    "Pattern syntax error near position @3: wildcards are either regular `*` or recursive `**`"},
        RefusedCase{"RecursiveAfterText", "", "a**",
                    "Pattern syntax error near position @0: recursive wildcards must form a single path component"},
        RefusedCase{"RecursiveBeforeText", "", "**a",
                    "Pattern syntax error near position @2: recursive wildcards must form a single path component"},
        RefusedCase{"UnclosedBracket", "", "x[ab", "Pattern syntax error near position @1: invalid range pattern"},
        RefusedCase{"EmptyNegatedBracket", "", "[!]", "Pattern syntax error near position @0: invalid range pattern"}),
    [](const auto& info) { return info.param.name; });

// The file on the USB stick: only a regular file is written, and anything else in its place is left as it
// is, without waiting on it.
class WriteRegularFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = (fs::path(testing::TempDir()) / ("inspection_write_" + std::to_string(getpid()))).string();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that cannot be opened reads as an empty string, so a match with non-empty text also
  // shows that the file exists.
  std::string content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

TEST_F(WriteRegularFile, CreatesOrReplacesTheContent) {
  const std::string path = dir_ + "/result.json";
  ASSERT_TRUE(write_file(path, "{\n  \"a\": 1\n}", WriteTarget::RegularFileOnly).ok());
  EXPECT_EQ(content(path), "{\n  \"a\": 1\n}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once; it belongs to
  // the whole process. With a mask of 022 the new file must have mode 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
  // The new text is shorter than the old (2 bytes against 12), so leftover bytes would show if the
  // file were not cut.
  ASSERT_TRUE(write_file(path, "{}", WriteTarget::RegularFileOnly).ok());
  EXPECT_EQ(content(path), "{}");
}

TEST_F(WriteRegularFile, RefusesEverythingElseUntouched) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "kept";
  const std::string link = dir_ + "/link";
  fs::create_symlink(target, link);
  auto through_link = write_file(link, "{}", WriteTarget::RegularFileOnly);
  ASSERT_FALSE(through_link.ok());
  // Error 40 is ELOOP on Linux, which open gives for a final symbolic link it was told not to
  // follow. The target is then read back to show that nothing went through the link.
  EXPECT_EQ(through_link.error().chain(), std::vector<std::string>{"Too many levels of symbolic links (os error 40)"});
  EXPECT_EQ(content(target), "kept");
  // A second name of another file: emptying it would empty that file too.
  const std::string twin = dir_ + "/twin";
  // The "::" is needed because the local string named link hides the function.
  ASSERT_EQ(::link(target.c_str(), twin.c_str()), 0);
  auto second_name = write_file(twin, "{}", WriteTarget::RegularFileOnly);
  ASSERT_FALSE(second_name.ok());
  EXPECT_EQ(second_name.error().chain(), std::vector<std::string>{"File has more than one link: " + twin});
  EXPECT_EQ(content(target), "kept");

  // A FIFO, read or not: no wait, nothing sent.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // With no reader, an ordinary blocking open for writing would wait here and the test would hang.
  auto unread = write_file(fifo, "{}", WriteTarget::RegularFileOnly);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error().chain(), std::vector<std::string>{"Not a regular file: " + fifo});
  // O_NONBLOCK lets the reading end open without a writer. Now that there is a reader, an open for
  // writing could succeed, so the second refusal has to come from the file's type.
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto read_fifo = write_file(fifo, "{}", WriteTarget::RegularFileOnly);
  ASSERT_FALSE(read_fifo.ok());
  EXPECT_EQ(read_fifo.error().chain(), std::vector<std::string>{"Not a regular file: " + fifo});
  char byte;
  // 0 means end of file: no byte was sent and no writer still holds the FIFO open. Sent data would
  // give 1.
  EXPECT_EQ(::read(reader, &byte, 1), 0);
  close(reader);

  auto directory = write_file(dir_, "{}", WriteTarget::RegularFileOnly);
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().chain(), std::vector<std::string>{"Is a directory (os error 21)"});

  // A device node (root only) is refused before its driver sees an open: the terminal multiplexer's
  // own open, outside its file system, would answer "No such file or directory".
  const std::string node = dir_ + "/ptmx";
  // Creating a device node needs privileges. Without them mknod fails and this part is passed
  // over, and the test still succeeds.
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(5, 2)) == 0) {
    auto device = write_file(node, "{}", WriteTarget::RegularFileOnly);
    ASSERT_FALSE(device.ok());
    EXPECT_EQ(device.error().chain(), std::vector<std::string>{"Not a regular file: " + node});
  }
}

// The output file is the caller's choice: whatever the path names.
TEST_F(WriteRegularFile, OutputPathMayNameAnyFile) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "a much longer old content";
  const std::string link = dir_ + "/link";
  fs::create_symlink(target, link);
  // Without the third argument the link is followed and its target is cut and rewritten, the
  // opposite of RegularFileOnly.
  ASSERT_TRUE(write_file(link, "{}").ok());
  EXPECT_EQ(content(target), "{}");
  ASSERT_TRUE(write_file("/dev/null", "{}").ok());
}

// A file whose content is not ours is read only as a regular file, and every read only up to its bound.
using ReadFile = WriteRegularFile;

TEST_F(ReadFile, StopsOneBytePastTheBound) {
  for (const bool regular_file_only : {false, true}) {
    // The bound is inclusive: 100 bytes are accepted and 101 refused. Both settings of
    // regular_file_only must behave alike, since the limit does not depend on the kind of file.
    for (const size_t size : {99, 100, 101, 70000}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, regular_file_only " << regular_file_only);
      const std::string path = dir_ + "/sized";
      std::ofstream(path, std::ios::trunc) << std::string(size, 'x');
      auto content = read_file(path, {.max_size = 100, .regular_file_only = regular_file_only});
      if (size <= 100) {
        ASSERT_TRUE(content.ok()) << content.error().message();
        EXPECT_EQ(*content, std::string(size, 'x'));
      } else {
        ASSERT_FALSE(content.ok());
        EXPECT_EQ(content.error().chain(), std::vector<std::string>{"File too large: " + path + " (more than 100 bytes)"});
      }
    }
  }
  // A file that never ends, named by the caller.
  auto endless = read_text_file("/dev/zero", {.max_size = 1 << 20});
  // Only the bound ends this read. 1 << 20 is the 1048576 in the message.
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error().chain(), std::vector<std::string>{"File too large: /dev/zero (more than 1048576 bytes)"});
}

TEST_F(ReadFile, RegularFileOnlyFollowsLinksAndRefusesEverythingElse) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "KEY=1\n";
  const std::string link = dir_ + "/link";
  fs::create_symlink(target, link);
  auto through_link = read_text_file(link, {.max_size = 100, .regular_file_only = true});
  ASSERT_TRUE(through_link.ok()) << through_link.error().message();
  EXPECT_EQ(*through_link, "KEY=1\n");

  // A FIFO nobody writes to would block the open; /dev/zero would never end.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  const std::string zero = dir_ + "/zero";
  // The type is judged after the link is followed, yet the message names the path the caller gave,
  // not /dev/zero.
  fs::create_symlink("/dev/zero", zero);
  const std::string node = dir_ + "/ptmx";
  const bool have_node = mknod(node.c_str(), S_IFCHR | 0666, makedev(5, 2)) == 0;
  struct Refused {
    std::string path;
    std::string message;
  };
  std::vector<Refused> refused = {{fifo, "Not a regular file: " + fifo},
                                  {zero, "Not a regular file: " + zero},
                                  {dir_, "Is a directory (os error 21)"},
                                  {dir_ + "/missing", "No such file or directory (os error 2)"}};
  // Added only when the node could be created, since a missing path would give a different error.
  if (have_node) refused.push_back({node, "Not a regular file: " + node});
  for (const Refused& r : refused) {
    auto content = read_text_file(r.path, {.max_size = 100, .regular_file_only = true});
    ASSERT_FALSE(content.ok()) << r.path;
    EXPECT_EQ(content.error().chain(), std::vector<std::string>{r.message});
  }
}

}  // namespace
}  // namespace inspection
