/*
 * Opens, registers and closes one private libdbus connection and hands out the object proxies that
 * send calls through it. The mutex guards the connection pointer and the proxy map. Connect fills
 * the pointer and ShutdownAndBlock clears it, while the proxies stay in the map across both, so a
 * proxy works again after a reconnect.
 */
#include "dbus/bus.h"

#include <dbus/dbus.h>

#include <cstdlib>
#include <string>

#include "base/logging.h"

namespace dbus {

namespace {

// libdbus wants a private connection closed explicitly before its last reference is dropped; the
// unref alone is an error there.
void Close(DBusConnection* connection) {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, read at every connection (libdbus reads it
// once per process), or the standard socket.
constexpr char kSystemBusDefaultAddress[] = "unix:path=/var/run/dbus/system_bus_socket";

std::string SystemBusAddress() {
  const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  // A variable that is set but empty counts as unset.
  return address && *address ? address : kSystemBusDefaultAddress;
}

DBusConnection* OpenSystemBus(DBusError* error) {
  DBusConnection* connection = dbus_connection_open_private(SystemBusAddress().c_str(), error);
  // Opening by address only makes the transport; the bus accepts other messages only after
  // registration. When that fails, the error stays set for Connect to log.
  if (connection && !dbus_bus_register(connection, error)) {
    Close(connection);
    return nullptr;
  }
  return connection;
}

}  // namespace

Bus::Bus(const Options& options) : options_(options) {
  // Without an executor the runner stays null, and GetOriginTaskRunner then stops at its CHECK.
  if (base::SingleThreadTaskRunner::HasCurrentDefault())
    origin_task_runner_ = base::SingleThreadTaskRunner::GetCurrentDefault();
}

Bus::~Bus() {
  if (connection_) Close(connection_);
}

bool Bus::Connect() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (connection_) return true;
  DBusError error;
  dbus_error_init(&error);
  connection_ = options_.bus_type == SYSTEM ? OpenSystemBus(&error)
                                            : dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (!connection_) {
    LOG(ERROR) << "Failed to connect to the bus: "
               << (dbus_error_is_set(&error) ? error.message : "unknown error");
    // Freed only after logging, since the logged message belongs to the error.
    dbus_error_free(&error);
    return false;
  }
  // Connections from dbus_bus_get_private end the process on disconnect unless this is turned off.
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  return true;
}

bool Bus::IsConnected() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return connection_ && dbus_connection_get_is_connected(connection_);
}

void Bus::ShutdownAndBlock() {
  DBusConnection* connection;
  {
    // The pointer is detached under the lock, but the flush, which can block until queued messages
    // are written, runs outside it. Other callers see a null connection meanwhile.
    std::lock_guard<std::mutex> hold(mutex_);
    connection = connection_;
    connection_ = nullptr;
  }
  if (connection) {
    dbus_connection_flush(connection);
    Close(connection);
  }
}

ObjectProxy* Bus::GetObjectProxy(const std::string& service_name, const ObjectPath& object_path) {
  std::lock_guard<std::mutex> hold(mutex_);
  // The lookup inserts an empty slot for a new pair, which the next line fills; later calls with
  // the same pair get the same proxy.
  std::unique_ptr<ObjectProxy>& proxy = proxies_[{service_name, object_path}];
  if (!proxy) proxy = std::make_unique<ObjectProxy>(this, service_name, object_path);
  return proxy.get();
}

DBusConnection* Bus::connection() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return connection_;
}

base::SingleThreadTaskRunner* Bus::GetOriginTaskRunner() {
  CHECK(origin_task_runner_) << "the bus was created on a thread without a task executor";
  return origin_task_runner_.get();
}

}  // namespace dbus
