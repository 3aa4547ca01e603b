/*
 * Checks how AT scripts reach a modem and how a ready port is found. RunAtScriptTest puts a shell
 * script in place of chat and an ordinary file in place of the port, so the arguments, input and
 * output of the started program can be read back afterwards. The port serves as chat's standard
 * input and output, while its standard error becomes the reply. FindReadyTty is tested without
 * processes, through a fake platform whose handler decides which probe is answered.
 */
#include "common-helper/tty_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "fake_helper_platform.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

using modem::AtScriptResult;
using modem::internal::RunAtScriptWith;
using modem::internal::TryAtScriptWith;

// Runs scripts through a fake chat written as a shell script.
class RunAtScriptTest : public ::testing::Test {
 protected:
  RunAtScriptTest() {
    port_ = dir_.Make("ttyUSB2", "from the modem\n");
  }

  base::FilePath Chat(const std::string& body) {
    const base::FilePath chat = dir_.Make("chat", "#!/bin/sh\n" + body);
    // The script is started as a program, which needs the execute permission.
    chmod(chat.value().c_str(), 0755);
    return chat;
  }
  std::string Read(const std::string& name) {
    std::string text;
    base::ReadFileToString(dir_.path().Append(name), &text);
    return text;
  }

  platform_test::TempDir dir_;
  base::FilePath port_;
  modem_testing::LogCapture log_;
};

TEST_F(RunAtScriptTest, ChatTalksToThePortAndItsStandardErrorIsTheReply) {
  // Records its arguments one per line, reads the modem on standard input, writes to it on
  // standard output and echoes on standard error.
  const base::FilePath chat = Chat(
      "d=$(dirname \"$0\")\n"
      "for a in \"$@\"; do echo \"[$a]\"; done > \"$d/args\"\n"
      "head -n 1 > \"$d/input\"\n"
      "printf 'AT\\r' \n"
      "printf 'AT\\r\\r\\nOK\\r\\n' >&2\n");
  std::string reply = "unchanged";
  EXPECT_TRUE(RunAtScriptWith(chat, port_.value(), {"ECHO", "ON", "", "AT", "OK", ""}, &reply));
  EXPECT_EQ(reply, "AT\r\r\nOK\r\n");
  // "-t 3" arrives as a single argument, and the empty strings of the script are kept as arguments
  // of their own.
  EXPECT_EQ(Read("args"), "[-t 3]\n[ECHO]\n[ON]\n[]\n[AT]\n[OK]\n[]\n");
  EXPECT_EQ(Read("input"), "from the modem\n");
  // The three bytes "AT\r" replace "fro" of "from the modem": the port is not truncated, and
  // writing starts at 0 although the input was already read.
  EXPECT_EQ(Read("ttyUSB2"), "AT\rm the modem\n");
  // No reply wanted.
  EXPECT_TRUE(RunAtScriptWith(chat, port_.value(), {"ECHO", "ON"}, nullptr));
}

TEST_F(RunAtScriptTest, ReplyIsTheFirstKilobyteUpToAZeroByte) {
  // 200 KiB of echo: more than a pipe holds, so chat would stall if nobody read it while it runs.
  std::string reply;
  EXPECT_TRUE(RunAtScriptWith(
      Chat("head -c 204800 /dev/zero | tr '\\0' 'x' >&2\n"), port_.value(), {"ECHO", "ON"},
      &reply));
  // Only the first 1024 of the 204800 bytes are kept, yet the rest must still be read for chat to
  // end with success.
  EXPECT_EQ(reply, std::string(1024, 'x'));

  EXPECT_TRUE(RunAtScriptWith(Chat("printf 'OK\\0junk' >&2\n"), port_.value(), {"ECHO", "ON"},
                              &reply));
  // The reply ends at the zero byte, so "junk" is dropped.
  EXPECT_EQ(reply, "OK");
}

TEST_F(RunAtScriptTest, FailuresGiveFalseAndNoReply) {
  struct Case {
    std::string name;
    std::string chat_body;  // empty: no chat program at all
    std::string port;
    AtScriptResult result;
  };
  // A reply counts only if chat exits with 0, so "partial" is discarded in the first two cases. A
  // port that cannot be opened has its own result, which lets a caller tell it from a failed chat.
  const std::vector<Case> cases = {
      {"chat times out", "echo partial >&2; exit 3\n", port_.value(), AtScriptResult::kFailed},
      {"chat killed by a signal", "echo partial >&2; kill -9 $$\n", port_.value(),
       AtScriptResult::kFailed},
      {"chat cannot be started", "", port_.value(), AtScriptResult::kFailed},
      {"port missing", "exit 0\n", dir_.path().Append("ttyUSB9").value(),
       AtScriptResult::kPortNotOpened},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::FilePath chat =
        c.chat_body.empty() ? dir_.path().Append("no-chat") : Chat(c.chat_body);
    std::string reply = "unchanged";
    EXPECT_EQ(TryAtScriptWith(chat, c.port, {"ECHO", "ON"}, &reply), c.result);
    EXPECT_FALSE(RunAtScriptWith(chat, c.port, {"ECHO", "ON"}, &reply));
    EXPECT_EQ(reply, "unchanged");
  }
  // Only RunAtScript logs a missing port.
  EXPECT_EQ(log_.Count("ERROR", "Could not open modem for AT commands"), 1);
}

TEST(FindReadyTtyTest, FirstPortThatAnswersWithinEightRounds) {
  modem_testing::FakeHelperPlatform platform;
  int probes = 0;
  platform.at_handler = [&probes](const std::string& port, const modem::AtScript& script,
                                  std::string*) {
    EXPECT_EQ(script, (modem::AtScript{"ECHO", "ON", "", "AT", "OK", ""}));
    // With two ports a round, probes 1 to 4 fill two rounds; probe 5 goes to ttyUSB0 and is
    // refused, and probe 6 to ttyUSB1 succeeds.
    return ++probes > 4 && port == "/dev/ttyUSB1";  // from the third round on
  };
  EXPECT_EQ(modem::FindReadyTty(platform, {"/dev/ttyUSB0", "/dev/ttyUSB1"}), "/dev/ttyUSB1");
  // Three rounds give three sleeps, so the pause comes before each round, the first included.
  EXPECT_EQ(platform.sleeps, std::vector<base::TimeDelta>(3, base::Milliseconds(500)));

  modem_testing::FakeHelperPlatform silent;
  EXPECT_EQ(modem::FindReadyTty(silent, {"/dev/ttyUSB0", "/dev/ttyUSB1"}), std::nullopt);
  // Eight rounds of two ports make 16 probes before the search gives up.
  EXPECT_EQ(silent.sleeps.size(), 8u);
  EXPECT_EQ(silent.at_calls.size(), 16u);
}

}  // namespace
