#include "fls3.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "container_builder.h"
#include "error.h"

namespace {

class Fls3Test : public testing::Test {
 protected:
  void TearDown() override { fls3_close(); }
  TempDir dir_;
};

std::uint64_t padded(std::uint64_t size) { return (size + 511) / 512 * 512; }

TEST_F(Fls3Test, TableOfContentsVisitsEveryHeaderWhateverTheMemberSize) {
  // 1000 is no multiple of 256; 256 and 768 end in the first half of a padding block, which the
  // zero-byte probe skips; 0, 512 and 1 are the edges.
  const std::vector<std::uint64_t> sizes = {1000, 256, 0, 512, 300, 768, 1, 2048};
  std::vector<Member> members;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    members.push_back({"m" + std::to_string(i) + ".bin", pattern(sizes[i], static_cast<unsigned>(i))});
  }
  ASSERT_EQ(fls3_open(make_container(dir_, "c.tar", members).c_str()), 0) << error_text();
  ASSERT_EQ(fls3_entry_count(), static_cast<int>(sizes.size()));
  std::uint64_t header = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const TocEntry* entry = fls3_entry(static_cast<int>(i));
    SCOPED_TRACE(entry->name);
    EXPECT_EQ(std::string(entry->name), members[i].first);
    EXPECT_EQ(entry->header_offset, header);
    EXPECT_EQ(entry->data_offset, header + 512);
    EXPECT_EQ(entry->size, sizes[i]);
    header += 512 + padded(sizes[i]);
  }
  // The two cases of the walk's step: 1000 bytes lead to 512 + 1024, 256 bytes to 512 + 512.
  EXPECT_EQ(fls3_entry(1)->header_offset, 512u + 1024u);
  EXPECT_EQ(fls3_entry(2)->header_offset - fls3_entry(1)->header_offset, 512u + 512u);
}

TEST_F(Fls3Test, SelectionAndReadsStayInsideTheMember) {
  const std::string alpha = pattern(600, 1);
  const std::string exact(512, 'x');  // no line feed, and the next header follows right after it
  const std::string path = make_container(
      dir_, "c.tar", {{"alpha.bin", alpha}, {"lines.txt", "one\r\ntwo\nthree"}, {"exact.txt", exact}, {"alpha2.bin", "z"}});
  ASSERT_EQ(fls3_open(path.c_str()), 0);

  ASSERT_EQ(fls3_select("alpha"), 0);
  std::string data(600, '\0');
  ASSERT_EQ(fls3_read(data.data(), 300), 0);
  ASSERT_EQ(fls3_read(data.data() + 300, 300), 0);
  EXPECT_EQ(data, alpha);
  char byte = 0;
  EXPECT_EQ(fls3_read(&byte, 1), 1);
  EXPECT_STREQ(error_text(), "fls3_read length exceeds image end\n");
  EXPECT_EQ(fls3_select("lines"), 1);
  EXPECT_STREQ(error_text(), "Current select file is not closed trying to open image lines\n");
  fls3_deselect();
  EXPECT_EQ(fls3_read(&byte, 1), 1) << "nothing is selected";

  ASSERT_EQ(fls3_select("lines"), 0);
  char line[64];
  std::vector<std::string> lines;
  while (fls3_read_line(line, sizeof line) == 0) lines.push_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"one\r\n", "two\n", "three"}));
  fls3_deselect();

  ASSERT_EQ(fls3_select("exact"), 0);
  std::string long_line(1000, '\0');
  ASSERT_EQ(fls3_read_line(long_line.data(), long_line.size()), 0);
  EXPECT_EQ(std::string(long_line.c_str()), exact) << "the line read stops at the member's end";
  EXPECT_EQ(fls3_read_line(long_line.data(), long_line.size()), 1);
  fls3_deselect();

  EXPECT_EQ(fls3_select("gamma"), 1);
  EXPECT_STREQ(error_text(), "FLS3 file Unknown Error in [gamma]");
  fls3_close();
  EXPECT_EQ(fls3_select("alpha"), 1);
  EXPECT_STREQ(error_text(), "FLS3 file is not open trying to open image alpha\n");
}

// Overwrites bytes of a file in place.
void patch(const std::string& path, std::uint64_t offset, const std::string& data) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST_F(Fls3Test, MalformedContainersFailWithAnErrorText) {
  struct Case {
    std::string what;
    std::vector<Member> members;
    std::string size_field;  // written over the first header's size field when not empty
    std::string error;       // %s stands for the path
  };
  std::vector<Member> many;
  for (int i = 0; i < kFls3MaxEntries + 1; ++i) many.push_back({"f" + std::to_string(i), "x"});
  const std::vector<Case> cases = {
      {"a 65th member", many, "", "Too many entries in %s\n"},
      {"a 100-character name without NUL", {{std::string(100, 'n'), "x"}}, "", "Invalid name entry in %s\n"},
      {"a size that is no octal number", {{"a", "x"}}, std::string("zzzzzzzzzzz\0", 12), "Invalid size entry in %s\n"},
      {"a negative size", {{"a", "x"}}, std::string("-0000000001\0", 12), "Invalid size entry in %s\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = make_container(dir_, "bad.tar", c.members);
    if (!c.size_field.empty()) patch(path, 124, c.size_field);
    EXPECT_EQ(fls3_open(path.c_str()), 1);
    char expected[512];
    std::snprintf(expected, sizeof expected, c.error.c_str(), path.c_str());
    EXPECT_EQ(std::string(error_text()), std::string(expected).substr(0, kErrorTextSize - 1));
    EXPECT_EQ(fls3_entry_count(), 0);
  }

  many.pop_back();
  ASSERT_EQ(fls3_open(make_container(dir_, "full.tar", many).c_str()), 0);
  EXPECT_EQ(fls3_entry_count(), kFls3MaxEntries);

  EXPECT_EQ(fls3_open(dir_.file("missing.tar").c_str()), 1);
  EXPECT_EQ(std::string(error_text()), "Cannot open file " + dir_.file("missing.tar") + "\n");
}

// The tool may run as a session leader with no controlling terminal; a container path that leads to
// a terminal (here a link to a pseudo-terminal's slave) is refused without being opened, so the
// terminal neither becomes the session's own nor sees an open.
TEST_F(Fls3Test, ATerminalAsTheContainerIsRefusedUnopened) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) GTEST_SKIP() << "no pseudo-terminals: " << std::strerror(errno);
  const char* slave = grantpt(master) == 0 && unlockpt(master) == 0 ? ptsname(master) : nullptr;
  ASSERT_NE(slave, nullptr);
  const std::string link = dir_.file("terminal.fls3");
  ASSERT_EQ(symlink(slave, link.c_str()), 0);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit statuses: 0 all held; 10 no session of its own; 1 and 2 not refused (the check, the open
    // of the table of contents); 3 the terminal became the controlling terminal.
    if (setsid() < 0) _exit(10);
    if (fls3_open_file(link.c_str()) != nullptr) _exit(1);
    if (fls3_open(link.c_str()) != 1 || std::string(error_text()) != "Cannot open file " + link + "\n") _exit(2);
    if (open("/dev/tty", O_RDONLY | O_NOCTTY) >= 0 || errno != ENXIO) _exit(3);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A slave that was opened and closed again shows as a hang-up on the master.
  pollfd hangup = {master, POLLIN, 0};
  EXPECT_EQ(poll(&hangup, 1, 0), 0) << "the terminal was opened";
  close(master);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(Fls3Test, GetErrorCopiesAndReportsTheText) {
  error_clear();
  char text[kErrorTextSize];
  EXPECT_EQ(fls3_get_error(text, sizeof text), 1);
  error_set("%s", std::string(300, 'e').c_str());
  testing::internal::CaptureStdout();
  EXPECT_EQ(fls3_get_error(text, sizeof text), 0);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::string(text), std::string(127, 'e')) << "the error text is cut at 127 characters";
  EXPECT_EQ(printed, "[fls3_get_error][189] [" + std::string(127, 'e') + "]\r\n");
}

}  // namespace
