/*
 * Exercises the D-Bus wrapper against a real dbus-daemon: connecting, shutting down, calling a
 * method and reading the reply or the error. A forked helper process owns the called name and
 * writes down each matching call, so the tests check both directions, what arrived at the service
 * and what came back. The order matters: the daemon starts first because it sets the address the
 * others connect to, then the bus connects, then the helper takes its name, and calls come last.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/task.h"
#include "base/time.h"
#include "dbus/bus.h"
#include "dbus/message.h"
#include "dbus/object_proxy.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace {

TEST(DbusBus, ConnectsToTheSystemBusAndShutsDown) {
  platform_test::PrivateBus daemon;
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
  EXPECT_EQ(dbus::Bus::SYSTEM, 1);
  // The executor exists before the bus, which is expected to report this thread's task runner as
  // its origin.
  base::SingleThreadTaskExecutor executor;
  scoped_refptr<dbus::Bus> bus = platform_test::NewSystemBus();
  EXPECT_EQ(bus->GetOriginTaskRunner(), executor.task_runner().get());
  EXPECT_FALSE(bus->IsConnected());
  ASSERT_TRUE(bus->Connect());
  // Connecting while already connected succeeds, and the second shutdown below must be harmless
  // too.
  EXPECT_TRUE(bus->Connect());
  EXPECT_TRUE(bus->IsConnected());
  bus->ShutdownAndBlock();
  EXPECT_FALSE(bus->IsConnected());
  bus->ShutdownAndBlock();
}

TEST(DbusBus, ConnectFailsWithoutABus) {
  // Points the system bus address at a socket path where nothing listens, so the connection is
  // refused rather than left waiting.
  platform_test::NoBus no_bus;
  scoped_refptr<dbus::Bus> bus = platform_test::NewSystemBus();
  EXPECT_FALSE(bus->Connect());
  EXPECT_FALSE(bus->IsConnected());
}


constexpr char kService[] = "org.example.Fake";
constexpr char kObject[] = "/org/example/Fake";
constexpr char kInterface[] = "org.example.FakeInterface";
constexpr char kMethod[] = "Ask";

// The fake peer program answering kMethod, for as long as the object lives.
class FakePeer {
 public:
  explicit FakePeer(const std::vector<std::string>& answer) {
    // The record file doubles as the ready signal: the helper creates it only once it owns the
    // name.
    record_ = dir_.path().Append("record");
    std::vector<std::string> args = {std::string(getenv("TEST_BIN_DIR")) + "/dbus_fake_peer",
                                     kService, kObject, kInterface, kMethod, record_.value()};
    args.insert(args.end(), answer.begin(), answer.end());
    pid_ = fork();
    if (pid_ == 0) {
      // execv needs a null-terminated array of mutable pointers. They point into the child's own
      // copy of args, which lives until the program is replaced.
      std::vector<char*> argv;
      for (std::string& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails. _exit keeps the child from running the test program's exit
      // handlers; no record file appears, so ready() stays false.
      _exit(127);
    }
    // Waits at most 500 times 10 ms, about 5 seconds, then gives up; callers check ready() before
    // they call.
    for (int i = 0; i < 500 && !base::PathExists(record_); ++i) {
      base::PlatformThread::Sleep(base::Milliseconds(10));
    }
  }
  ~FakePeer() {
    // The helper runs until killed, and waitpid then reaps it so that no zombie is left.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return base::PathExists(record_); }
  // The helper flushes its line before it replies, so after a blocking call has returned the
  // record already holds that call.
  std::string record() const {
    std::string text;
    base::ReadFileToString(record_, &text);
    return text;
  }

 private:
  platform_test::TempDir dir_;
  base::FilePath record_;
  pid_t pid_ = -1;
};

class DbusCall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(daemon_.address().empty()) << "dbus-daemon did not start";
    bus_ = platform_test::NewSystemBus();
    ASSERT_TRUE(bus_->Connect());
  }
  void TearDown() override { bus_->ShutdownAndBlock(); }

  // Sends kMethod to the given service and blocks for the outcome, a response or an error. A null
  // append sends the call without arguments.
  base::expected<std::unique_ptr<dbus::Response>, dbus::Error> Call(
      const std::string& service, void (*append)(dbus::MessageWriter*) = nullptr) {
    dbus::MethodCall call(kInterface, kMethod);
    dbus::MessageWriter writer(&call);
    if (append) append(&writer);
    return bus_->GetObjectProxy(service, dbus::ObjectPath(kObject))
        ->CallMethodAndBlock(&call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  }

  // Declared before bus_ so that it is destroyed after it: the daemon outlives the connection.
  platform_test::PrivateBus daemon_;
  scoped_refptr<dbus::Bus> bus_;
};

TEST_F(DbusCall, ArgumentsArriveAndStringsComeBack) {
  FakePeer peer({"strings", "ulmet", "a1b2"});
  ASSERT_TRUE(peer.ready());
  auto response = Call(kService, [](dbus::MessageWriter* writer) {
    writer->AppendInt32(-7);
    writer->AppendString("x y");
  });
  ASSERT_TRUE(response.has_value()) << response.error().name();
  ASSERT_TRUE(response.value());
  EXPECT_EQ(peer.record(), "Ask int32:-7 string:x y\n");
  dbus::MessageReader reader(response.value().get());
  // The preset third string shows that a failed pop leaves its output as it was.
  std::string first, second, third = "unchanged";
  EXPECT_TRUE(reader.PopString(&first));
  EXPECT_TRUE(reader.PopString(&second));
  EXPECT_FALSE(reader.PopString(&third));
  EXPECT_EQ(first, "ulmet");
  EXPECT_EQ(second, "a1b2");
  EXPECT_EQ(third, "unchanged");
  // Asking twice for the same service and path gives the same proxy object.
  EXPECT_EQ(bus_->GetObjectProxy(kService, dbus::ObjectPath(kObject)),
            bus_->GetObjectProxy(kService, dbus::ObjectPath(kObject)));
}

TEST_F(DbusCall, EmptyReplyAndNonStringArguments) {
  FakePeer peer({"nothing"});
  ASSERT_TRUE(peer.ready());
  auto response = Call(kService);
  ASSERT_TRUE(response.has_value());
  std::string text;
  EXPECT_FALSE(dbus::MessageReader(response.value().get()).PopString(&text));
  EXPECT_EQ(peer.record(), "Ask\n");

  // Reads back a call that is never sent. The failed string pop must not consume the int32, which
  // the next pop still finds.
  dbus::MethodCall call(kInterface, kMethod);
  dbus::MessageWriter(&call).AppendInt32(3);
  dbus::MessageReader reader(&call);
  EXPECT_FALSE(reader.PopString(&text));
  int32_t number = 0;
  EXPECT_TRUE(reader.PopInt32(&number));
  EXPECT_EQ(number, 3);
}

TEST_F(DbusCall, FailuresGiveTheError) {
  FakePeer peer({"error", "org.example.Error.Refused"});
  ASSERT_TRUE(peer.ready());
  auto refused = Call(kService);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().name(), "org.example.Error.Refused");

  // No process owns this name, so the error comes from the daemon and not from the helper.
  auto unknown = Call("org.example.Nobody");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().name(), "org.freedesktop.DBus.Error.ServiceUnknown");

  // A call after shutdown must come back with a valid error. TearDown then shuts the bus down a
  // second time.
  bus_->ShutdownAndBlock();
  auto disconnected = Call(kService);
  ASSERT_FALSE(disconnected.has_value());
  EXPECT_TRUE(disconnected.error().IsValid());
}

}  // namespace
