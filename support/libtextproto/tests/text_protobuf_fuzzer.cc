// Fuzzes the text reader with the test message. Property beyond "no crash": a text that reads
// prints, and the printed text reads back to the same message (not a NaN apart) and prints the same. The parser itself is the system's
// library, built without coverage counters: the coverage figures count our reader, printer and the
// message code only.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/message_differencer.h>

#include "test_message.pb.h"
#include "test_support/fuzz_check.h"
#include "test_support/fuzz_seeds.h"
#include "textproto/text_protobuf.h"

namespace {

using test_support::check;

// A descriptor holding `text`, at its start.
int descriptor_with(const std::string& text) {
  const int fd = memfd_create("text", MFD_CLOEXEC);
  check(fd >= 0, "a memory file can be made");
  check(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "the text is written");
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string content_of(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
  return text;
}

// Prints `message` and returns the text.
std::string printed(const textproto_test::TestMessage& message) {
  const int fd = memfd_create("printed", MFD_CLOEXEC);
  check(fd >= 0, "a memory file can be made");
  check(vantle::WriteTextProtobuf(fd, message), "a message that was read prints");
  std::string text = content_of(fd);
  close(fd);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The parser's own complaints about each refused text would drown the run's report.
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  test_support::WriteFuzzSeeds(
      *argc, *argv,
      {"title: \"x\\n\\\"y\\\"\" count: -3 enabled: true ratio: 0.5 blob: \"\\001\\377\" mode: MODE_SAFE\n"
       "settings { name: \"a\" value: -9223372036854775808 }\nsettings < name: 'b' >\ncodes: [1, 4294967295]\n",
       "# a comment\nratio: -inf enabled: f mode: 2 codes: 0x10",
       ""});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = descriptor_with(std::string(reinterpret_cast<const char*>(data), size));
  textproto_test::TestMessage message;
  const bool read = vantle::ReadTextProtobuf(fd, &message);
  close(fd);
  if (!read) return 0;
  const std::string text = printed(message);
  const int again_fd = descriptor_with(text);
  textproto_test::TestMessage again;
  check(vantle::ReadTextProtobuf(again_fd, &again), "the printed text reads back");
  close(again_fd);
  google::protobuf::util::DefaultFieldComparator comparator;
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  check(differencer.Compare(message, again), "the printed text reads back to the same message");
  check(printed(again) == text, "the printed text prints the same once read back");
  return 0;
}
