// A connection to a D-Bus message bus, shared by reference counting.
//
//   dbus::Bus::Options options;
//   options.bus_type = dbus::Bus::SYSTEM;
//   scoped_refptr<dbus::Bus> bus = base::MakeRefCounted<dbus::Bus>(options);
//   if (!bus->Connect()) ...;
//   ...
//   bus->ShutdownAndBlock();
//
// The bus remembers the task runner of the thread that created it (when that thread has a task
// executor) as its origin task runner. The connection is private: it is never shared with other
// users of libdbus in the process, and a lost bus does not end the process. The system bus is the
// one DBUS_SYSTEM_BUS_ADDRESS names at the time of Connect (tests start their own daemon), else the
// standard socket.
#ifndef DBUS_BUS_H_
#define DBUS_BUS_H_

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/ref_counted.h"
#include "base/task.h"
#include "dbus/message.h"
#include "dbus/object_proxy.h"

struct DBusConnection;

namespace dbus {

class Bus : public base::RefCountedThreadSafe<Bus> {
 public:
  enum BusType {
    SESSION = 0,
    SYSTEM = 1,
  };

  struct Options {
    BusType bus_type = SESSION;
  };

  explicit Bus(const Options& options);
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Connects to the bus (once); true when connected. A failure is logged.
  bool Connect();
  bool IsConnected() const;
  // Closes the connection; the bus can connect again afterwards.
  void ShutdownAndBlock();

  // The task runner of the thread that created the bus; that thread must have had an executor.
  base::SingleThreadTaskRunner* GetOriginTaskRunner();
  BusType bus_type() const { return options_.bus_type; }

  // The proxy of a service's object, made on first use and owned by the bus. Calls through it
  // need a connected bus.
  ObjectProxy* GetObjectProxy(const std::string& service_name, const ObjectPath& object_path);

  // The libdbus connection; null when not connected.
  DBusConnection* connection() const;

 private:
  friend class base::RefCountedThreadSafe<Bus>;
  ~Bus();

  const Options options_;
  scoped_refptr<base::SingleThreadTaskRunner> origin_task_runner_;
  mutable std::mutex mutex_;
  DBusConnection* connection_ = nullptr;
  std::map<std::pair<std::string, ObjectPath>, std::unique_ptr<ObjectProxy>> proxies_;
};

}  // namespace dbus

#endif  // DBUS_BUS_H_
