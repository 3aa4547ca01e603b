// The program's command line, dispatch, rebind and reports, run in-process on the simulated bus.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "captured_streams.h"
#include "container_builder.h"
#include "panelsmith.h"
#include "sim_clock.h"
#include "sim_gen_a.h"
#include "sim_gen_b.h"
#include "sim_gen_c.h"
#include "sim_i2c_bus.h"
#include "sysfs_tree.h"
#include "test_support/temp_dir.h"

namespace panelsmith {
namespace {

using namespace panelsmith::testing;
using i2cdiscovery::testing::SysfsTree;
using touch::testing::Event;

// Compared byte for byte with the program's output, spelling included. Its first line equals the
// banner that other runs print on its own.
const char kUsage[] =
    "Kessle Update Utility V0.9.14\n"
    "\nUsage: panelsmith [OPTIONS] [FW_FILE|SUB-ARGU]\n"
    "\t-h, --help\tPrint this message\n"
    "\t-d, --device\ti2c device file associated with the device.\n"
    "\t-u, --update\tUpdate firmware with verification\n"
    "\t-f, --no_force\tNot to force updating firmware\n"
    "\t-b, --no_bind\tNot to rebind driver after firmware updated\n"
    "\t-r, --no_rpara\tNo need to update the recovery parameter\n"
    "\t-s, --info\tPrint the info associated with the devcie.\n"
    "\t-w, --kzf-info\tPrint the info associated with kzf image file.\n"
    "\t-v, --fw-ver\tRead the fw version from the device.\n"
    "\t-c, --cfg-cksum\tRead the cfg chksum from the device\n"
    "\t-i, --hw-id\tRead the hardware id from the device\n"
    "\t-x, --ext-info\tShow more information\n"
    "\t-k, --block\tUpdate fw by block\n";

// A simulated machine for whole program runs. Runs within one test share the bus, the clock, the
// transcript and the capture, so output and events add up; a test that looks at a later run alone
// notes the output's size first and searches from there.
class CliTest : public ::testing::Test {
 protected:
  CliTest() {
    bus.add_node("/dev/i2c-7");
    tree.controller("DRIVER=i2c_hid_acpi\n");
  }

  // Runs the program once and returns its status. A device goes on the bus at 0x2C with its delays
  // on the test's clock, since without one a SimHidDevice ends everything at once; with no device
  // given, the bus stays as it is.
  int run(std::vector<std::string> args, touch::testing::SimI2cDevice* device = nullptr, bool root = true) {
    if (device) {
      if (auto* hid = dynamic_cast<SimHidDevice*>(device)) hid->clock = &clock;
      bus.attach(0x2C, device);
    }
    // Done before the pointers below are taken: inserting shifts the strings and may reallocate
    // the vector, which would invalidate earlier pointers.
    args.insert(args.begin(), "panelsmith");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    RunEnv env{bus, clock, tree.root(), root, captured.out(), captured.out()};
    return panelsmith::run(static_cast<int>(args.size()), argv.data(), env);
  }

  // The sysfs writes of all runs so far, in order. The temporary root is cut off so that the paths
  // compare with fixed strings such as kRebind.
  std::vector<std::string> attribute_writes() const {
    std::vector<std::string> writes;
    for (const Event& e : transcript) {
      if (e.kind == Event::Kind::kAttrWrite) writes.push_back(e.path.substr(tree.root().size()));
    }
    return writes;
  }

  std::string firmware_file(const Bytes& bytes) {
    write_file(dir.file("fw.bin"), bytes);
    return dir.file("fw.bin");
  }

  SysfsTree tree;
  test_support::TempDir dir{"panelsmith_cli"};
  touch::testing::Transcript transcript;
  touch::testing::SimI2cBus bus{&transcript};
  touch::testing::SimClock clock{&transcript};
  touch::testing::CapturedStreams captured;
};

const std::vector<std::string> kRebind = {"/sys/bus/i2c/drivers/i2c_hid_acpi/unbind",
                                          "/sys/bus/i2c/drivers/i2c_hid_acpi/bind"};

// An update that differs from the simulated controller in both ids: firmware 0x3124 against its
// 0x3123, configuration 0x2222 against its 0x1111. The 5000 firmware bytes at 0x2000 end at 0x3387
// and so reach into a second 4 KiB sector.
Bytes gen_a_container(std::uint32_t cfg_version = 0x2222) {
  return kszf({{"FRWR", descriptor(0x2000, pattern(5000), 0x3124)},
               {"CNFG", descriptor(0x6000, pattern(300), cfg_version, kAttrConfigIdValid)}});
}

TEST_F(CliTest, CommandLinesThatRunNothing) {
  struct Case {
    std::vector<std::string> args;
    bool root;
    std::string output;
  };
  const std::string banner = "Kessle Update Utility V0.9.14\n";
  // No arguments at all print nothing, not even the banner, while options without an action print
  // the banner alone. The root check comes after the banner. A stray argument is echoed behind the
  // options wherever it stood, so "stray -b" shows as "-b stray", and the usage follows.
  const Case cases[] = {
      {{}, true, ""},
      {{"-h"}, true, kUsage},
      {{"-f", "-b", "-r", "-k", "-x"}, true, banner},
      {{"-f"}, false, banner + "Must be a root to run this program!\n"},
      {{"-s", "stray"}, true, "panelsmith -s stray \n" + std::string(kUsage)},
      {{"stray", "-b"}, true, "panelsmith -b stray \n" + std::string(kUsage)},
      {{"-d", std::string(60, 'x'), "-s"}, true, "Device path is too long: /dev/" + std::string(60, 'x') + "\n"},
  };
  for (const Case& c : cases) {
    const std::size_t before = captured.out_text().size();
    EXPECT_EQ(run(c.args, nullptr, c.root), 0);
    EXPECT_EQ(captured.out_text().substr(before), c.output) << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_TRUE(transcript.empty());
}

// The values come out as hardware id, firmware version and configuration checksum, joined by
// underscores and without the banner, although the options are given as -v -i -c.
TEST_F(CliTest, ShortValuesOnGenerationC) {
  SimGenC sim;
  EXPECT_EQ(run({"-d", "i2c-7", "-v", "-i", "-c"}, &sim), 1);
  EXPECT_EQ(captured.out_text(), "01017402_1237_0000beef\n");
}

TEST_F(CliTest, ShortValuesOnGenerationsAAndB) {
  SimGenA a;
  EXPECT_EQ(run({"-d", "/dev/i2c-7", "-v"}, &a), 1);
  SimGenB b;
  EXPECT_EQ(run({"-d", "/dev/i2c-7", "-c", "-v"}, &b), 1);
  EXPECT_EQ(captured.out_text(), "3123\n1235_0000beef\n");
  // Blanks before the node's name are skipped.
  EXPECT_EQ(run({"-d", " \ti2c-7", "-i"}, &a), 1);
  EXPECT_EQ(captured.out_text(), "3123\n1235_0000beef\n01017402\n");
}

// A controller found through the vendor's own driver: the adapter class counts one adapter, so the
// adapter scan looks at i2c-0 alone, and the driver scans find 7-002c under kqt53xx_i2c.
TEST_F(CliTest, ControllerOnTheVendorsDriver) {
  // The name 7-002c means bus 7, address 0x2c in hexadecimal, which is where run() puts the
  // controller. No -d is given, so the scan alone has to lead there.
  tree.driver("kqt53xx_i2c", "7-002c");
  SimGenA sim;
  EXPECT_EQ(run({"-i", "-v", "-c"}, &sim), 1);
  // Vendor and product id, and the two configuration ids of the parameter block.
  EXPECT_EQ(captured.out_text(), "2b4a5a01_3123_11114746\n");

  const std::size_t before = captured.out_text().size();
  EXPECT_EQ(run({"-u", firmware_file(gen_a_container())}, &sim), 0);
  EXPECT_NE(captured.out_text().find("Not support legacy FW update !\nIt takes ", before), std::string::npos)
      << captured.out_text();
  EXPECT_TRUE(sim.erases.empty());
  EXPECT_TRUE(attribute_writes().empty());
}

// The whole output is compared, so the listing has to stop at the mode line: no ids or parameters
// follow, and the status is 0 although the controller was recognized.
TEST_F(CliTest, IspDeviceReportsNothing) {
  SimGenC sim;
  sim.set_fourcc("ISP ");
  EXPECT_EQ(run({"-d", "i2c-7", "-s"}, &sim), 0);
  EXPECT_EQ(captured.out_text(), "Kessle Update Utility V0.9.14\nIt is KQT5350 !\nKQT5350_VerA\nIt is ISP mode!\n");
}

TEST_F(CliTest, ListingOfGenerationB) {
  SimGenB sim;
  EXPECT_EQ(run({"-d", "i2c-7", "-s", "-x"}, &sim), 1);
  const std::string text = captured.out_text();
  EXPECT_NE(text.find("Vendor_ID: 0x2b4a\nProduct_ID: 0x5a01\nFirmware_ID: 0x40004123\nHardware_ID: 0x1027401\n"
                      "Serial_No: 0xbeef\nPlatform_ID: 0x0\nXmlId1: 0   XmlId2: 0\nParam: phy_x 128, phy_y 64\n"
                      "\nMax_points 0xA\nBytes_per_point 0x8\nPlatform_id PLAT5332\nProgramFourcc KQTF\n"
                      "ProtocolRevision 0x3\nFirmwareRevisionExt 0x5\nPartNumberExt \n"),
            std::string::npos)
      << text;
}

TEST_F(CliTest, ListingOfGenerationC) {
  SimGenC sim;
  sim.f2[15] = 0x02;
  sim.f2[16] = 0x03;
  EXPECT_EQ(run({"-d", "i2c-7", "-s", "-x"}, &sim), 1);
  EXPECT_NE(captured.out_text().find(
                "Param: phy_x 128, phy_y 64\n\nMaxTouches 0xA\nFirmwareRevisionExt 0x7\nPartition 0x2\n"
                "PartitionFormatRevision 0x3\nPartNumber KQT5350-PN-00001\nRomSignature AB85C0E82B20E811\n"
                "ProgramFourcc KQTF\n"),
            std::string::npos)
      << captured.out_text();

  // The part number KQT5350-PN-00001 fills exactly the 16 bytes f2[17] to f2[32]. With all of them
  // 0xFF the listing has to say so in words instead of printing them.
  std::fill_n(sim.f2.begin() + 17, 16, 0xFF);
  const std::size_t before = captured.out_text().size();
  EXPECT_EQ(run({"-d", "i2c-7", "-s", "-x"}, &sim), 1);
  EXPECT_NE(captured.out_text().find("PartNumber all 0xFF \nRomSignature ", before), std::string::npos)
      << captured.out_text();
}

TEST_F(CliTest, ListingOfGenerationA) {
  SimGenA sim;
  // Low byte first, from byte 16 of the block: 34 12 shows as config_size 0x1234, and 44 33 22 11
  // as customer_config_id 0x11223344.
  const std::uint8_t fields[] = {0x34, 0x12, 0x78, 0x56, 0xBC, 0x9A, 0x0A, 0x00, 0x44, 0x33, 0x22, 0x11};
  std::copy(std::begin(fields), std::end(fields), sim.info.begin() + 16);
  EXPECT_EQ(run({"-d", "i2c-7", "-s", "-x"}, &sim), 1);
  const std::string text = captured.out_text();
  EXPECT_NE(text.find("Platform_ID: 0x42(TC)\nXmlId1: 1111   XmlId2: 4746\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nprotocol_version 0x1000006\nfirmware_id 0x3a5b3c4d\nconfig_size 0x1234\n"
                      "parameter_map_sum 0x5678\nfirmware_revision 0x9abc\nmax_points 0xa\nbytes_per_point 0xa\n"
                      "customer_config_id 0x11223344\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("boot_partition: Primary\n\nfastboot_addr: 0x100\nlibrary_addr: 0x1000\n"
                      "firmware_image_addr: 0x2000\n"),
            std::string::npos)
      << text;
}

TEST_F(CliTest, ListingOfASecondaryBootPartition) {
  SimGenA sim;
  sim.set_protocol_version(0x01010000);
  sim.info[30] = 0xB2;
  // High byte first, unlike the information block's fields: 61 00 is listed as parameter_addr
  // 0x6100 and 51 00 as param_clone_addr 0x5100.
  const std::uint8_t secondary[] = {0x61, 0x00, 0x51, 0x00};  // parameters 0x6100, clone 0x5100
  std::copy(std::begin(secondary), std::end(secondary), sim.flash.begin() + 0x1F0);
  EXPECT_EQ(run({"-d", "i2c-7", "-s", "-x"}, &sim), 1);
  const std::string text = captured.out_text();
  EXPECT_NE(text.find("boot_partition: Secondary\n\nfastboot_addr: 0x100\nlibrary_addr: 0x1000\n"
                      "firmware_image_addr: 0x4000\nparameter_addr: 0x6100\nate_firmware_addr: 0x7000\n"
                      "recovery_addr: 0x7800\nparam_clone_addr: 0x5100\n"),
            std::string::npos)
      << text;
}

TEST_F(CliTest, UpdateRebindsTheDriver) {
  SimGenA sim;
  EXPECT_EQ(run({"-d", "i2c-7", "-u", firmware_file(gen_a_container())}, &sim), 1) << captured.out_text();
  EXPECT_EQ(attribute_writes(), kRebind);
  EXPECT_NE(captured.out_text().find("Rebind driver is done !\nIt takes "), std::string::npos);
}

TEST_F(CliTest, UpdateWithNoBindLeavesTheDriver) {
  SimGenA sim;
  EXPECT_EQ(run({"-b", "-d", "i2c-7", "-u", firmware_file(gen_a_container())}, &sim), 1);
  EXPECT_TRUE(attribute_writes().empty());
  // The time follows the reset line directly, so no rebind message came between. Only the first
  // digit of the time is compared.
  EXPECT_NE(captured.out_text().find("Reset device ... \nIt takes 2"), std::string::npos) << captured.out_text();
}

TEST_F(CliTest, CurrentFirmwareStillRebinds) {
  SimGenA sim;
  // Both versions equal what the controller reports, 0x3123 and 0x1111, so with -f there is
  // nothing to update. Status 2 tells this outcome from the 1 of a finished update, and the driver
  // is rebound all the same.
  const Bytes same = kszf({{"FRWR", descriptor(0x2000, pattern(5000), 0x3123)},
                           {"CNFG", descriptor(0x6000, pattern(300), 0x1111, kAttrConfigIdValid)}});
  EXPECT_EQ(run({"-f", "-d", "i2c-7", "-u", firmware_file(same)}, &sim), 2);
  EXPECT_EQ(attribute_writes(), kRebind);
}

TEST_F(CliTest, FailedRebindTurnsTheStatusToZero) {
  SimGenA sim;
  sim.product_id = 0x5A02;  // no HID device of these ids
  // The same command and container return 1 in UpdateRebindsTheDriver; here the failed rebind
  // alone turns that into 0 and leaves out the time line.
  EXPECT_EQ(run({"-d", "i2c-7", "-u", firmware_file(gen_a_container())}, &sim), 0);
  EXPECT_NE(captured.out_text().find("Faild to rebind driver !\n"), std::string::npos);
  EXPECT_EQ(captured.out_text().find("It takes"), std::string::npos);
}

TEST_F(CliTest, ExtInfoSelectsBlockProgramming) {
  SimGenA sim;
  // No -k is given: -x together with -u is enough. The two ways of programming are told apart by
  // their opening lines.
  EXPECT_EQ(run({"-x", "-b", "-d", "i2c-7", "-u", firmware_file(gen_a_container())}, &sim), 1);
  EXPECT_NE(captured.out_text().find("Chunk program begin ...\n"), std::string::npos);
  EXPECT_EQ(captured.out_text().find("start 4k chunk program"), std::string::npos);
}

TEST_F(CliTest, ContainerReport) {
  EXPECT_EQ(run({"-w", firmware_file(gen_a_container())}), 1);
  EXPECT_EQ(captured.out_text(), "Kessle Update Utility V0.9.14\nFW id: 0x00003124\nConfig id: 0x2222\n");
}

// A FIFO given as the container is refused at once, for the report and for the update of either
// container form; a run still blocked after 2 s fails, and is then freed by opening the FIFO's
// other end.
TEST_F(CliTest, FifoAsContainerIsRefusedWithoutBlocking) {
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> args;
    bool generation_c;
    const char* line;
  };
  // A refusal shows differently by generation: A reports the failed load, while C prints
  // "Operation done!" although its status is 0 as well. For -w only the status is checked, hence
  // the null line.
  const Case cases[] = {
      {{"-w", fifo}, false, nullptr},
      {{"-d", "i2c-7", "-u", fifo}, false, "Load KZF failed !\n"},
      {{"-d", "i2c-7", "-u", fifo}, true, "Operation done!\n"},
  };
  SimGenA a;
  SimGenC gc;
  for (const Case& c : cases) {
    touch::testing::SimI2cDevice* device = nullptr;
    if (c.args[0] != "-w") device = c.generation_c ? static_cast<touch::testing::SimI2cDevice*>(&gc) : &a;
    const std::size_t before = captured.out_text().size();
    // The lambda refers to the loop's variables, which is sound because each iteration waits for
    // the run before it ends. The captured text is likewise read only after result.get().
    auto result = std::async(std::launch::async, [&] { return run(c.args, device); });
    if (result.wait_for(std::chrono::seconds(2)) == std::future_status::timeout) {
      ADD_FAILURE() << c.args[c.args.size() - 2] << (c.generation_c ? " (generation C)" : "") << " blocks on the FIFO";
      // O_NONBLOCK keeps the test itself from blocking: with no reader on the FIFO, opening it for
      // writing fails at once and gives a negative descriptor.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      result.wait();
      if (writer >= 0) close(writer);
    }
    EXPECT_EQ(result.get(), 0) << c.line;
    if (c.line) {
      EXPECT_NE(captured.out_text().find(c.line, before), std::string::npos) << captured.out_text();
    }
  }
}

}  // namespace
}  // namespace panelsmith
