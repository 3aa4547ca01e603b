#include <gtest/gtest.h>

#include "base/task.h"
#include "dbus/bus.h"
#include "private_bus.h"

namespace {

TEST(DbusBus, ConnectsToTheSystemBusAndShutsDown) {
  platform_test::PrivateBus daemon;
  ASSERT_FALSE(daemon.address().empty()) << "dbus-daemon did not start";
  EXPECT_EQ(dbus::Bus::SYSTEM, 1);
  base::SingleThreadTaskExecutor executor;
  scoped_refptr<dbus::Bus> bus = platform_test::NewSystemBus();
  EXPECT_EQ(bus->GetOriginTaskRunner(), executor.task_runner().get());
  EXPECT_FALSE(bus->IsConnected());
  ASSERT_TRUE(bus->Connect());
  EXPECT_TRUE(bus->Connect());
  EXPECT_TRUE(bus->IsConnected());
  bus->ShutdownAndBlock();
  EXPECT_FALSE(bus->IsConnected());
  bus->ShutdownAndBlock();
}

TEST(DbusBus, ConnectFailsWithoutABus) {
  platform_test::NoBus no_bus;
  scoped_refptr<dbus::Bus> bus = platform_test::NewSystemBus();
  EXPECT_FALSE(bus->Connect());
  EXPECT_FALSE(bus->IsConnected());
}

}  // namespace
