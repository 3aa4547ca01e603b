// The udev discovery against umockdev's simulated sysfs and uevents. Runs with umockdev's preload
// library, in a private mount namespace whose /run/udev is writable (udev_test.sh): a device
// counts as initialised once /run/udev/data holds its record.
#include "common-helper/udev.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// TearDown deletes what a test leaves in this directory, so a record made for one test does not
// make a device of the same name look initialised in the next.
constexpr char kUdevData[] = "/run/udev/data";

// Holds one simulated testbed per test. Tests add devices with AddDevice or AddModemTty, then
// either search for them directly or announce them with SendUevent while WaitForDevice is
// listening. The record under kUdevData and the uevent are separate steps, so a test can make a
// device that only a scan accepts or one that only an event can deliver.
class UdevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* preload = getenv("LD_PRELOAD");
    // Without the preload library the calls would reach the machine's real sysfs, so the test
    // stops here before it creates anything.
    ASSERT_TRUE(preload && strstr(preload, "libumockdev-preload")) << "needs umockdev's preload";
    testbed_ = umockdev_testbed_new();
    std::filesystem::create_directories(kUdevData);
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, in which case no testbed was
    // created.
    if (testbed_) g_object_unref(testbed_);
    for (const auto& entry : std::filesystem::directory_iterator(kUdevData)) {
      std::filesystem::remove(entry.path());
    }
  }

  // Adds a device with its uevent properties; an initialised one also gets its udev record.
  std::string AddDevice(const std::string& subsystem, const std::string& name,
                        const std::map<std::string, std::string>& properties,
                        bool initialised = true) {
    // umockdev takes a flat list of key, value, key, value, closed by a null pointer. The entries
    // point into the strings of `properties`, which outlive the call, and the casts only satisfy
    // the C signature.
    std::vector<gchar*> list;
    for (const auto& [key, value] : properties) {
      list.push_back(const_cast<gchar*>(key.c_str()));
      list.push_back(const_cast<gchar*>(value.c_str()));
    }
    list.push_back(nullptr);
    gchar* no_attributes[] = {nullptr};
    gchar* path = umockdev_testbed_add_devicev(testbed_, subsystem.c_str(), name.c_str(), nullptr,
                                               no_attributes, list.data());
    std::string syspath = path ? path : "";
    // The returned path is allocated by GLib, so it is copied into a string first and then freed
    // here.
    g_free(path);
    // The record is named "+", subsystem, ":" and device name, for example "+usb:2-1", which is
    // the name libudev looks up for a device without a device number.
    if (initialised) std::ofstream(std::string(kUdevData) + "/+" + subsystem + ":" + name) << "I:1\n";
    return syspath;
  }

  // DEVNAME gives the port a device node, which FindModemTtys needs in order to report it.
  std::string AddModemTty(const std::string& name, const std::string& vendor,
                          const std::string& model, bool ignored = true) {
    std::map<std::string, std::string> properties = {
        {"DEVNAME", name}, {"ID_VENDOR_ID", vendor}, {"ID_MODEL_ID", model}};
    if (ignored) properties["ID_MM_PORT_IGNORE"] = "1";
    return AddDevice("tty", name, properties);
  }

  void SendUevent(const std::string& syspath) {
    umockdev_testbed_uevent(testbed_, syspath.c_str(), "add");
  }

  UMockdevTestbed* testbed_ = nullptr;
};

// The names are copied inside the visitor because each device is released as soon as its visit
// ends.
std::vector<std::string> Visited(const modem::UdevMatch& match) {
  std::vector<std::string> names;
  modem::ForEachMatchingDevice(
      match, [&names](udev_device* device) { names.emplace_back(udev_device_get_sysname(device)); });
  return names;
}

// Device 2-1 stores its ids in capitals and still matches lower-case ones. Device 2-2 has the
// right ids but no udev record, 2-3 has another model, and 2-4 has no vendor id, so it matches
// only when no vendor is asked for. That is why the search by model alone finds two devices, 2-1
// and 2-4.
TEST_F(UdevTest, OnlyInitialisedDevicesThatSatisfyEveryGivenFieldAreVisited) {
  AddDevice("usb", "2-1", {{"ID_VENDOR_ID", "2CB7"}, {"ID_MODEL_ID", "01A2"}, {"DEVTYPE", "usb_device"}});
  AddDevice("usb", "2-2", {{"ID_VENDOR_ID", "2cb7"}, {"ID_MODEL_ID", "01a2"}}, /*initialised=*/false);
  AddDevice("usb", "2-3", {{"ID_VENDOR_ID", "2cb7"}, {"ID_MODEL_ID", "d00d"}});
  AddDevice("usb", "2-4", {{"ID_MODEL_ID", "01a2"}});

  EXPECT_EQ(Visited(modem::UdevMatch("usb", "2cb7", "01a2")), std::vector<std::string>{"2-1"});
  EXPECT_TRUE(modem::IsDevicePresent(modem::UdevMatch("usb", "2cb7", "d00d")));
  EXPECT_FALSE(modem::IsDevicePresent(modem::UdevMatch("usb", "05c6", "9008")));
  EXPECT_FALSE(modem::IsDevicePresent(modem::UdevMatch("tty", "2cb7", "01a2")));
  // Asking for the DEVTYPE leaves out 2-4, which has the model but no such property.
  EXPECT_EQ(Visited(modem::UdevMatch("usb", std::nullopt, "01A2", "usb_device", std::nullopt,
                                     std::nullopt)),
            std::vector<std::string>{"2-1"});
  // A property without its value is not tested; a missing property fails the test.
  EXPECT_EQ(Visited(modem::UdevMatch("usb", std::nullopt, "01a2", std::nullopt, "DEVTYPE",
                                     std::nullopt)).size(),
            2u);
  EXPECT_TRUE(Visited(modem::UdevMatch("usb", std::nullopt, std::nullopt, std::nullopt,
                                       "ID_MM_PORT_IGNORE", "1")).empty());
}

// Each device but ttyUSB1 and wwan0at0 breaks one condition: ttyUSB2 and wwan0mbim0 lack the
// ignore mark, ttyUSB3 has another model, ttyUSB4 has no node and wwan0 is not a wwan_port. The
// wwan port is added first, yet must come after the tty port in the result.
TEST_F(UdevTest, ModemTtysAreIgnoredTtyPortsThenWwanPorts) {
  AddDevice("wwan", "wwan0at0",
            {{"DEVNAME", "wwan0at0"}, {"DEVTYPE", "wwan_port"}, {"ID_MM_PORT_IGNORE", "1"}});
  AddModemTty("ttyUSB1", "2cb7", "01a2");
  AddModemTty("ttyUSB2", "2cb7", "01a2", /*ignored=*/false);
  AddModemTty("ttyUSB3", "2cb7", "01a0");
  AddDevice("tty", "ttyUSB4", {{"ID_VENDOR_ID", "2cb7"}, {"ID_MODEL_ID", "01a2"},
                               {"ID_MM_PORT_IGNORE", "1"}});  // no device node
  AddDevice("wwan", "wwan0mbim0", {{"DEVNAME", "wwan0mbim0"}, {"DEVTYPE", "wwan_port"}});
  AddDevice("wwan", "wwan0", {{"DEVTYPE", "wwan_dev"}, {"ID_MM_PORT_IGNORE", "1"}});

  EXPECT_EQ(modem::FindModemTtys("2cb7", "01a2"),
            (std::vector<std::string>{"/dev/ttyUSB1", "/dev/wwan0at0"}));
  // No tty has this model, but the wwan port is still listed because its search does not look at
  // USB ids.
  EXPECT_EQ(modem::FindModemTtys("2cb7", "0007"), std::vector<std::string>{"/dev/wwan0at0"});
}

// The device is there before the wait starts, so the first scan must return it; the limit of 5
// seconds is far below the 30-second time-out.
TEST_F(UdevTest, WaitForDeviceReturnsAPresentDeviceAtOnce) {
  AddModemTty("ttyUSB0", "05c6", "9008");
  const auto start = std::chrono::steady_clock::now();
  modem::ScopedUdevDevice device =
      modem::WaitForDevice(modem::UdevMatch("tty", "05c6", "9008"), base::Seconds(30));
  ASSERT_TRUE(device);
  EXPECT_STREQ(udev_device_get_sysname(device.get()), "ttyUSB0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// Both devices are tty devices and so pass the monitor's subsystem filter; the ids alone must
// reject ttyACM0. Neither has a udev record, so the scan of present devices cannot return them and
// only the second event can end the wait.
TEST_F(UdevTest, WaitForDeviceEndsWithTheMatchingEventOnly) {
  std::thread events([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    SendUevent(AddDevice("tty", "ttyACM0", {{"ID_VENDOR_ID", "2cb7"}, {"ID_MODEL_ID", "01a2"}},
                         /*initialised=*/false));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    SendUevent(AddDevice("tty", "ttyUSB0", {{"ID_VENDOR_ID", "05C6"}, {"ID_MODEL_ID", "9008"}},
                         /*initialised=*/false));
  });
  modem::ScopedUdevDevice device =
      modem::WaitForDevice(modem::UdevMatch("tty", "05c6", "9008"), base::Seconds(10));
  // The join comes before the assertion, since a failed ASSERT_TRUE returns from the test and
  // destroying a thread that is still joinable terminates the program.
  events.join();
  ASSERT_TRUE(device);
  EXPECT_STREQ(udev_device_get_sysname(device.get()), "ttyUSB0");
}

// The device announced after 50 ms has the wanted ids but belongs to "usb", so it must neither end
// the wait nor cut it short of its 300 ms.
TEST_F(UdevTest, WaitForDeviceTimesOut) {
  std::thread events([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    SendUevent(AddDevice("usb", "3-1", {{"ID_VENDOR_ID", "05c6"}, {"ID_MODEL_ID", "9008"}}));
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(modem::WaitForDevice(modem::UdevMatch("tty", "05c6", "9008"), base::Milliseconds(300)));
  const auto waited = std::chrono::steady_clock::now() - start;
  events.join();
  EXPECT_GE(waited, std::chrono::milliseconds(300));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

}  // namespace
