// Fuzzes imfeedport's header and line assembler through the fake daemon: the module is linked in,
// started once on a socket, and each input is sent on two connections, once in one piece and once in
// pieces of sizes drawn from the input's first byte, each piece read by the module before the next is
// sent. Properties beyond "no crash": both connections give the same messages (text, tag, priority);
// no message is empty or longer than the maximum line length; a tag is empty (no "TAG=" header) or
// ends with ":".
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "test_support/fuzz_check.h"
#include "test_support/fuzz_seeds.h"

namespace {

constexpr int kMaxLine = 100;

using fake_host::state;

entry_point_t g_query = nullptr;
void* g_conf = nullptr;  // the module's configuration, kept for the whole run
std::string g_socket;

using test_support::check;

template <typename Fn>
Fn Entry(const char* name) {
  entry_point_t entry = nullptr;
  const auto query = fake_host::FnCast<rsRetVal (*)(uchar*, entry_point_t*)>(g_query);
  check(query(reinterpret_cast<uchar*>(const_cast<char*>(name)), &entry) == RS_RET_OK, name);
  return fake_host::FnCast<Fn>(entry);
}

// Module start-up as the daemon does it, with the input loop on a thread of its own for the run.
void StartModule() {
  fake_host::Reset();
  state().max_line = kMaxLine;
  static char dir[] = "/tmp/imfeedport_fuzz.XXXXXX";
  check(mkdtemp(dir) != nullptr, "a socket directory can be made");
  std::atexit([] { (void)std::system((std::string("rm -rf '") + dir + "'").c_str()); });
  g_socket = std::string(dir) + "/feed.sock";
  state().path_param = g_socket;
  int provided = 0;
  check(modInit(MODULE_INTERFACE_VERSION, &provided, &g_query, fake_host::HostQuery, nullptr) == RS_RET_OK,
        "modInit");
  check(Entry<rsRetVal (*)(void**, rsconf_t*)>("beginCnfLoad")(&g_conf, runConf) == RS_RET_OK, "beginCnfLoad");
  check(Entry<rsRetVal (*)(nvlst*)>("setModCnf")(nullptr) == RS_RET_OK, "setModCnf");
  check(Entry<rsRetVal (*)(void*)>("endCnfLoad")(g_conf) == RS_RET_OK, "endCnfLoad");
  check(Entry<rsRetVal (*)(void*)>("activateCnfPrePrivDrop")(g_conf) == RS_RET_OK, "activation");
  const auto run_input = Entry<rsRetVal (*)(thrdInfo_t*)>("runInput");
  std::thread([run_input] { run_input(nullptr); }).detach();
}

int Connect() {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  g_socket.copy(address.sun_path, sizeof(address.sun_path) - 1);
  check(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "the module accepts");
  return fd;
}

void SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return;  // the module closed the connection (a failed submission)
    data += sent;
    size -= static_cast<size_t>(sent);
  }
}

// Waits until the module has read everything sent on `fd`.
void WaitUntilRead(int fd) {
  for (int unread = 1; ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0;) std::this_thread::yield();
}

// The messages of one connection that sends `text` in pieces of the given sizes (none: one piece).
std::vector<fake_host::Message> Messages(const std::string& text, const std::vector<size_t>& pieces) {
  {
    std::lock_guard lock(state().mu);
    state().submitted.clear();
  }
  const int fd = Connect();
  size_t at = 0;
  for (size_t piece : pieces) {
    if (at >= text.size()) break;
    const size_t size = std::min(piece, text.size() - at);
    SendAll(fd, text.data() + at, size);
    WaitUntilRead(fd);
    at += size;
  }
  SendAll(fd, text.data() + at, text.size() - at);
  // The module submits what it has and closes its end on the end of input.
  shutdown(fd, SHUT_WR);
  char byte;
  while (recv(fd, &byte, 1, 0) > 0) {
  }
  close(fd);
  return state().Submitted();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  signal(SIGPIPE, SIG_IGN);
  StartModule();
  test_support::WriteFuzzSeeds(
      *argc, *argv,
      {std::string("\x17") + "TAG=my app\nPRIORITY=3\n\nfirst line\n\nsecond\n" + std::string(250, 'x') + "\nend",
       std::string("\x05") + "PRIORITY=\nTAG=\nTAG=a\r\n\r\nbody\r\n",
       std::string("\x40") + "\nno header\n" + std::string(99, 'y') + "\n"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Piece sizes from 1 to 64, drawn from the first byte.
  std::vector<size_t> pieces;
  uint32_t draw = data[0] * 2654435761u + 1;
  for (size_t total = 0; total < text.size();) {
    draw = draw * 1103515245u + 12345u;
    pieces.push_back(1 + (draw >> 16) % 64);
    total += pieces.back();
  }
  const std::vector<fake_host::Message> whole = Messages(text, {});
  const std::vector<fake_host::Message> pieced = Messages(text, pieces);
  check(whole.size() == pieced.size(), "the same number of messages whatever the pieces");
  for (size_t i = 0; i < whole.size(); ++i) {
    check(whole[i].raw == pieced[i].raw, "the same message texts whatever the pieces");
    check(whole[i].tag == pieced[i].tag && whole[i].pri == pieced[i].pri,
          "the same tags and priorities whatever the pieces");
    check(!whole[i].raw.empty(), "no message is empty");
    check(whole[i].raw.size() <= kMaxLine, "no message is longer than the maximum line length");
    check(whole[i].tag.empty() || whole[i].tag.back() == ':', "a tag ends with a colon");
  }
  return 0;
}
