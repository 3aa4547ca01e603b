// A fake D-Bus service on the system bus (DBUS_SYSTEM_BUS_ADDRESS) for tests: it owns a name and
// answers one method of one interface on one object, and records each call's arguments.
//
//   dbus_fake_peer <service> <object path> <interface> <method> <record file> <answer>
//
// <answer>: "strings <text>..." replies with those strings, "nothing" with an empty reply,
// "error <name>" with that error. Each call adds a line to the record file: the method name, then
// every argument as " int32:<value>" or " string:<text>" (other types as " <type code>"). The
// record file is created once the name is owned; runs until killed.
#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string DescribeArguments(DBusMessage* message) {
  std::string text;
  DBusMessageIter iter;
  if (!dbus_message_iter_init(message, &iter)) return text;
  do {
    const int type = dbus_message_iter_get_arg_type(&iter);
    if (type == DBUS_TYPE_INT32) {
      dbus_int32_t value;
      dbus_message_iter_get_basic(&iter, &value);
      text += " int32:" + std::to_string(value);
    } else if (type == DBUS_TYPE_STRING) {
      const char* value;
      dbus_message_iter_get_basic(&iter, &value);
      text += std::string(" string:") + value;
    } else {
      text += " " + std::string(1, static_cast<char>(type));
    }
  } while (dbus_message_iter_next(&iter));
  return text;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 7) {
    fprintf(stderr,
            "usage: %s <service> <object> <interface> <method> <record file> "
            "strings <text>...|nothing|error <name>\n",
            argv[0]);
    return 2;
  }
  const std::string service = argv[1], object = argv[2], interface = argv[3], method = argv[4];
  const char* record_path = argv[5];
  const std::string answer = argv[6];
  const std::vector<std::string> answer_args(argv + 7, argv + argc);
  if ((answer == "error" && answer_args.size() != 1) ||
      (answer != "error" && answer != "strings" && answer != "nothing")) {
    fprintf(stderr, "bad answer\n");
    return 2;
  }

  DBusError error;
  dbus_error_init(&error);
  const char* address = getenv("DBUS_SYSTEM_BUS_ADDRESS");
  DBusConnection* connection =
      address ? dbus_connection_open_private(address, &error) : nullptr;
  if (!connection || !dbus_bus_register(connection, &error)) {
    fprintf(stderr, "cannot connect: %s\n", error.message ? error.message : "no address");
    return 1;
  }
  if (dbus_bus_request_name(connection, service.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
      DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    fprintf(stderr, "cannot own %s\n", service.c_str());
    return 1;
  }
  FILE* record = fopen(record_path, "w");
  if (!record) {
    perror(record_path);
    return 1;
  }
  fflush(record);

  while (dbus_connection_read_write(connection, -1)) {
    DBusMessage* message;
    while ((message = dbus_connection_pop_message(connection)) != nullptr) {
      if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL) {
        dbus_message_unref(message);
        continue;
      }
      DBusMessage* reply;
      if (dbus_message_is_method_call(message, interface.c_str(), method.c_str()) &&
          dbus_message_has_path(message, object.c_str())) {
        fprintf(record, "%s%s\n", method.c_str(), DescribeArguments(message).c_str());
        fflush(record);
        if (answer == "error") {
          reply = dbus_message_new_error(message, answer_args[0].c_str(), "fake failure");
        } else {
          reply = dbus_message_new_method_return(message);
          for (const std::string& text : answer_args) {
            const char* value = text.c_str();
            dbus_message_append_args(reply, DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID);
          }
        }
      } else {
        reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
      }
      dbus_connection_send(connection, reply, nullptr);
      dbus_connection_flush(connection);
      dbus_message_unref(reply);
      dbus_message_unref(message);
    }
  }
  return 0;
}
