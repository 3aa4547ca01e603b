/*
 * Addresses a method call to one remote object, sends it over the bus's current connection and
 * blocks for the answer. Each failure comes back as an Error with a D-Bus name, so callers handle
 * local and remote failures alike.
 */
#include "dbus/object_proxy.h"

#include <dbus/dbus.h>

#include "dbus/bus.h"

namespace dbus {

ObjectProxy::ObjectProxy(Bus* bus, std::string service_name, ObjectPath object_path)
    : bus_(bus), service_name_(std::move(service_name)), object_path_(std::move(object_path)) {}

base::expected<std::unique_ptr<Response>, Error> ObjectProxy::CallMethodAndBlock(
    MethodCall* method_call, int timeout_ms) {
  using Result = base::expected<std::unique_ptr<Response>, Error>;
  DBusMessage* message = method_call->raw_message();
  // Writes into the caller's message, replacing the placeholder path "/" it was built with.
  if (!dbus_message_set_destination(message, service_name_.c_str()) ||
      !dbus_message_set_path(message, object_path_.value().c_str())) {
    return base::unexpected<Error>(Error(DBUS_ERROR_INVALID_ARGS, "bad service or object path"));
  }
  DBusConnection* connection = bus_->connection();
  if (!connection) {
    return base::unexpected<Error>(Error(DBUS_ERROR_DISCONNECTED, "not connected to the bus"));
  }
  DBusError error;
  dbus_error_init(&error);
  // libdbus turns an error reply into a null return with the error filled in.
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(connection, message, timeout_ms, &error);
  if (!reply) {
    // The strings are copied into the result before the error that owns them is freed.
    Result result = base::unexpected<Error>(Error(
        error.name ? error.name : DBUS_ERROR_FAILED, error.message ? error.message : ""));
    dbus_error_free(&error);
    return result;
  }
  return Result(Response::FromRawMessage(reply));
}

}  // namespace dbus
