// Finding the controller through sysfs, for both tools, over temporary sysfs trees.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "captured_streams.h"
#include "i2c_discovery.h"
#include "sim_clock.h"
#include "sim_i2c_bus.h"
#include "sysfs_tree.h"

namespace i2cdiscovery {
namespace {

using touch::testing::CapturedStreams;
using testing::SysfsTree;
using touch::testing::Event;
using touch::testing::SimClock;
using touch::testing::SimI2cBus;
using touch::testing::Transcript;

// A sysfs tree, the simulated bus and clock logging to one transcript, and a layer over them whose
// two streams print into one capture.
struct Rig {
  // Both of the layer's streams print into the same capture, so this holds normal and error lines
  // together in the order printed.
  std::string output() { return captured.out_text(); }

  // Members are built in this order, and the order matters: the bus and clock log to the
  // transcript, and the layer keeps references to the bus and clock and reads the tree's root and
  // the capture's stream in its constructor.
  SysfsTree tree;
  Transcript transcript;
  SimI2cBus bus{&transcript};
  SimClock clock{&transcript};
  CapturedStreams captured;
  Layer layer{bus, clock, tree.root(), captured.out(), captured.out()};
};

// One row per sysfs layout. The adapter is compared only when the expected result is nonzero, and
// a null output skips the check of the printed text.
struct DiscoveryCase {
  const char* name;
  void (*setup)(const SysfsTree&);
  bool default_node_opens;
  int result;
  const char* path;
  std::uint8_t addr;
  int adapter;
  int legacy;
  const char* output;  // everything printed, with the info option and verbose lines on
};

const DiscoveryCase kDiscoveryCases[] = {
    {"AcpiClientWithA3CAddress",
     [](const SysfsTree& t) {
       // The client sits on adapter 1 of four. The expected text counts 4 adapters but has no scan
       // line for 2 and 3, so the scan must stop at the first client.
       for (int n = 0; n < 4; ++n) t.adapter(n);
       t.client(1, "i2c-KSLE2602:00");
     },
     true, 1, "/dev/i2c-1", 0x3C, 1, 0,
     "Scan I2C device in adapter path...\ni2c_cnt 4 \nscan /sys/bus/i2c/devices/i2c-0\n"
     "scan /sys/bus/i2c/devices/i2c-1\ncurrent reg_gen_hid:KSLE2602:00 \ni2c_address 3c\n"},
    {"UnknownAcpiIdGivesTheDefaultAddress",
     [](const SysfsTree& t) {
       // An id missing from the address table still selects its adapter; only the address falls
       // back to 0x2C.
       t.adapter(0);
       t.client(0, "i2c-KSLE9999:00");
     },
     true, 1, "/dev/i2c-0", 0x2C, 0, 0,
     "Scan I2C device in adapter path...\ni2c_cnt 1 \nscan /sys/bus/i2c/devices/i2c-0\n"
     "current reg_gen_hid:KSLE9999:00 \ni2c_address 2c\n"},
    {"AdapterScanComesBeforeTheDrivers",
     [](const SysfsTree& t) {
       // Adapter 2 leads to the same node as the preset, so the path alone would not prove the
       // match. The expected adapter 2, where the preset leaves -1, does.
       for (int n = 0; n < 3; ++n) t.adapter(n);
       t.client(2, "i2c-KSLE2001:00");
       t.driver("i2c_hid_of", "4-002c");
     },
     true, 1, "/dev/i2c-2", 0x2C, 2, 0, nullptr},
    {"OfDriverBeforeHidDriverAndOnlyAddress2C",
     [](const SysfsTree& t) {
       // No adapter exists, and the expected count is then 16. In the first driver directory
       // 3-0010 is passed over because its address is not 002c, and 6-002c gives adapter 6. The
       // headings end there, so 4-002c under i2c_hid is not reached.
       t.driver("i2c_hid_of", "3-0010");
       t.driver("i2c_hid_of", "6-002c");
       t.driver("i2c_hid", "4-002c");
     },
     true, 1, "/dev/i2c-6", 0x2C, 6, 0,
     "Scan I2C device in adapter path...\ni2c_cnt 16 \nScan I2C device in hid of path...\n"},
    {"HidDriver",
     [](const SysfsTree& t) { t.driver("i2c_hid", "9-002c"); },
     true, 1, "/dev/i2c-9", 0x2C, 9, 0, nullptr},
    {"VendorDriverOnAdapter5SetsTheLegacyFlag",
     [](const SysfsTree& t) {
       // Adapter 0 has no client and i2c_hid has no bound device, so the search goes through each
       // earlier stage before 5-002c in the last directory matches. This is the one row that
       // expects the legacy flag.
       t.adapter(0);
       t.driver("i2c_hid");
       t.driver("kqt53xx_i2c", "5-002c");
     },
     true, 1, "/dev/i2c-5", 0x2C, 5, 1,
     "Scan I2C device in adapter path...\ni2c_cnt 1 \nscan /sys/bus/i2c/devices/i2c-0\n"
     "Scan I2C device in hid of path...\nScan I2C device in hid path...\n"
     "Scan I2C device in driver path...\n"},
    {"OnlyAsManyAdaptersAsTheClassCounts",
     [](const SysfsTree& t) {
       // Only adapters 0 and 1 are in the adapter class. Adapter 3 is built by hand without a
       // class link, so the count is 2 and the scan ends before its client; the preset node is
       // used and the adapter stays -1.
       t.adapter(0);
       t.adapter(1);
       t.dir("/sys/devices/pci0000:00/i2c-3");
       t.link("/sys/bus/i2c/devices/i2c-3", "/sys/devices/pci0000:00/i2c-3");
       t.client(3, "i2c-KSLE2001:00");
     },
     true, 1, "/dev/i2c-2", 0x2C, -1, 0, nullptr},
    {"NothingFoundUsesTheDefaultNode", [](const SysfsTree&) {}, true, 1, "/dev/i2c-2", 0x2C, -1, 0,
     "Scan I2C device in adapter path...\ni2c_cnt 16 \nScan I2C device in hid of path...\n"
     "Scan I2C device in hid path...\nScan I2C device in driver path...\n"
     "Use the default i2c-dev: /dev/i2c-2\n"},
    {"DefaultNodeThatDoesNotOpen", [](const SysfsTree&) {}, false, 0, "/dev/i2c-2", 0x2C, -1, 0,
     "Scan I2C device in adapter path...\ni2c_cnt 16 \nScan I2C device in hid of path...\n"
     "Scan I2C device in hid path...\nScan I2C device in driver path...\n"
     "Use the default i2c-dev: /dev/i2c-2\nOpen device failed!\n"},
};

class DiscoveryTest : public ::testing::TestWithParam<DiscoveryCase>, protected Rig {};

// Runs one row with both print switches on, so that the expected text can show how far the search
// went.
TEST_P(DiscoveryTest, ChoosesTheNodeAndAddress) {
  const DiscoveryCase& c = GetParam();
  c.setup(tree);
  // Only the preset node is ever held back. In the failing row the other fifteen nodes would open,
  // so a result of 0 shows that the search does not move on to another node.
  for (int n = 0; n < 16; ++n) {
    if (n != 2 || c.default_node_opens) bus.add_node("/dev/i2c-" + std::to_string(n));
  }
  layer.verbose = true;
  layer.headings = true;
  KslTransport t(layer);

  // The path, address, legacy flag and phase are checked for the failing row too: a preset node
  // that does not open is still left in chosen_path, and phase still becomes 1.
  ASSERT_EQ(ksl_i2c_choose_device(t), c.result);
  EXPECT_EQ(t.chosen_path, c.path);
  EXPECT_EQ(t.i2c_addr, c.addr);
  EXPECT_EQ(t.legacy_driver, c.legacy);
  EXPECT_EQ(t.phase, 1);
  if (c.result) {
    EXPECT_EQ(t.adapter, c.adapter);
    // The chosen node was opened once as a test and closed again.
    ASSERT_EQ(transcript.size(), 2u);
    EXPECT_EQ(transcript[0].path, c.path);
    EXPECT_EQ(transcript[1].kind, Event::Kind::kClose);
    // Choosing a node does not fill device_path; the copy is a separate call that hands the path
    // to the caller's string.
    std::string copied;
    ASSERT_EQ(ksl_i2c_copy_path(&t, &copied), 1);
    EXPECT_EQ(copied, c.path);
  }
  if (c.output) {
    EXPECT_EQ(output(), c.output);
  }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Ksl, DiscoveryTest, ::testing::ValuesIn(kDiscoveryCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Discovery : public ::testing::Test, protected Rig {};

// Both switches keep their default of off. The line about the preset node is printed all the same,
// so it depends on neither of them.
TEST_F(Discovery, HeadingsAndVerboseLinesFollowTheirSwitches) {
  bus.add_node("/dev/i2c-2");
  KslTransport t(layer);
  ASSERT_EQ(ksl_i2c_choose_device(t), 1);
  EXPECT_EQ(output(), "Use the default i2c-dev: /dev/i2c-2\n");
}

// The first 8 characters decide. KSLE2602:00 matches with its suffix ignored, while KSLE260 has
// only 7 characters, matches nothing and gives 0x2C.
TEST_F(Discovery, AcpiTable) {
  EXPECT_EQ(ksl_acpi_address("KSLE2602:00"), 0x3C);
  EXPECT_EQ(ksl_acpi_address("KSLE2601"), 0x3C);
  EXPECT_EQ(ksl_acpi_address("KSLE1F04:01"), 0x2C);
  EXPECT_EQ(ksl_acpi_address("KSLE260"), 0x2C);
  EXPECT_EQ(ksl_acpi_address("KSLE9999:00"), 0x2C);
}

// No node is added to the bus, and the empty transcript shows that this branch opens nothing. The
// address comes from the client found below adapter 3.
TEST_F(Discovery, GivenDeviceTakesItsAdaptersClientAddressWithoutOpening) {
  tree.adapter(3);
  tree.client(3, "i2c-KSLE2601:00");
  layer.verbose = true;
  layer.headings = true;
  KslTransport t(layer);

  ASSERT_EQ(ksl_i2c_choose_given_device(t, "/dev/i2c-3"), 1);
  EXPECT_EQ(t.chosen_path, "/dev/i2c-3");
  EXPECT_EQ(t.i2c_addr, 0x3C);
  EXPECT_EQ(t.legacy_driver, 0);
  EXPECT_TRUE(transcript.empty());
  EXPECT_EQ(output(),
            "/dev/i2c-3\n/sys/bus/i2c/devices/i2c-3\ncurrent reg_gen_hid:KSLE2601:00\ni2c_address 3c\n");

  // An adapter without a client, or without a directory, keeps 0x2C.
  KslTransport other(layer);
  // Starts from the other address, so that the 0x2C expected below proves the call sets the
  // default itself and does not just leave the field alone.
  other.i2c_addr = 0x3C;
  ASSERT_EQ(ksl_i2c_choose_given_device(other, "/dev/i2c-9"), 1);
  EXPECT_EQ(other.i2c_addr, 0x2C);
  EXPECT_EQ(other.chosen_path, "/dev/i2c-9");
}

// A null given path asks for the scan, and a null output skips the text check. There is no result
// column because the call returns 0 in each case.
struct OrvCase {
  const char* name;
  void (*setup)(const SysfsTree&);
  const char* given;
  const char* path;
  const char* output;
};

const OrvCase kOrvCases[] = {
    {"NoClientUsesI2c13", [](const SysfsTree& t) { t.adapter(0); }, nullptr, "/dev/i2c-13",
     "Scan I2C device in adapter path...\nscan /sys/bus/i2c/devices/i2c-0\n"
     "Use the default i2c-dev: /dev/i2c-13\n"},
    {"ClientOnAdapter9",
     [](const SysfsTree& t) {
       // Adapter 4 has a client, but its name does not begin with i2c-ORV, so the scan must go on
       // to adapter 9. Adapters without a directory, such as 0 to 3, print no scan line.
       t.adapter(4);
       t.client(4, "i2c-KSLE2001:00");
       t.adapter(9);
       t.client(9, "i2c-ORV0001:00");
     },
     nullptr, "/dev/i2c-9",
     "Scan I2C device in adapter path...\nscan /sys/bus/i2c/devices/i2c-4\n"
     "scan /sys/bus/i2c/devices/i2c-9\nfind device on /dev/i2c-9\n"},
    {"ClientOnAdapter0",
     [](const SysfsTree& t) {
       // Adapter 0 is a valid match and must not be taken for "nothing found", which would give
       // /dev/i2c-13.
       t.adapter(0);
       t.client(0, "i2c-ORV0001:00");
     },
     nullptr, "/dev/i2c-0", nullptr},
    {"AdaptersAbove15AreNotScanned",
     [](const SysfsTree& t) {
       // Adapter 16 is the first one past the scanned range of 0 to 15, so its matching client is
       // not seen and the preset node is used.
       t.adapter(16);
       t.client(16, "i2c-ORV0001:00");
     },
     nullptr, "/dev/i2c-13", nullptr},
    {"GivenPath", [](const SysfsTree&) {}, "/dev/i2c-4", "/dev/i2c-4", "show i2c dev path /dev/i2c-4\n"},
};

class OrvDiscoveryTest : public ::testing::TestWithParam<OrvCase>, protected Rig {};

// No nodes are added to the bus, so neither the result of 0 nor the chosen path may depend on a
// node that opens.
TEST_P(OrvDiscoveryTest, ChoosesTheNode) {
  const OrvCase& c = GetParam();
  c.setup(tree);
  layer.verbose = true;
  OrvTransport t(layer);
  EXPECT_EQ(orv_i2c_choose_device(t, c.given), 0);
  EXPECT_EQ(t.device_path, c.path);
  if (c.output) {
    EXPECT_EQ(output(), c.output);
  }
}

INSTANTIATE_TEST_SUITE_P(Orv, OrvDiscoveryTest, ::testing::ValuesIn(kOrvCases),
                         [](const auto& info) { return std::string(info.param.name); });

class OrvDiscovery : public Discovery {};

// The path is 5 + 70 = 75 characters long and is cut to 63 without an error. The second call takes
// the scan with verbose off and stays silent, unlike panelsmith's choice, which prints its preset
// node regardless.
TEST_F(OrvDiscovery, LinesAreDebugLinesAndTheGivenPathIsCut) {
  OrvTransport t(layer);
  const std::string long_path = "/dev/" + std::string(70, 'x');
  EXPECT_EQ(orv_i2c_choose_device(t, long_path.c_str()), 0);
  EXPECT_EQ(t.device_path, long_path.substr(0, 63));
  EXPECT_EQ(orv_i2c_choose_device(t, nullptr), 0);
  EXPECT_EQ(output(), "");
}

class DeviceLookup : public ::testing::Test, protected Rig {};

// The extra entry has the same first 14 characters as the controller's device, so both match
// 0018:2B4A:5A01. The expected name therefore holds only while the entry ending in .0003 is
// reached first. A differing product or bus number gives 0 and prints nothing.
TEST_F(DeviceLookup, HidDeviceByBusVendorAndProduct) {
  tree.controller();
  tree.dir("/sys/bus/hid/devices/0018:2B4A:5A010.0001");  // only the first 14 characters count
  std::string name;
  ASSERT_EQ(ksl_find_hid_device(layer, 0x18, 0x2B4A, 0x5A01, &name), 1);
  EXPECT_EQ(name, "0018:2B4A:5A01.0003");
  EXPECT_EQ(ksl_find_hid_device(layer, 0x18, 0x2B4A, 0x5A02, &name), 0);
  EXPECT_EQ(ksl_find_hid_device(layer, 0x03, 0x2B4A, 0x5A01, &name), 0);
  EXPECT_EQ(output(), "");

  // This tree has no HID devices directory at all. That also returns 0 but prints a line, which
  // sets it apart from a device that is simply not listed.
  SysfsTree empty;
  Layer bare(bus, clock, empty.root(), captured.out(), captured.out());
  EXPECT_EQ(ksl_find_hid_device(bare, 0x18, 0x2B4A, 0x5A01, &name), 0);
  EXPECT_EQ(output(), "open dev dir failed !\n");
}

// The driver's name is appended to what the string already holds, so the caller must pass the
// drivers directory with its final slash.
TEST_F(DeviceLookup, I2cDeviceAndItsDriverFromTheUeventFile) {
  tree.controller();
  std::string device;
  std::string driver = "/sys/bus/i2c/drivers/";
  ASSERT_EQ(ksl_find_i2c_device_name(layer, "0018:2B4A:5A01.0003", &device, &driver), 1);
  EXPECT_EQ(device, "i2c-KSLE2001:00");
  EXPECT_EQ(driver, "/sys/bus/i2c/drivers/i2c_hid_acpi/");

  // When the lookup fails the string must stay as it was, with no partial driver name added.
  std::string untouched = "/sys/bus/i2c/drivers/";
  EXPECT_EQ(ksl_find_i2c_device_name(layer, "0018:2B4A:5A01.0009", &device, &untouched), 0);
  EXPECT_EQ(untouched, "/sys/bus/i2c/drivers/");
  EXPECT_EQ(output(), "");
}

// The tree writes no uevent file for an empty string, so the second round tests a missing file and
// the first a file without a DRIVER line. Only the missing file prints a message.
TEST_F(DeviceLookup, UeventWithoutADriverLineOrMissing) {
  for (const char* uevent : {"MODALIAS\n", ""}) {
    // Each round needs its own tree and capture; otherwise the uevent file and output of one would
    // carry over into the next.
    Rig rig;
    rig.tree.controller(uevent);
    std::string device;
    std::string driver = "/sys/bus/i2c/drivers/";
    EXPECT_EQ(ksl_find_i2c_device_name(rig.layer, "0018:2B4A:5A01.0003", &device, &driver), 0);
    EXPECT_EQ(driver, "/sys/bus/i2c/drivers/");
    if (*uevent == '\0') {
      // The printed path contains ../../../ because the tree writes its links relative, as sysfs
      // does, and the link's target is joined to the devices directory as it stands.
      EXPECT_EQ(rig.output(),
                "can not open driver path: /sys/bus/i2c/devices/../../../devices/pci0000:00/i2c-7/"
                "i2c-KSLE2001:00/uevent\n");
    }
  }
}

// Rebinding: the attribute writes and the waits in the transcript.
class RebindTest : public ::testing::Test, protected Rig {
 protected:
  // Turns the transcript into comparable lines with the temporary root cut off the paths. Other
  // events become "other" rather than being dropped, so an unexpected node open or transfer makes
  // the comparison fail.
  std::vector<std::string> script() const {
    std::vector<std::string> lines;
    for (const Event& e : transcript) {
      if (e.kind == Event::Kind::kAttrWrite) {
        lines.push_back(e.path.substr(tree.root().size()) + "=" + std::string(e.bytes.begin(), e.bytes.end()));
      } else if (e.kind == Event::Kind::kSleep) {
        lines.push_back("sleep " + std::to_string(e.ms));
      } else {
        lines.push_back("other");
      }
    }
    return lines;
  }
};

// The uevent file names i2c_hid_acpi, so the i2c_hid directory must be left alone. Both writes
// carry the I2C device's name, not the HID device's, and each is followed by a 300 ms wait.
TEST_F(RebindTest, KslUnbindsWaitsAndBindsTheDriverOfTheUeventFile) {
  tree.controller();
  tree.driver("i2c_hid");  // present, but not the controller's driver
  KslTransport t(layer);
  t.vendor_id = 0x2B4A;
  t.product_id = 0x5A01;
  ASSERT_EQ(ksl_rebind_driver(t), 1);
  EXPECT_EQ(script(), (std::vector<std::string>{
                          "/sys/bus/i2c/drivers/i2c_hid_acpi/unbind=i2c-KSLE2001:00",
                          "sleep 300",
                          "/sys/bus/i2c/drivers/i2c_hid_acpi/bind=i2c-KSLE2001:00",
                          "sleep 300",
                      }));
  // The simulated bus also writes to the real file, so the tree can confirm the bytes: the name
  // alone, without a line end.
  EXPECT_EQ(tree.read("/sys/bus/i2c/drivers/i2c_hid_acpi/bind"), "i2c-KSLE2001:00");
  EXPECT_EQ(output(), "Start to rebind driver !\nRebind driver is done !\n");
}

// The lookup fails on the product id before anything is written, so the controller stays bound to
// its driver.
TEST_F(RebindTest, KslWithoutTheHidDeviceUnbindsNothing) {
  tree.controller();
  KslTransport t(layer);
  t.vendor_id = 0x2B4A;
  t.product_id = 0x5A02;
  EXPECT_EQ(ksl_rebind_driver(t), 0);
  EXPECT_TRUE(transcript.empty());
  EXPECT_EQ(output(), "Start to rebind driver !\nNot found hid device: 0x18:0x2b4a:0x5a02\n");
}

// The uevent file names a driver that has no directory, so opening its unbind attribute fails and
// neither a wait nor a bind follows. The first message has no line end, which is why the two run
// together in the expected text.
TEST_F(RebindTest, KslFailingUnbindStopsBeforeTheBind) {
  tree.controller("DRIVER=i2c_hid_gone\n");
  KslTransport t(layer);
  t.vendor_id = 0x2B4A;
  t.product_id = 0x5A01;
  EXPECT_EQ(ksl_rebind_driver(t), 0);
  EXPECT_TRUE(transcript.empty());
  EXPECT_EQ(output(),
            "Start to rebind driver !\nwrite_devname_to_sys_attr: open file error !"
            "failed to unbind HID device /sys/bus/i2c/drivers/i2c_hid_gone/unbind i2c-KSLE2001:00\n");
}

// The write takes 14 of the 15 characters, dropping the last 0. A partial name counts as failure:
// the rest is not sent in a second write, and there is no wait or bind.
TEST_F(RebindTest, KslShortUnbindWriteStopsBeforeTheBind) {
  tree.controller();
  bus.short_writes = 1;
  KslTransport t(layer);
  t.vendor_id = 0x2B4A;
  t.product_id = 0x5A01;
  EXPECT_EQ(ksl_rebind_driver(t), 0);
  EXPECT_EQ(script(), (std::vector<std::string>{"/sys/bus/i2c/drivers/i2c_hid_acpi/unbind=i2c-KSLE2001:0"}));
  EXPECT_EQ(output(),
            "Start to rebind driver !\n"
            "failed to unbind HID device /sys/bus/i2c/drivers/i2c_hid_acpi/unbind i2c-KSLE2001:00\n");
}

// One failing write is set up each time. After EINTR the write is tried again and succeeds; after
// ENODEV the call returns 0 at once, although a second write would have worked.
TEST_F(RebindTest, AttributeWriteIsRepeatedOnlyWhenInterrupted) {
  tree.controller();
  tree.file("/sys/bus/i2c/drivers/i2c_hid_acpi/unbind");
  bus.failing_writes = 1;
  bus.write_errno = EINTR;
  EXPECT_EQ(write_devname_to_sys_attr(layer, "/sys/bus/i2c/drivers/i2c_hid_acpi/unbind", "i2c-KSLE2001:00"), 1);
  EXPECT_EQ(tree.read("/sys/bus/i2c/drivers/i2c_hid_acpi/unbind"), "i2c-KSLE2001:00");

  // Creating the file again empties it, so the last read shows only what the second call wrote.
  tree.file("/sys/bus/i2c/drivers/i2c_hid_acpi/unbind");
  bus.failing_writes = 1;
  bus.write_errno = ENODEV;
  EXPECT_EQ(write_devname_to_sys_attr(layer, "/sys/bus/i2c/drivers/i2c_hid_acpi/unbind", "i2c-KSLE2001:00"), 0);
  EXPECT_EQ(tree.read("/sys/bus/i2c/drivers/i2c_hid_acpi/unbind"), "");
  EXPECT_EQ(output(), "");
}

// The HID device is listed but lies below no I2C device. The first lookup therefore succeeds and
// the second fails, still before any write.
TEST_F(RebindTest, KslHidDeviceOfNoI2cDevice) {
  tree.controller();
  tree.hid_device("/sys/devices/orphan", "0018:2B4A:5A02.0001");
  KslTransport t(layer);
  t.vendor_id = 0x2B4A;
  t.product_id = 0x5A02;
  EXPECT_EQ(ksl_rebind_driver(t), 0);
  EXPECT_TRUE(transcript.empty());
  EXPECT_EQ(output(), "Start to rebind driver !\nfind device name failed 0018:2B4A:5A02.0001\n");
}

// Two I2C-HID driver directories exist, and i2c_hid_acpi is taken ahead of i2c_hid_of. Success is
// 0 here, where panelsmith's rebind returns 1.
TEST_F(RebindTest, OrvUsesTheFirstI2cHidDriverDirectory) {
  tree.controller();
  tree.driver("i2c_hid_of");
  ASSERT_EQ(orv_rebind_driver(layer, 0x2B4A, 0x5A01), 0);
  EXPECT_EQ(script(), (std::vector<std::string>{
                          "/sys/bus/i2c/drivers/i2c_hid_acpi/unbind=i2c-KSLE2001:00",
                          "sleep 300",
                          "/sys/bus/i2c/drivers/i2c_hid_acpi/bind=i2c-KSLE2001:00",
                          "sleep 300",
                      }));
}

// The client and its HID device are both present, so the missing driver directories are the only
// cause of failure; they have a result of their own, apart from the general 1.
TEST_F(RebindTest, OrvWithoutDriverDirectories) {
  tree.adapter(7);
  const std::string client = tree.client(7, "i2c-ORV0001:00");
  tree.hid_device(client, "0018:2B4A:5A01.0003");
  EXPECT_EQ(orv_rebind_driver(layer, 0x2B4A, 0x5A01), kOrvNoDriverDir);
  EXPECT_TRUE(transcript.empty());
  EXPECT_EQ(output(), "Start to rebind driver !\nNo desire path exist!\n");
}

// The driver directory must exist, or both calls would return kOrvNoDriverDir. The first call
// fails because there is no HID devices directory. The added orphan gets the second call past that
// step, and it then fails because this tree has no I2C devices directory.
TEST_F(RebindTest, OrvFailures) {
  tree.driver("i2c_hid");
  EXPECT_EQ(orv_rebind_driver(layer, 0x2B4A, 0x5A01), 1);
  tree.hid_device("/sys/devices/orphan", "0018:2B4A:5A01.0003");
  EXPECT_EQ(orv_rebind_driver(layer, 0x2B4A, 0x5A01), 1);
  EXPECT_TRUE(transcript.empty());
  // The capture is not cleared between the calls, so this one comparison covers the messages of
  // both, in order.
  EXPECT_EQ(output(),
            "Start to rebind driver !\nopen dev dir failed !\nNot found hid device: 0x18:0x2b4a:0x5a01\n"
            "Start to rebind driver !\ncan open device path: /sys/bus/i2c/devices/\n"
            "find device name failed 0018:2B4A:5A01.0003\n");
}

}  // namespace
}  // namespace i2cdiscovery
