// imfeedport inside Debian's real log daemon: a private configuration loads the module by absolute
// path, clients write to its socket, and the daemon writes every message to a file with its tag,
// priority, facility, severity, input name and text.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_kit.h"

namespace imfeedport_test {
namespace {

using std::chrono::milliseconds;

constexpr char kSplitWarning[] =
    "imfeedport: received line is longer than the maximum line length. Line will be splitted.";

struct Record {
  std::string tag, pri, facility, severity, input, text;
};

std::vector<std::string> Split(const std::string& line, char sep, size_t max_fields) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (fields.size() + 1 < max_fields) {
    const size_t at = line.find(sep, start);
    if (at == std::string::npos) break;
    fields.push_back(line.substr(start, at - start));
    start = at + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

// The messages that came in through imfeedport, in the order the daemon wrote them.
std::vector<Record> ModuleRecords(const std::vector<std::string>& lines) {
  std::vector<Record> records;
  for (const std::string& line : lines) {
    std::vector<std::string> f = Split(line, '|', 6);
    if (f.size() == 6 && f[4] == "imfeedport") records.push_back({f[0], f[1], f[2], f[3], f[4], f[5]});
  }
  return records;
}

std::vector<std::string> Texts(const std::vector<Record>& records) {
  std::vector<std::string> texts;
  for (const Record& r : records) texts.push_back(r.text);
  return texts;
}

size_t CountContaining(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

class ImfeedportDaemon : public ::testing::Test {
 protected:
  void SetUp() override { SkipUnlessDaemonInstalled(); }

  void Start(int max_message_size = 8096) {
    daemon_ = std::make_unique<Daemon>(dir_, DaemonConfig(socket_, output_, max_message_size));
    ASSERT_TRUE(daemon_->WaitForSocket(socket_)) << daemon_->Stderr();
  }

  // Waits for `count` module messages and returns them.
  std::vector<Record> WaitForRecords(size_t count, milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<Record> records;
    do {
      records = ModuleRecords(WaitForLines(output_, 0, milliseconds(0)));
      if (records.size() >= count) break;
      std::this_thread::sleep_for(milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return records;
  }

  TempDir dir_;
  std::string socket_ = dir_.file("feed.sock");
  std::string output_ = dir_.file("messages.log");
  std::unique_ptr<Daemon> daemon_;
};

TEST_F(ImfeedportDaemon, HeaderLinesSetTagAndPriority) {
  struct Case {
    std::string header;
    std::string tag;
    int priority;
  };
  const std::vector<Case> cases = {
      {"TAG=two words\n", "two_words:", 6},
      {"TAG=tab\there\n", "tab_here:", 6},
      {"TAG=caf\xc3\xa9\n", "caf__:", 6},
      {"", "", 6},                  // no header: empty tag, priority 6
      {"TAG=\n", "", 6},            // 4 bytes: ignored
      {"PRIORITY=3\n", "", 3},
      {"PRIORITY=0\n", "", 0},
      {"PRIORITY=9\n", "", 7},
      {"PRIORITY=33\n", "", 7},
      {"PRIORITY=x\n", "", 7},
      {"PRIORITY=\n", "", 6},       // "PRIORITY=" alone is ignored
      {"SOMETHING=else\n", "", 6},
      {"TAG=first\nTAG=second\nPRIORITY=1\n", "second:", 1},
      // A CR LF line is not the empty line: the header goes on.
      {"TAG=crlf\r\n\r\nPRIORITY=2\n", "crlf_:", 2},
      // Header lines are cut to 256 bytes.
      {"TAG=" + std::string(300, 'a') + "\n", std::string(252, 'a') + ":", 6},
  };
  Start();
  for (size_t i = 0; i < cases.size(); i++) {
    Client client(socket_);
    client.Send(cases[i].header + "\ncase " + std::to_string(i) + "\n");
  }
  std::map<std::string, Record> by_text;
  for (const Record& r : WaitForRecords(cases.size())) by_text[r.text] = r;
  ASSERT_EQ(by_text.size(), cases.size());
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE("header: " + cases[i].header);
    const Record& r = by_text["case " + std::to_string(i)];
    EXPECT_EQ(r.tag, cases[i].tag);
    // The priority is the whole syslog priority value: facility 0, severity = priority.
    EXPECT_EQ(r.pri, std::to_string(cases[i].priority));
    EXPECT_EQ(r.facility, "0");
    EXPECT_EQ(r.severity, std::to_string(cases[i].priority));
    EXPECT_EQ(r.input, "imfeedport");
  }
}

TEST_F(ImfeedportDaemon, BodyLinesBecomeMessagesAndEmptyOnesAreDropped) {
  Start();
  Client client(socket_);
  client.Send("TAG=body\n\none\n\n\ntw");
  client.Send("o\nTAG=not a header\n\nthree\n");
  const std::vector<Record> records = WaitForRecords(4);
  EXPECT_EQ(Texts(records), (std::vector<std::string>{"one", "two", "TAG=not a header", "three"}));
  for (const Record& r : records) EXPECT_EQ(r.tag, "body:");
}

TEST_F(ImfeedportDaemon, TwoConnectionsKeepTheirOwnTagAndPriority) {
  Start();
  Client a(socket_);
  Client b(socket_);
  a.Send("TAG=alpha\nPRIORITY=1\n");
  b.Send("PRIORITY=5\nTAG=beta\n\nb1\n");
  a.Send("\na1\n");
  b.Send("b2\n");
  a.Send("a2\n");
  const std::vector<Record> records = WaitForRecords(4);
  ASSERT_EQ(records.size(), 4u);
  std::vector<std::string> from_a, from_b;
  for (const Record& r : records) {
    if (r.tag == "alpha:") {
      EXPECT_EQ(r.pri, "1");
      from_a.push_back(r.text);
    } else {
      EXPECT_EQ(r.tag, "beta:");
      EXPECT_EQ(r.pri, "5");
      from_b.push_back(r.text);
    }
  }
  EXPECT_EQ(from_a, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(from_b, (std::vector<std::string>{"b1", "b2"}));
}

TEST_F(ImfeedportDaemon, PartialLineIsLostWhenTheClientCloses) {
  Start();
  {
    Client client(socket_);
    client.Send("\nkept\npartial");
  }
  // A later connection's line shows that the first connection was served to its end.
  Client marker(socket_);
  marker.Send("\nmarker\n");
  WaitForLineContaining(output_, "|marker");
  marker.Close();
  daemon_->Terminate();
  const std::vector<std::string> texts = Texts(ModuleRecords(WaitForLines(output_, 0, milliseconds(0))));
  EXPECT_EQ(texts, (std::vector<std::string>{"kept", "marker"}));
}

TEST_F(ImfeedportDaemon, LongLinesAreSplitWithAWarning) {
  Start(128);  // the daemon's smallest maximum message size
  Client client(socket_);
  const std::string fits_exactly(127, 'a');  // 127 characters and the newline fill the buffer
  client.Send("TAG=long\n\n" + fits_exactly + "\n" + std::string(128, 'b') + std::string(128, 'c') +
              std::string(10, 'd') + "\nend\n");
  const std::vector<Record> records = WaitForRecords(5);
  EXPECT_EQ(Texts(records), (std::vector<std::string>{fits_exactly, std::string(128, 'b'),
                                                      std::string(128, 'c'), std::string(10, 'd'), "end"}));
  for (const Record& r : records) EXPECT_EQ(r.tag, "long:");
  // The warning comes through the daemon's error function, once per full buffer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<std::string> lines;
  do {
    lines = WaitForLines(output_, 0, milliseconds(0));
  } while (CountContaining(lines, kSplitWarning) < 3 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(CountContaining(lines, kSplitWarning), 3u);
}

TEST_F(ImfeedportDaemon, LeftoverFileAtThePathFailsTheStartWithTheBindReport) {
  std::ofstream(socket_) << "not a socket\n";
  Daemon daemon(dir_, DaemonConfig(socket_, output_));
  const std::string report = "imfeedport: error on binding server socket " + socket_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (daemon.Stderr().find(report) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
  EXPECT_NE(daemon.Stderr().find(report), std::string::npos) << daemon.Stderr();
  daemon.Terminate();
  // The file is neither removed before the bind nor at shutdown.
  EXPECT_EQ(ReadFile(socket_), "not a socket\n");
}

TEST_F(ImfeedportDaemon, SigtermEndsTheDaemonPromptlyAndRemovesTheSocket) {
  Start();
  Client in_header(socket_);
  in_header.Send("TAG=idle\n");
  Client in_body(socket_);
  in_body.Send("\nbefore shutdown\n");
  ASSERT_EQ(WaitForRecords(1).size(), 1u);
  // What the daemon's clients find: a socket owned by the daemon's user, mode 0644.
  struct stat st;
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_gid, getegid());
  // The daemon cancels an input thread that has not ended after 1000 ms; ours ends by itself.
  const milliseconds took = daemon_->Terminate();
  EXPECT_LT(took.count(), 900);
  EXPECT_NE(lstat(socket_.c_str(), &st), 0) << "the socket is still there";
}

TEST_F(ImfeedportDaemon, LinesFromSmallSendsAndBigBurstsArriveWholeAndInOrder) {
  Start();
  Client client(socket_);
  client.Send("TAG=order\n\n");
  // Lines of varying length, so that the ends of receives cut lines at changing places.
  std::vector<std::string> sent;
  auto next_line = [&] {
    sent.push_back("line " + std::to_string(sent.size()) + " " + std::string(sent.size() * 37 % 200, 'a'));
    return sent.back() + "\n";
  };
  for (int part = 0; part < 3; part++) {
    // Small sends: each line in pieces of 7 bytes, now and then with a pause between pieces.
    for (int i = 0; i < 200; i++) {
      const std::string line = next_line();
      for (size_t at = 0; at < line.size(); at += 7) {
        client.Send(std::string_view(line).substr(at, 7));
        if (i % 50 == 0) std::this_thread::sleep_for(milliseconds(1));
      }
    }
    // A burst of several batches and several receive buffers in one send.
    std::string burst;
    for (int i = 0; i < 3000; i++) burst += next_line();
    client.Send(burst);
  }
  const std::vector<Record> records = WaitForRecords(sent.size());
  EXPECT_EQ(Texts(records), sent);
  for (const Record& r : records) EXPECT_EQ(r.tag, "order:");
}

TEST_F(ImfeedportDaemon, OneLineIsWrittenWhileTheClientWaitsWithoutClosing) {
  Start();
  Client client(socket_);
  client.Send("TAG=alone\n\n");
  client.Send("just one line\n");
  const std::vector<Record> records = WaitForRecords(1, milliseconds(1000));
  ASSERT_EQ(records.size(), 1u) << "the line was not written within a second";
  EXPECT_EQ(records[0].text, "just one line");
}

}  // namespace
}  // namespace imfeedport_test
