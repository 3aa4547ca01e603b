/*
 * Wraps libdbus messages: a Message owns one reference, a writer appends arguments through an
 * append iterator, and a reader walks them with its own iterator. The iterators point into the
 * message, so it must outlive its writer or reader. Running out of memory while building a message
 * ends the process through CHECK.
 */
#include "dbus/message.h"

#include <dbus/dbus.h>

#include "base/logging.h"

namespace dbus {

// Adopts the caller's reference without adding one; the destructor's unref balances it.
Message::Message(DBusMessage* message) : message_(message) {
  CHECK(message_) << "out of memory";
}

Message::~Message() { dbus_message_unref(message_); }

// The path and destination are set when a proxy sends the call.
MethodCall::MethodCall(const std::string& interface_name, const std::string& method_name)
    : Message(dbus_message_new_method_call(nullptr, "/", interface_name.c_str(),
                                           method_name.c_str())),
      interface_(interface_name),
      method_(method_name) {}

std::unique_ptr<Response> Response::FromRawMessage(DBusMessage* reply) {
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<Response>(new Response(reply));
}

struct MessageWriter::Iter {
  DBusMessageIter iter;
};

MessageWriter::MessageWriter(Message* message) : iter_(std::make_unique<Iter>()) {
  dbus_message_iter_init_append(message->raw_message(), &iter_->iter);
}

MessageWriter::~MessageWriter() = default;

void MessageWriter::AppendInt32(int32_t value) {
  const dbus_int32_t raw = value;
  CHECK(dbus_message_iter_append_basic(&iter_->iter, DBUS_TYPE_INT32, &raw)) << "out of memory";
}

void MessageWriter::AppendString(const std::string& value) {
  // libdbus takes the address of the value, which for a string is the address of the char pointer,
  // and copies the text into the message.
  const char* raw = value.c_str();
  CHECK(dbus_message_iter_append_basic(&iter_->iter, DBUS_TYPE_STRING, &raw)) << "out of memory";
}

struct MessageReader::Iter {
  DBusMessageIter iter;
};

MessageReader::MessageReader(Message* message) : iter_(std::make_unique<Iter>()) {
  // The init call returns false for a message without arguments. has_data_ then keeps the other
  // methods away from the iterator, as it does for a null message.
  has_data_ = message && dbus_message_iter_init(message->raw_message(), &iter_->iter);
}

MessageReader::~MessageReader() = default;

bool MessageReader::HasMoreData() const {
  return has_data_ && dbus_message_iter_get_arg_type(&iter_->iter) != DBUS_TYPE_INVALID;
}

bool MessageReader::PopString(std::string* value) {
  // The type is checked first because libdbus writes whatever type the argument has into the given
  // address. A refused pop does not advance: with arguments (5, "a"), PopString fails, PopInt32
  // then gives 5, and a second PopString gives "a".
  if (!HasMoreData() || dbus_message_iter_get_arg_type(&iter_->iter) != DBUS_TYPE_STRING) {
    return false;
  }
  const char* raw = nullptr;
  // raw points into the message's own memory, so the text is copied out to outlive it.
  dbus_message_iter_get_basic(&iter_->iter, &raw);
  *value = raw;
  dbus_message_iter_next(&iter_->iter);
  return true;
}

bool MessageReader::PopInt32(int32_t* value) {
  if (!HasMoreData() || dbus_message_iter_get_arg_type(&iter_->iter) != DBUS_TYPE_INT32) {
    return false;
  }
  dbus_int32_t raw = 0;
  dbus_message_iter_get_basic(&iter_->iter, &raw);
  *value = raw;
  dbus_message_iter_next(&iter_->iter);
  return true;
}

}  // namespace dbus
