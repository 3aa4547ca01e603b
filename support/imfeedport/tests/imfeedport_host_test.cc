// imfeedport loaded into a fake log daemon (fake_host.h): what the real daemon cannot reach,
// namely the entry-point query, modInit's failures, socket set-up failures, a maximum line
// length below 80, running out of descriptors, and the exact fields of each message.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator figures (its interface header does not come with g++).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "daemon_kit.h"
#include "fake_host.h"
#include "system_calls.h"
#include "test_support/open_descriptors.h"

namespace {

using namespace std::chrono_literals;
using fake_host::state;
using ModInitFn = decltype(&modInit);
using test_support::DescriptorChanges;
using test_support::OpenDescriptors;

// Leaves exactly `free_count` descriptors below the process's limit while it lives.
class DescriptorFamine {
 public:
  explicit DescriptorFamine(int free_count) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (dirent* entry = readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
      closedir(dir);
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 32);
    setrlimit(RLIMIT_NOFILE, &lowered);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < free_count && !held_.empty(); i++) {
      close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorFamine() { Release(); }
  void Release() {
    for (int fd : held_) close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// Waits until the peer closes the connection; false when it stays open for `timeout`.
bool WaitForClose(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class HostedModule : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Interrupts the input loop's wait, as the daemon does with its own signal.
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigaction(SIGUSR1, &action, nullptr);
  }

  void SetUp() override {
    fake_host::Reset();
    handle_ = dlopen(IMFEEDPORT_HOSTED_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    mod_init_ = reinterpret_cast<ModInitFn>(dlsym(handle_, "modInit"));
    ASSERT_NE(mod_init_, nullptr);
  }

  void TearDown() override {
    StopInput();
    if (query_ != nullptr) {
      Entry<rsRetVal (*)()>("afterRun")();
      if (conf_ != nullptr) Entry<rsRetVal (*)(void*)>("freeCnf")(conf_);
      Entry<rsRetVal (*)()>("modExit")();
    }
    if (handle_ != nullptr) dlclose(handle_);
  }

  rsRetVal Init() {
    int provided = 0;
    const rsRetVal status = mod_init_(MODULE_INTERFACE_VERSION, &provided, &query_, fake_host::HostQuery, nullptr);
    if (status == RS_RET_OK) {
      EXPECT_EQ(provided, MODULE_INTERFACE_VERSION);
    }
    return status;
  }

  rsRetVal Query(const char* name, entry_point_t* entry) {
    return fake_host::FnCast<rsRetVal (*)(uchar*, entry_point_t*)>(query_)(
        reinterpret_cast<uchar*>(const_cast<char*>(name)), entry);
  }

  template <typename Fn>
  Fn Entry(const char* name) {
    entry_point_t entry = nullptr;
    EXPECT_EQ(Query(name, &entry), RS_RET_OK) << name;
    return fake_host::FnCast<Fn>(entry);
  }

  // A configuration load with the given "path" (none: not set).
  rsRetVal LoadConfig(std::optional<std::string> path) {
    if (conf_ != nullptr) Entry<rsRetVal (*)(void*)>("freeCnf")(conf_);
    conf_ = nullptr;
    state().path_param = std::move(path);
    EXPECT_EQ(Entry<rsRetVal (*)(void**, rsconf_t*)>("beginCnfLoad")(&conf_, runConf), RS_RET_OK);
    const rsRetVal status = Entry<rsRetVal (*)(nvlst*)>("setModCnf")(nullptr);
    EXPECT_EQ(Entry<rsRetVal (*)(void*)>("endCnfLoad")(conf_), RS_RET_OK);
    return status;
  }

  rsRetVal Activate() { return Entry<rsRetVal (*)(void*)>("activateCnfPrePrivDrop")(conf_); }

  // Init, configuration with a socket in the temporary directory, activation.
  void StartServer() {
    ASSERT_EQ(Init(), RS_RET_OK);
    ASSERT_EQ(LoadConfig(socket_), RS_RET_OK);
    ASSERT_EQ(Activate(), RS_RET_OK);
  }

  void StartInput() {
    input_done_ = false;
    input_ = std::thread([this] {
      input_status_ = Entry<rsRetVal (*)(thrdInfo_t*)>("runInput")(nullptr);
      input_done_ = true;
    });
  }

  void StopInput() {
    if (!input_.joinable()) return;
    state().terminating = true;
    while (!input_done_) {
      pthread_kill(input_.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(2ms);
    }
    input_.join();
    EXPECT_EQ(input_status_, RS_RET_OK);
  }

  bool WaitForMessages(size_t count) {
    return WaitUntil([&] { return state().Submitted().size() >= count; });
  }

  imfeedport_test::TempDir dir_;
  std::string socket_ = dir_.file("feed.sock");
  void* handle_ = nullptr;
  ModInitFn mod_init_ = nullptr;
  entry_point_t query_ = nullptr;
  void* conf_ = nullptr;
  std::thread input_;
  std::atomic<bool> input_done_{true};
  rsRetVal input_status_ = RS_RET_OK;
};

TEST_F(HostedModule, QueryFunctionHandsOutTheEntryPoints) {
  ASSERT_EQ(Init(), RS_RET_OK);
  for (const char* name : {"modExit", "modGetID", "getType", "getKeepType", "runInput", "willRun", "afterRun",
                           "beginCnfLoad", "endCnfLoad", "checkCnf", "activateCnf", "freeCnf", "getModCnfName",
                           "setModCnf", "activateCnfPrePrivDrop", "newInpInst", "isCompatibleWithFeature"}) {
    entry_point_t entry = nullptr;
    EXPECT_EQ(Query(name, &entry), RS_RET_OK) << name;
    EXPECT_NE(entry, nullptr) << name;
  }
  int type = -1, keep = -1;
  EXPECT_EQ(Entry<rsRetVal (*)(int*)>("getType")(&type), RS_RET_OK);
  EXPECT_EQ(Entry<rsRetVal (*)(int*)>("getKeepType")(&keep), RS_RET_OK);
  EXPECT_EQ(type, 0);  // input module
  EXPECT_EQ(keep, 0);  // not kept loaded
  uchar* name = nullptr;
  Entry<rsRetVal (*)(uchar**)>("getModCnfName")(&name);
  EXPECT_STREQ(reinterpret_cast<char*>(name), "imfeedport");
  void* id = nullptr;
  Entry<rsRetVal (*)(void**)>("modGetID")(&id);
  EXPECT_EQ(id, reinterpret_cast<void*>(Entry<entry_point_t>("modExit")));
  auto compatible = Entry<rsRetVal (*)(int)>("isCompatibleWithFeature");
  EXPECT_EQ(compatible(2), RS_RET_OK);
  EXPECT_EQ(compatible(1), RS_RET_INCOMPATIBLE);
  EXPECT_EQ(compatible(3), RS_RET_INCOMPATIBLE);
  for (const char* noop : {"willRun", "checkCnf", "activateCnf", "newInpInst"})
    EXPECT_EQ(Entry<rsRetVal (*)(void*)>(noop)(nullptr), RS_RET_OK) << noop;
  EXPECT_EQ(state().used, (std::vector<std::string>{"glbl", "prop", "datetime"}));
  Entry<rsRetVal (*)()>("modExit")();
  EXPECT_EQ(state().released, (std::vector<std::string>{"glbl", "prop", "datetime"}));
}

TEST_F(HostedModule, QueryFunctionRefusesUnknownNamesAndMissingArguments) {
  ASSERT_EQ(Init(), RS_RET_OK);
  entry_point_t entry = fake_host::FnCast<entry_point_t>(&WaitForClose);
  EXPECT_EQ(Query("doHUP", &entry), RS_RET_MODULE_ENTRY_POINT_NOT_FOUND);
  EXPECT_EQ(entry, nullptr);
  EXPECT_EQ(state().debug_lines, (std::vector<std::string>{"entry point 'doHUP' not present in module\n"}));
  EXPECT_EQ(Query(nullptr, &entry), RS_RET_PARAM_ERROR);
  EXPECT_EQ(Query("runInput", nullptr), RS_RET_PARAM_ERROR);
}

TEST_F(HostedModule, ModInitReturnsTheFirstFailureAndStillHandsOutTheQueryFunction) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    rsRetVal expected;
  };
  const std::vector<Case> cases = {
      {"host query fails", [] { state().host_query_status = -1003; }, -1003},
      {"no object interface", [] { state().offer_obj_interface = false; }, RS_RET_PARAM_ERROR},
      {"glbl unavailable",
       [] {
         state().failing_interface = "glbl";
         state().failing_interface_status = RS_RET_INTERFACE_NOT_SUPPORTED;
       },
       RS_RET_INTERFACE_NOT_SUPPORTED},
      {"datetime unavailable",
       [] {
         state().failing_interface = "datetime";
         state().failing_interface_status = -3000;
       },
       -3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_host::Reset();
    c.arrange();
    query_ = nullptr;
    int provided = 0;
    EXPECT_EQ(mod_init_(MODULE_INTERFACE_VERSION, &provided, &query_, fake_host::HostQuery, nullptr), c.expected);
    EXPECT_NE(query_, nullptr);
  }
  fake_host::Reset();
  entry_point_t query = nullptr;
  EXPECT_EQ(mod_init_(MODULE_INTERFACE_VERSION, nullptr, &query, fake_host::HostQuery, nullptr),
            RS_RET_PARAM_ERROR);
  EXPECT_NE(query, nullptr);
  query_ = nullptr;  // nothing to tear down
}

TEST_F(HostedModule, ModuleConfigErrorIsReported) {
  ASSERT_EQ(Init(), RS_RET_OK);
  state().params_unavailable = true;
  EXPECT_EQ(LoadConfig(socket_), RS_RET_MISSING_CNFPARAMS);
  EXPECT_TRUE(state().HasReport(RS_RET_MISSING_CNFPARAMS, "imfeedport: error on processing module config."));
}

TEST_F(HostedModule, ServerSetUpFailuresReturnTheirCodesAndLeaveNoServer) {
  const std::string too_long = dir_.path() + "/" + std::string(108 - dir_.path().size(), 's');
  ASSERT_EQ(too_long.size(), 109u);
  struct Case {
    const char* what;
    std::optional<std::string> path;
    int free_descriptors;  // -1: no shortage
    rsRetVal expected;
    int report_code;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"path not set", std::nullopt, -1, RS_RET_MISSING_CNFPARAMS, RS_RET_MISSING_CNFPARAMS,
       "imfeedport: no socket path set, the module parameter \"path\" is required."},
      {"path longer than the address holds", too_long, -1, RS_RET_COULD_NOT_BIND, RS_RET_COULD_NOT_BIND,
       "imfeedport: error on binding server socket " + too_long},
      {"directory missing", dir_.file("missing/feed.sock"), -1, RS_RET_COULD_NOT_BIND, RS_RET_COULD_NOT_BIND,
       "imfeedport: error on binding server socket " + dir_.file("missing/feed.sock")},
      {"no descriptor for epoll", socket_, 0, RS_RET_NO_RUN, RS_RET_EPOLL_CR_FAILED,
       "imfeedport: error on epoll_create()"},
      {"no descriptor for the socket", socket_, 1, RS_RET_ERR_CRE_AFUX, RS_RET_ERR_CRE_AFUX,
       "imfeedport: error on creating server socket"},
  };
  ASSERT_EQ(Init(), RS_RET_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(state().mu);
      state().reports.clear();
    }
    LoadConfig(c.path);
    rsRetVal status;
    {
      std::optional<DescriptorFamine> famine;
      if (c.free_descriptors >= 0) famine.emplace(c.free_descriptors);
      status = Activate();
    }
    EXPECT_EQ(status, c.expected);
    EXPECT_TRUE(state().HasReport(c.report_code, c.report));
    // Nothing is left behind: not the cut path, and a later set-up succeeds.
    struct stat st;
    EXPECT_NE(lstat(too_long.substr(0, 107).c_str(), &st), 0);
    LoadConfig(socket_);
    EXPECT_EQ(Activate(), RS_RET_OK);
    Entry<rsRetVal (*)()>("afterRun")();
    EXPECT_NE(lstat(socket_.c_str(), &st), 0);
  }
}

TEST_F(HostedModule, MaximumLineLengthBelow80IsRefused) {
  StartServer();
  StartInput();
  for (int max_line : {79, 80}) {
    SCOPED_TRACE(max_line);
    state().max_line = max_line;
    imfeedport_test::Client client(socket_);
    if (max_line < 80) {
      // The connection is refused when it is accepted: a send could race the close and fail.
      EXPECT_TRUE(WaitForClose(client.fd(), 5s));
      EXPECT_TRUE(state().HasReport(RS_RET_INVALID_VALUE,
                                    "imfeedport: the daemon's maximum line length 79 is below 80, "
                                    "connection refused."));
      EXPECT_TRUE(state().Submitted().empty());
    } else {
      client.Send("\nhello " + std::to_string(max_line) + "\n");
      ASSERT_TRUE(WaitForMessages(1));
      EXPECT_EQ(state().Submitted()[0].raw, "hello 80");
    }
  }
}

TEST_F(HostedModule, MessagesCarryTheSessionAndDaemonFields) {
  StartServer();
  state().max_line = 100;
  StartInput();
  imfeedport_test::Client client(socket_);
  // A header line is cut to max_line - 1 bytes below 258; a body line of max_line - 1
  // characters and its newline fills the buffer, is reported and sent whole.
  client.Send("TAG=" + std::string(200, 't') + "\nPRIORITY=4\n\n" + std::string(99, 'x') + "\nshort\n");
  ASSERT_TRUE(WaitForMessages(2));
  const std::vector<fake_host::Message> messages = state().Submitted();
  EXPECT_EQ(messages[0].raw, std::string(99, 'x'));
  EXPECT_EQ(messages[1].raw, "short");
  for (const fake_host::Message& m : messages) {
    EXPECT_EQ(m.tag, std::string(95, 't') + ":");
    EXPECT_EQ(m.pri, 4);
    EXPECT_EQ(m.offset, 0);
    EXPECT_EQ(m.flow_control, eFLOWCTL_LIGHT_DELAY);
    EXPECT_EQ(m.rcvfrom, fake_host::LocalHostNameProp());
    EXPECT_EQ(m.hostname, "fakehost");
    EXPECT_EQ(m.input_name, "imfeedport");
    EXPECT_GE(m.generated, 1);
    EXPECT_LE(m.generated, state().clock_ticks.load());
  }
  const std::string warning =
      "imfeedport: received line is longer than the maximum line length. Line will be splitted.";
  EXPECT_TRUE(state().HasReport(RS_RET_NO_ERRCODE, warning));
}

// A path of 107 characters, the most the address holds with its terminator, is served and
// removed at shutdown.
TEST_F(HostedModule, LongestPathFits) {
  const std::string longest = dir_.path() + "/" + std::string(106 - dir_.path().size(), 'p');
  ASSERT_EQ(longest.size(), 107u);
  ASSERT_EQ(Init(), RS_RET_OK);
  ASSERT_EQ(LoadConfig(longest), RS_RET_OK);
  ASSERT_EQ(Activate(), RS_RET_OK);
  struct stat st {};
  EXPECT_EQ(lstat(longest.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  Entry<rsRetVal (*)()>("afterRun")();
  EXPECT_NE(lstat(longest.c_str(), &st), 0);
}

// Header lines, each case on its own connection, then one body line: the tag and priority it gets.
TEST_F(HostedModule, HeaderLines) {
  StartServer();
  StartInput();
  const struct {
    std::string header;
    std::string tag;
    int priority;
  } cases[] = {
      {"TAG=two words\n", "two_words:", 6},
      // Graphic characters stay; blanks, controls, DEL and bytes above ASCII become "_".
      {"TAG=!~\x7f\x1f \xc3\xa9\n", "!~_____:", 6},
      {"TAG=a\r\n", "a_:", 6},
      {"TAG=\n", "", 6},  // 4 bytes: ignored
      {"TAG=first\nTAG=second\n", "second:", 6},
      {"PRIORITY=3\n", "", 3},
      {"PRIORITY=0\n", "", 0},
      {"PRIORITY=8\n", "", 7},
      {"PRIORITY=/\n", "", 7},
      {"PRIORITY=33\n", "", 7},
      {"PRIORITY=\n", "", 6},  // 9 bytes: ignored
      {"priority=3\nTAG =x\nOTHER=1\n", "", 6},
      // Only a bare newline ends the header: the CR LF line is a header line of its own.
      {"\r\nTAG=late\n", "late:", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    {
      std::lock_guard lock(state().mu);
      state().submitted.clear();
    }
    imfeedport_test::Client client(socket_);
    client.Send(c.header + "\nbody\n");
    ASSERT_TRUE(WaitForMessages(1));
    const fake_host::Message m = state().Submitted()[0];
    EXPECT_EQ(m.raw, "body");
    EXPECT_EQ(m.tag, c.tag);
    EXPECT_EQ(m.pri, c.priority);
    client.Close();
  }
}

// Connections that come and go leave no memory held: every session, with its buffer and tag, is
// freed when its connection ends, not only at shutdown.
TEST_F(HostedModule, ConnectionsThatEndHoldNoMemory) {
#if defined(__SANITIZE_ADDRESS__)
  StartServer();
  StartInput();
  // One connection at a time, each served before the next comes, so each takes its own accept
  // pass.
  const auto cycle = [&](int count) {
    for (int i = 0; i < count; i++) {
      imfeedport_test::Client client(socket_);
      client.Send("TAG=t\n\nline\n");
      client.Close();
      ASSERT_TRUE(WaitForMessages(static_cast<size_t>(i) + 1));
    }
    std::lock_guard lock(state().mu);
    state().submitted.clear();
  };
  cycle(20);  // the allocator's own first use
  const test_support::DescriptorMap open = OpenDescriptors();
  const size_t before = __sanitizer_get_current_allocated_bytes();
  cycle(100);
  ASSERT_TRUE(WaitUntil([&] { return DescriptorChanges(open, OpenDescriptors()).empty(); }));
  const size_t after = __sanitizer_get_current_allocated_bytes();
  // One session holds a line buffer of the daemon's maximum line length (8096 bytes).
  EXPECT_LT(after, before + 100 * 1024) << "grew by " << (after - before) << " bytes";
#else
  GTEST_SKIP() << "needs the sanitizer's allocator figures";
#endif
}

TEST_F(HostedModule, FailedSubmissionClosesTheConnection) {
  StartServer();
  state().submit_status = -6;
  StartInput();
  imfeedport_test::Client client(socket_);
  client.Send("\nfirst\nsecond\n");
  EXPECT_TRUE(WaitForClose(client.fd(), 5s));
  ASSERT_EQ(state().Submitted().size(), 1u);
  EXPECT_EQ(state().Submitted()[0].raw, "first");
}

TEST_F(HostedModule, RefusedFullBatchClosesTheConnectionAtOnce) {
  StartServer();
  state().submit_status = -6;
  StartInput();
  imfeedport_test::Client client(socket_);
  // More lines in one send than one batch holds: the refused batch ends the connection, and no
  // later batch is made from the rest of the chunk.
  std::string lines = "\n";
  for (int i = 0; i < 3000; i++) lines += "line " + std::to_string(i) + "\n";
  client.Send(lines);
  EXPECT_TRUE(WaitForClose(client.fd(), 5s));
  ASSERT_EQ(state().Submitted().size(), 1u);
  EXPECT_EQ(state().Submitted()[0].raw, "line 0");
}

TEST_F(HostedModule, RunningOutOfDescriptorsDoesNotSpinAndQueuedClientsAreServedLater) {
  StartServer();
  StartInput();
  // The client's own socket exists before the shortage; connecting needs no new descriptor.
  const int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  DescriptorFamine famine(0);
  const sockaddr_un addr = imfeedport_test::UnixAddress(socket_);
  ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(send(client, "\nqueued\n", 8, MSG_NOSIGNAL), 8);

  timespec before{}, after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  std::this_thread::sleep_for(400ms);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const bool served_early = !state().Submitted().empty();
  famine.Release();
  const double cpu_ms = (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
  EXPECT_LT(cpu_ms, 100.0) << "the input loop spins while out of descriptors";
  EXPECT_FALSE(served_early);
  // Accept failures for want of descriptors are not reported.
  EXPECT_TRUE(state().Reports().empty());

  ASSERT_TRUE(WaitForMessages(1));
  EXPECT_EQ(state().Submitted()[0].raw, "queued");
  close(client);
}

}  // namespace

namespace {

// What activateCnfPrePrivDrop asks of the system for the socket at `path`, step by step.
std::vector<std::string> SetUpCalls(const std::string& path) {
  return {"epoll_create1 EPOLL_CLOEXEC",
          "socket AF_UNIX SOCK_STREAM 0",
          "fcntl server F_GETFL",
          "fcntl server F_SETFL O_RDWR|O_NONBLOCK",
          // The address length: the family field and the path, without its terminator.
          "bind server " + path + " " + std::to_string(sizeof(sa_family_t) + path.size()),
          "listen server 5",
          "chmod " + path + " 644",
          "epoll_ctl ADD server 0xc0000001"};
}

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

int Flags(int fd) { return fcntl(fd, F_GETFL); }

int SocketOption(int fd, int option) {
  int value = -1;
  socklen_t size = sizeof(value);
  getsockopt(fd, SOL_SOCKET, option, &value, &size);
  return value;
}

// The set-up's whole transcript and what it leaves: a listening stream socket at the path with
// mode 0644 and the daemon's owner, non-blocking, with a backlog of 5; an epoll instance closed on
// exec; nothing else. Shutdown closes both and removes the path, leaving the descriptors as they
// were before the module started.
TEST_F(HostedModule, ServerSetUpAndShutdownTranscriptAndEndState) {
  const test_support::DescriptorMap before = OpenDescriptors();
  ASSERT_EQ(Init(), RS_RET_OK);
  ASSERT_EQ(LoadConfig(socket_), RS_RET_OK);
  system_calls::Start(dir_.path());
  ASSERT_EQ(Activate(), RS_RET_OK);
  system_calls::Stop();
  EXPECT_EQ(system_calls::Calls(), SetUpCalls(socket_));
  EXPECT_TRUE(state().Reports().empty());

  struct stat st {};
  ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_gid, getegid());

  int epoll_fd = -1, server_fd = -1;
  for (const auto& [fd, target] : OpenDescriptors()) {
    if (before.count(fd)) continue;
    if (target == "anon_inode:[eventpoll]") {
      EXPECT_EQ(epoll_fd, -1);
      epoll_fd = fd;
    } else if (target.rfind("socket:", 0) == 0) {
      EXPECT_EQ(server_fd, -1);
      server_fd = fd;
    } else {
      ADD_FAILURE() << "unexpected descriptor " << fd << " " << target;
    }
  }
  ASSERT_GE(epoll_fd, 0);
  ASSERT_GE(server_fd, 0);
  EXPECT_EQ(fcntl(epoll_fd, F_GETFD), FD_CLOEXEC);
  EXPECT_TRUE(Flags(server_fd) & O_NONBLOCK);
  EXPECT_EQ(SocketOption(server_fd, SO_TYPE), SOCK_STREAM);
  EXPECT_EQ(SocketOption(server_fd, SO_ACCEPTCONN), 1);
  sockaddr_un bound{};
  socklen_t bound_size = sizeof(bound);
  ASSERT_EQ(getsockname(server_fd, reinterpret_cast<sockaddr*>(&bound), &bound_size), 0);
  EXPECT_EQ(std::string(bound.sun_path), socket_);

  // Nobody accepts before the input runs: the backlog of 5 holds six connections, the seventh
  // would wait.
  std::vector<int> clients;
  const sockaddr_un addr = imfeedport_test::UnixAddress(socket_);
  int connected = 0;
  for (int i = 0; i < 8; i++) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    clients.push_back(fd);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) connected++;
  }
  EXPECT_EQ(connected, 6);
  for (int fd : clients) close(fd);

  system_calls::Start(dir_.path());
  EXPECT_EQ(Entry<rsRetVal (*)()>("afterRun")(), RS_RET_OK);
  system_calls::Stop();
  // The descriptors were named before this transcript began, so only the path shows.
  EXPECT_EQ(system_calls::Calls(), std::vector<std::string>{"unlink " + socket_});
  EXPECT_NE(lstat(socket_.c_str(), &st), 0);
  EXPECT_EQ(DescriptorChanges(before, OpenDescriptors()), "");
}

// Each call of the set-up fails in turn: activation returns that step's code and reports its text
// with the system error once; the descriptors made so far are closed, no server is left, and a
// later activation succeeds.
TEST_F(HostedModule, ServerSetUpFailsAtEveryCall) {
  const test_support::DescriptorMap before = OpenDescriptors();
  const std::vector<std::string> good = SetUpCalls(socket_);
  const struct {
    rsRetVal result;
    int code;
    std::string text;
  } steps[] = {
      {RS_RET_NO_RUN, RS_RET_EPOLL_CR_FAILED, "imfeedport: error on epoll_create()"},
      {RS_RET_ERR_CRE_AFUX, RS_RET_ERR_CRE_AFUX, "imfeedport: error on creating server socket"},
      {RS_RET_IO_ERROR, RS_RET_IO_ERROR, "imfeedport: error on getting sock flags on server socket"},
      {RS_RET_IO_ERROR, RS_RET_IO_ERROR,
       "imfeedport: error on setting fcntl(O_NONBLOCK) on server socket"},
      {RS_RET_COULD_NOT_BIND, RS_RET_COULD_NOT_BIND,
       "imfeedport: error on binding server socket " + socket_},
      {RS_RET_IO_ERROR, RS_RET_IO_ERROR, "imfeedport: error on starting listening unix socket"},
      {RS_RET_IO_ERROR, RS_RET_IO_ERROR, "imfeedport: error on chmod of unix socket"},
      {RS_RET_EPOLL_CTL_FAILED, RS_RET_EPOLL_CTL_FAILED, "imfeedport: error on adding epoll entry"},
  };
  ASSERT_EQ(std::size(steps), good.size());
  ASSERT_EQ(Init(), RS_RET_OK);
  for (size_t i = 0; i < good.size(); i++) {
    SCOPED_TRACE(good[i]);
    fake_host::Reset();
    LoadConfig(socket_);
    system_calls::Start(dir_.path(), static_cast<int>(i), EACCES);
    EXPECT_EQ(Activate(), steps[i].result);
    system_calls::Stop();
    const std::vector<std::string> calls = system_calls::Calls();
    ASSERT_GE(calls.size(), i + 1);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + i + 1),
              std::vector<std::string>(good.begin(), good.begin() + i + 1));
    // Then only the closes of what was made.
    std::vector<std::string> closes(calls.begin() + i + 1, calls.end());
    std::sort(closes.begin(), closes.end());
    std::vector<std::string> made;
    if (i > 0) made.push_back("close epoll");
    if (i > 1) made.push_back("close server");
    EXPECT_EQ(closes, made);
    const std::vector<fake_host::Report> reports = state().Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].error_number, EACCES);
    EXPECT_EQ(reports[0].code, steps[i].code);
    EXPECT_EQ(reports[0].text, steps[i].text);
    EXPECT_EQ(DescriptorChanges(before, OpenDescriptors()), "");

    unlink(socket_.c_str());  // a failure after the bind leaves the path (it is not removed)
    LoadConfig(socket_);
    EXPECT_EQ(Activate(), RS_RET_OK);
    Entry<rsRetVal (*)()>("afterRun")();
  }
  EXPECT_EQ(DescriptorChanges(before, OpenDescriptors()), "");
}

class HostedSession : public HostedModule {
 protected:
  // A client socket made before the transcript starts, so that its own calls stay out of it; the
  // module set up and its input running under the transcript.
  void StartRecorded(int fail_at, int error) {
    before_ = OpenDescriptors();
    client_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client_, 0);
    ASSERT_EQ(Init(), RS_RET_OK);
    ASSERT_EQ(LoadConfig(socket_), RS_RET_OK);
    system_calls::Start(dir_.path(), fail_at, error);
    ASSERT_EQ(Activate(), RS_RET_OK);
    StartInput();
    const sockaddr_un addr = imfeedport_test::UnixAddress(socket_);
    ASSERT_EQ(connect(client_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
  }

  // Stops the input and the module; the descriptors are as before.
  void ExpectCleanShutdown() {
    system_calls::Stop();
    if (client_ >= 0) close(client_);
    client_ = -1;
    StopInput();
    Entry<rsRetVal (*)()>("afterRun")();
    EXPECT_EQ(DescriptorChanges(before_, OpenDescriptors()), "");
  }

  test_support::DescriptorMap before_;
  int client_ = -1;
};

const std::vector<std::string> kAcceptCalls = {
    "accept server", "fcntl session1 F_GETFL", "fcntl session1 F_SETFL O_RDWR|O_NONBLOCK",
    "epoll_ctl ADD session1 0xc0000001", "accept server", "epoll_ctl MOD server 0xc0000001"};

// One connection from accept to close: the accepted socket made non-blocking and registered, the
// accept pass ended by the empty queue and the listener re-armed; the data read until the socket
// would block and the session re-armed; the peer's close read as the end and the socket closed.
TEST_F(HostedSession, WholeTranscript) {
  StartRecorded(-1, 0);
  ASSERT_TRUE(system_calls::WaitFor("epoll_ctl MOD server 0xc0000001"));
  ASSERT_EQ(send(client_, "\nhello\n", 7, MSG_NOSIGNAL), 7);
  ASSERT_TRUE(WaitForMessages(1));
  ASSERT_TRUE(system_calls::WaitFor("epoll_ctl MOD session1 0xc0000001"));
  close(client_);
  client_ = -1;
  ASSERT_TRUE(system_calls::WaitFor("close session1"));
  EXPECT_EQ(system_calls::Calls(),
            Joined(Joined(SetUpCalls(socket_), kAcceptCalls),
                   {"recv session1 131072", "recv session1 131072",
                    "epoll_ctl MOD session1 0xc0000001", "recv session1 131072", "close session1"}));
  EXPECT_EQ(state().Submitted().size(), 1u);
  EXPECT_TRUE(state().Reports().empty());
  ExpectCleanShutdown();
}

// Each failure of a connection's own calls closes that connection only, with its reports; the
// module goes on serving the next one.
TEST_F(HostedSession, ConnectionFailsAtEveryCall) {
  const size_t set_up = SetUpCalls(socket_).size();
  const std::string not_established = "imfeedport: connection could not be established.";
  const std::string accept_failed = "imfeedport: error on AcceptConnection().";
  const struct {
    size_t index;  // in the whole transcript, after the set-up
    int error;
    std::vector<std::pair<int, std::string>> reports;
  } cases[] = {
      // A failed accept (not for want of connections or descriptors) is reported; the pending
      // connection is taken on the next pass.
      {0, ECONNABORTED,
       {{RS_RET_ACCEPT_ERR, "imfeedport: error on accepting connection on server socket"},
        {RS_RET_NO_ERRCODE, not_established},
        {RS_RET_IO_ERROR, accept_failed}}},
      {1, EBADF,
       {{RS_RET_IO_ERROR, "imfeedport: error on getting sock flags on accepted sock %d"},
        {RS_RET_NO_ERRCODE, not_established},
        {RS_RET_IO_ERROR, accept_failed}}},
      {2, EBADF,
       {{RS_RET_IO_ERROR, "imfeedport: error on setting fcntl(O_NONBLOCK) on accepted sock %d"},
        {RS_RET_NO_ERRCODE, not_established},
        {RS_RET_IO_ERROR, accept_failed}}},
      {3, ENOSPC,
       {{RS_RET_EPOLL_CTL_FAILED, "imfeedport: error on adding epoll entry"},
        {RS_RET_NO_ERRCODE, not_established},
        {RS_RET_IO_ERROR, accept_failed}}},
      {6, ECONNRESET, {{RS_RET_IO_ERROR, "imfeedport: error on recv()."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    fake_host::Reset();
    StartRecorded(static_cast<int>(set_up + c.index), c.error);
    if (c.index == 0) {
      // Still served: its line arrives with no further report.
      ASSERT_EQ(send(client_, "\nkept\n", 6, MSG_NOSIGNAL), 6);
      ASSERT_TRUE(WaitForMessages(1));
      EXPECT_EQ(state().Submitted()[0].raw, "kept");
      close(client_);
      client_ = -1;
      ASSERT_TRUE(system_calls::WaitFor("close session1"));
      std::lock_guard lock(state().mu);
      state().submitted.clear();
    } else if (c.index < 6) {
      EXPECT_TRUE(WaitForClose(client_, 5s));
    } else {
      ASSERT_TRUE(system_calls::WaitFor("epoll_ctl MOD server 0xc0000001"));
      ASSERT_EQ(send(client_, "\nlost\n", 6, MSG_NOSIGNAL), 6);
      EXPECT_TRUE(WaitForClose(client_, 5s));
    }
    ASSERT_TRUE(system_calls::WaitFor("close session1"));
    // The last report may follow the close.
    WaitUntil([&] { return state().Reports().size() >= c.reports.size(); });
    const std::vector<fake_host::Report> reports = state().Reports();
    ASSERT_EQ(reports.size(), c.reports.size());
    for (size_t i = 0; i < reports.size(); i++) {
      EXPECT_EQ(reports[i].code, c.reports[i].first) << i;
      EXPECT_EQ(reports[i].text.substr(0, c.reports[i].second.find('%')),
                c.reports[i].second.substr(0, c.reports[i].second.find('%')))
          << i;
      // The system error goes with the failing call's report only.
      EXPECT_EQ(reports[i].error_number, i == 0 ? c.error : 0) << i;
    }
    if (c.index > 0) {
      EXPECT_TRUE(state().Submitted().empty());
    }

    // The next connection is served.
    imfeedport_test::Client next(socket_);
    next.Send("\nnext\n");
    ASSERT_TRUE(WaitForMessages(1));
    EXPECT_EQ(state().Submitted()[0].raw, "next");
    next.Close();
    ExpectCleanShutdown();
  }
}

}  // namespace
