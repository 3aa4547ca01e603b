// D-Bus messages: method calls, their replies and errors, and the writer and reader of their
// arguments.
//
//   dbus::MethodCall call("org.example.Interface", "Method");
//   dbus::MessageWriter(&call).AppendInt32(5);
//   auto response = proxy->CallMethodAndBlock(&call, dbus::ObjectProxy::TIMEOUT_USE_DEFAULT);
//   std::string text;
//   if (response.has_value() && dbus::MessageReader(response.value().get()).PopString(&text)) ...
#ifndef DBUS_MESSAGE_H_
#define DBUS_MESSAGE_H_

#include <cstdint>
#include <memory>
#include <string>

struct DBusMessage;

namespace dbus {

class ObjectPath {
 public:
  ObjectPath() = default;
  explicit ObjectPath(std::string value) : value_(std::move(value)) {}
  const std::string& value() const { return value_; }
  bool operator<(const ObjectPath& other) const { return value_ < other.value_; }
  bool operator==(const ObjectPath& other) const { return value_ == other.value_; }

 private:
  std::string value_;
};

// Owns one libdbus message.
class Message {
 public:
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  virtual ~Message();

  DBusMessage* raw_message() const { return message_; }

 protected:
  explicit Message(DBusMessage* message);

 private:
  DBusMessage* message_;
};

class MethodCall : public Message {
 public:
  MethodCall(const std::string& interface_name, const std::string& method_name);

  const std::string& interface_name() const { return interface_; }
  const std::string& method_name() const { return method_; }

 private:
  std::string interface_;
  std::string method_;
};

class Response : public Message {
 public:
  // Takes over a reference to the reply.
  static std::unique_ptr<Response> FromRawMessage(DBusMessage* reply);

 private:
  explicit Response(DBusMessage* reply) : Message(reply) {}
};

// The error of a failed call: its D-Bus name ("org.freedesktop.DBus.Error.ServiceUnknown") and
// message.
class Error {
 public:
  Error() = default;
  Error(std::string name, std::string message)
      : name_(std::move(name)), message_(std::move(message)) {}

  bool IsValid() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }

 private:
  std::string name_;
  std::string message_;
};

// Appends arguments at the end of a message.
class MessageWriter {
 public:
  explicit MessageWriter(Message* message);
  MessageWriter(const MessageWriter&) = delete;
  MessageWriter& operator=(const MessageWriter&) = delete;
  ~MessageWriter();

  void AppendInt32(int32_t value);
  void AppendString(const std::string& value);

 private:
  struct Iter;
  std::unique_ptr<Iter> iter_;
};

// Reads a message's arguments in order.
class MessageReader {
 public:
  explicit MessageReader(Message* message);
  MessageReader(const MessageReader&) = delete;
  MessageReader& operator=(const MessageReader&) = delete;
  ~MessageReader();

  bool HasMoreData() const;
  // False, reading nothing, when the next argument is missing or is no string.
  bool PopString(std::string* value);
  bool PopInt32(int32_t* value);

 private:
  struct Iter;
  std::unique_ptr<Iter> iter_;
  bool has_data_ = false;
};

}  // namespace dbus

#endif  // DBUS_MESSAGE_H_
