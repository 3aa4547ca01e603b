// A remote object: a service's object on the bus that owns the proxy (Bus::GetObjectProxy).
#ifndef DBUS_OBJECT_PROXY_H_
#define DBUS_OBJECT_PROXY_H_

#include <memory>
#include <string>

#include "base/expected.h"
#include "dbus/message.h"

namespace dbus {

class Bus;

class ObjectProxy {
 public:
  // libdbus's default time-out.
  static constexpr int TIMEOUT_USE_DEFAULT = -1;

  ObjectProxy(Bus* bus, std::string service_name, ObjectPath object_path);
  ObjectProxy(const ObjectProxy&) = delete;
  ObjectProxy& operator=(const ObjectProxy&) = delete;

  // Sends the call to the object and waits for the reply: the reply, or the error (an error reply,
  // no such service, a time-out, no connection).
  base::expected<std::unique_ptr<Response>, Error> CallMethodAndBlock(MethodCall* method_call,
                                                                      int timeout_ms);

  const std::string& service_name() const { return service_name_; }
  const ObjectPath& object_path() const { return object_path_; }

 private:
  Bus* bus_;
  const std::string service_name_;
  const ObjectPath object_path_;
};

}  // namespace dbus

#endif  // DBUS_OBJECT_PROXY_H_
