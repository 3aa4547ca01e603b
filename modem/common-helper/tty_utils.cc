/*
 * Runs chat as a child process with the modem port as its standard input and output, and collects
 * what it writes on standard error as the reply. TryAtScript supplies the installed program and
 * reports the outcome without logging; AtScriptCompleted turns that outcome into a bool and logs a
 * port that could not be opened.
 */
#include "common-helper/tty_utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "base/logging.h"
#include "base/strings.h"
#include "common-helper/helper_platform.h"
#include "vantle/process.h"

namespace modem {

namespace {
constexpr char kChatProgram[] = "/usr/sbin/chat";
// chat's time-out for each expected text, in seconds.
constexpr char kChatTimeoutArgument[] = "-t 3";
}  // namespace

namespace internal {

bool RunAtScriptWith(const base::FilePath& chat, const std::string& port, const AtScript& script,
                     std::string* reply) {
  return AtScriptCompleted(TryAtScriptWith(chat, port, script, reply));
}

AtScriptResult TryAtScriptWith(const base::FilePath& chat, const std::string& port,
                               const AtScript& script, std::string* reply) {
  // chat reads the modem on its standard input and writes to it on its standard output, so the
  // port is opened once for each direction. Both descriptors stay open until this function
  // returns, after chat has ended.
  base::ScopedFD input(HANDLE_EINTR(open(port.c_str(), O_RDONLY)));
  base::ScopedFD output(HANDLE_EINTR(open(port.c_str(), O_WRONLY)));
  if (!input.is_valid() || !output.is_valid()) return AtScriptResult::kPortNotOpened;

  vantle::ProcessImpl process;
  process.AddArg(chat.value());
  process.AddArg(kChatTimeoutArgument);
  for (const std::string& text : script) process.AddArg(text);
  process.BindFd(input.get(), STDIN_FILENO);
  process.BindFd(output.get(), STDOUT_FILENO);
  process.RedirectUsingPipe(STDERR_FILENO, /*is_input=*/false);
  if (!process.Start()) return AtScriptResult::kFailed;

  // Drain chat's standard error while it runs, so that a talkative modem cannot fill the pipe and
  // stall it; only the first kMaxAtReplySize bytes are kept.
  std::string received;
  const int pipe_fd = process.GetPipe(STDERR_FILENO);
  char buffer[4096];
  for (;;) {
    const ssize_t n = HANDLE_EINTR(read(pipe_fd, buffer, sizeof(buffer)));
    // Zero means that the writing end was closed, normally because chat has exited; a read error
    // ends the loop too.
    if (n <= 0) break;
    if (received.size() < kMaxAtReplySize) {
      // With 1000 bytes held and 200 just read, 24 are added, which makes 1024; later reads are
      // discarded.
      received.append(buffer,
                      std::min(static_cast<size_t>(n), kMaxAtReplySize - received.size()));
    }
  }
  // Waiting only after the pipe is drained matters: chat could otherwise block on a full pipe and
  // never exit.
  if (process.Wait() != 0) return AtScriptResult::kFailed;

  // The caller's string is written only for a completed script and keeps its old value on failure.
  if (reply) {
    const size_t zero = received.find('\0');
    if (zero != std::string::npos) received.resize(zero);
    *reply = std::move(received);
  }
  return AtScriptResult::kCompleted;
}

}  // namespace internal

bool AtScriptCompleted(AtScriptResult result) {
  // A kFailed result gives false without a log line.
  if (result == AtScriptResult::kPortNotOpened) LOG(ERROR) << kPortNotOpenedMessage;
  return result == AtScriptResult::kCompleted;
}

AtScriptResult TryAtScript(const std::string& port, const AtScript& script, std::string* reply) {
  return internal::TryAtScriptWith(base::FilePath(kChatProgram), port, script, reply);
}

std::optional<std::string> FindReadyTty(const std::vector<std::string>& ports) {
  SystemHelperPlatform platform;
  return FindReadyTty(platform, ports);
}

std::vector<std::string> SplitReplyLines(const std::string& reply) {
  // Trimming also removes the carriage returns modems send, so "\r\nOK\r\n" gives the single line
  // "OK".
  return base::SplitString(reply, "\n", base::TRIM_WHITESPACE, base::SPLIT_WANT_NONEMPTY);
}

}  // namespace modem
