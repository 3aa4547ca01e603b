// A test message through the text format and back, over files, pipes and descriptors, and what
// happens to those descriptors.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "test_message.pb.h"
#include "test_support/open_descriptors.h"
#include "textproto/text_protobuf.h"

namespace {

using textproto_test::TestMessage;

// Builds one message with values that are easy to lose in text: characters that need escaping, a
// negative number, raw bytes, a named enum value, and repeated fields. 0.125 is exact in binary,
// so the trip through decimal digits cannot change it.
TestMessage FullMessage() {
  TestMessage message;
  message.set_title("quotes \" and \\ and\nnewlines");
  message.set_count(-42);
  message.set_enabled(true);
  message.set_ratio(0.125);
  // The length is passed because the literal starts with a NUL, where a plain C string would end.
  // 11 takes in the ten bytes written out and the literal's closing NUL.
  message.set_blob(std::string("\0\x01\xff\x80 bytes", 11));
  message.set_mode(TestMessage::MODE_SAFE);
  for (int i = 0; i < 3; ++i) {
    textproto_test::Setting* setting = message.add_settings();
    setting->set_name("setting " + std::to_string(i));
    // The values are 1, 1048576 and 1099511627776. The last needs more than 32 bits, so the shift
    // has to start from an int64_t.
    setting->set_value(int64_t{1} << (20 * i));
  }
  message.add_codes(0);
  // The largest 32-bit unsigned value, which a signed 32-bit path would turn into -1.
  message.add_codes(4294967295u);
  return message;
}

// F_GETFD only queries the descriptor's flags, so the check neither moves the file position nor
// consumes pipe data.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Every test ends with the descriptors it began with: the library closes what it opened and
// nothing else.
class TextProtobufTest : public ::testing::Test {
 protected:
  // The snapshot comes first, so that everything opened later in the test counts as a change.
  // mkdtemp writes the final name into its argument, which is why pattern is a writable array.
  void SetUp() override {
    before_ = test_support::OpenDescriptors();
    char pattern[] = "/tmp/textproto_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = base::FilePath(pattern);
  }
  // Runs after the test body, so a test must close its own descriptors before it returns or the
  // comparison here fails.
  void TearDown() override {
    base::DeletePathRecursively(dir_);
    EXPECT_EQ(test_support::DescriptorChanges(before_, test_support::OpenDescriptors()), "");
  }

  // A failed write is reported but does not stop the test, and the path is returned either way.
  base::FilePath Write(const std::string& name, const std::string& content) {
    const base::FilePath path = dir_.Append(name);
    EXPECT_TRUE(base::WriteFile(path, content));
    return path;
  }

  test_support::DescriptorMap before_;
  base::FilePath dir_;
};

TEST_F(TextProtobufTest, RoundTripThroughFileAndPipe) {
  const TestMessage original = FullMessage();
  const base::FilePath path = dir_.Append("message.txtpb");
  // Opened for both reading and writing, because the same descriptor is read back further down.
  const int fd = open(path.value().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(vantle::WriteTextProtobuf(fd, original));
  EXPECT_TRUE(IsOpen(fd));
  // The file holds the printer's text, byte for byte.
  std::string printed;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(original, &printed));
  std::string written;
  // Read through the path while fd is still open, so the text must have left the stream's buffer
  // by the time WriteTextProtobuf returned.
  ASSERT_TRUE(base::ReadFileToString(path, &written));
  EXPECT_EQ(written, printed);

  TestMessage from_path;
  ASSERT_TRUE(vantle::ReadTextProtobuf(path, &from_path));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(original, from_path))
      << from_path.DebugString();

  // Writing left the position at the end of the file. Without the rewind the reader would find no
  // text at all.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  TestMessage from_fd;
  ASSERT_TRUE(vantle::ReadTextProtobuf(fd, &from_fd));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(original, from_fd));
  EXPECT_TRUE(IsOpen(fd));
  close(fd);

  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Nobody reads the pipe yet, so this works only while the text fits in the pipe's buffer; a much
  // larger message would block here.
  ASSERT_TRUE(vantle::WriteTextProtobuf(fds[1], original));
  EXPECT_TRUE(IsOpen(fds[1]));
  // The reader goes on until end of file, which a pipe reports only once its write end is closed.
  // With fds[1] left open the read below would never return.
  close(fds[1]);
  TestMessage from_pipe;
  ASSERT_TRUE(vantle::ReadTextProtobuf(fds[0], &from_pipe));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(original, from_pipe));
  EXPECT_TRUE(IsOpen(fds[0]));
  close(fds[0]);
}

TEST_F(TextProtobufTest, DescriptorReadStartsAtTheCurrentPosition) {
  const std::string junk = "this is not { a message";
  // The junk has an unknown word and an open brace, so a reader that went back to the start of the
  // file would fail to parse instead of passing by luck.
  const base::FilePath path = Write("offset.txtpb", junk + "title: \"after the junk\" count: 7\n");
  const int fd = open(path.value().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, static_cast<off_t>(junk.size()), SEEK_SET), static_cast<off_t>(junk.size()));
  TestMessage message;
  EXPECT_TRUE(vantle::ReadTextProtobuf(fd, &message));
  EXPECT_EQ(message.title(), "after the junk");
  EXPECT_EQ(message.count(), 7);
  EXPECT_TRUE(IsOpen(fd));
  close(fd);
}

TEST_F(TextProtobufTest, PathVariantClosesWhatItOpened) {
  const base::FilePath good = Write("good.txtpb", "count: 1\n");
  const base::FilePath bad = Write("bad.txtpb", "count: \"one\"\n");
  // Taken after the files are written, so the comparison covers just the three reads: one that
  // parses, one that opens but does not parse, and one that cannot open.
  const test_support::DescriptorMap before = test_support::OpenDescriptors();
  TestMessage message;
  EXPECT_TRUE(vantle::ReadTextProtobuf(good, &message));
  EXPECT_FALSE(vantle::ReadTextProtobuf(bad, &message));
  EXPECT_FALSE(vantle::ReadTextProtobuf(dir_.Append("missing.txtpb"), &message));
  EXPECT_EQ(test_support::DescriptorChanges(before, test_support::OpenDescriptors()), "");
}

TEST_F(TextProtobufTest, MissingFileGivesFalseAndLeavesTheMessage) {
  TestMessage message;
  message.set_title("untouched");
  // The path variant returns before it reaches the parser, and it is the parser that clears the
  // message.
  EXPECT_FALSE(vantle::ReadTextProtobuf(dir_.Append("missing.txtpb"), &message));
  EXPECT_EQ(message.title(), "untouched");
}

TEST_F(TextProtobufTest, TextThatDoesNotParseGivesFalse) {
  // In order: a field the message does not have, a block with no closing brace, a number too large
  // for 32 bits, and an enum name that is not defined.
  const char* const texts[] = {
      "bogus_field: 1\n",
      "settings { name: \"cut short\"\n",
      "count: 99999999999\n",
      "mode: MODE_NONE\n",
  };
  for (const char* text : texts) {
    TestMessage message;
    EXPECT_FALSE(vantle::ReadTextProtobuf(Write("bad.txtpb", text), &message)) << text;
  }
}

TEST_F(TextProtobufTest, ReadErrorGivesFalse) {
  // A directory opens for reading, but reading it fails; that is not an empty message.
  TestMessage message;
  // The failed read looks like an empty text to the parser, and an empty text can parse. The false
  // comes from the stream's errno check.
  EXPECT_FALSE(vantle::ReadTextProtobuf(dir_, &message));
}

TEST_F(TextProtobufTest, WriteErrorGivesFalse) {
  // The message fits the stream's buffer, so the failure only shows when it is written out.
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Writes to /dev/full fail with ENOSPC. Printing into the buffer succeeds, so the false has to
  // come from the flush.
  EXPECT_FALSE(vantle::WriteTextProtobuf(fd, FullMessage()));
  EXPECT_TRUE(IsOpen(fd));
  close(fd);
}

}  // namespace
