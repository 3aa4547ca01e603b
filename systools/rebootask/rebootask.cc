// Asks the power daemon to restart (rebootask) or to shut down (haltask, built with HALTASK) the
// machine, after a delay.
#include <cstdint>

#include "base/at_exit.h"
#include "base/file_descriptor_watcher.h"
#include "base/logging.h"
#include "base/ref_counted.h"
#include "base/task.h"
#include "base/time.h"
#include "dbus/bus.h"
#include "dbus/message.h"
#include "dbus/object_proxy.h"
#include "vantle/flag_helper.h"
#include "standard_streams/standard_streams.h"

// The request reasons the power daemon knows; only the default one is named here.
namespace wattkeep {
// Both enums give their only enumerator the value 0, and each serves as the default of
// --request_reason in its own build.
enum RequestRestartReason { REQUEST_RESTART_FOR_USER = 0 };
enum RequestShutdownReason { REQUEST_SHUTDOWN_FOR_USER = 0 };
}  // namespace wattkeep

namespace {

constexpr char kPowerManagerService[] = "org.ostrel.PowerManager";
constexpr char kPowerManagerObject[] = "/org/ostrel/PowerManager";
constexpr char kPowerManagerInterface[] = "org.ostrel.PowerManager";

#ifdef HALTASK
// HALTASK changes the method name, the help text and the flag definitions. The bus setup, the
// delay and the call are the same code in both builds.
constexpr char kMethod[] = "RequestShutdown";
constexpr char kHelp[] =
    "Instruct voltaird to shut down the system. The default request reason is "
    "REQUEST_SHUTDOWN_FOR_USER, unless specified by --request_reason.";
#else
constexpr char kMethod[] = "RequestRestart";
constexpr char kHelp[] =
    "Instruct voltaird to reboot the system. The default request reason is "
    "REQUEST_RESTART_FOR_USER, unless specified by --request_reason.";
#endif

}  // namespace

int main(int argc, char* argv[]) {
  standard_streams::keep_standard_streams();
#ifdef HALTASK
  DEFINE_int32(delay, 1, "Delay before shutting down in seconds.");
  DEFINE_int32(request_reason, wattkeep::RequestShutdownReason::REQUEST_SHUTDOWN_FOR_USER,
               "RequestShutdownReason value to send in the DBus message.");
#else
  DEFINE_int32(delay, 1, "Delay before rebooting in seconds.");
  DEFINE_int32(request_reason, wattkeep::RequestRestartReason::REQUEST_RESTART_FOR_USER,
               "RequestRestartReason value to send in the DBus message.");
#endif
  // The flags are locals of main, so they must be defined above this call, which fills them from
  // the command line.
  vantle::FlagHelper::Init(argc, argv, kHelp);

  base::AtExitManager at_exit_manager;
  // The watcher below uses this executor's task runner, so the executor is built first. Being
  // destroyed in reverse order, it also outlives the watcher.
  base::SingleThreadTaskExecutor task_executor(base::MessagePumpType::IO);
  base::FileDescriptorWatcher watcher(task_executor.task_runner());

  dbus::Bus::Options options;
  options.bus_type = dbus::Bus::SYSTEM;
  scoped_refptr<dbus::Bus> bus = base::MakeRefCounted<dbus::Bus>(options);
  // Connecting before the delay makes an unreachable system bus abort the tool at once instead of
  // after the wait.
  CHECK(bus->Connect());
  // The bus owns the proxy, so the raw pointer is good only as long as the bus reference is held.
  dbus::ObjectProxy* proxy =
      bus->GetObjectProxy(kPowerManagerService, dbus::ObjectPath(kPowerManagerObject));

  // A negative delay is a very long sleep, never an immediate request.
  if (FLAGS_delay != 0) {
    // The cast turns -1 into 4294967295 seconds, about 136 years.
    base::PlatformThread::Sleep(base::Seconds(static_cast<uint32_t>(FLAGS_delay)));
  }

  dbus::MethodCall method_call(kPowerManagerInterface, kMethod);
  dbus::MessageWriter writer(&method_call);
  // The reason is the only argument, and whatever number the flag holds is sent unchanged.
  writer.AppendInt32(FLAGS_request_reason);
  auto response = proxy->CallMethodAndBlock(&method_call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
  // Two things must hold: the call produced a result, and the response inside it is not null.
  // Otherwise the process aborts, so exit status 0 means that the daemon replied.
  CHECK(response.has_value() && response.value()) << kMethod << " failed";
  return 0;
}
