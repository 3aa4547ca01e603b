// The hidraw node search, feature reports, report sizes and the information, register and data-type
// commands against a simulated HID controller.

#include <gmock/gmock.h>

#include <cstring>
#include <map>

#include "fixture.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;

// The controller's node answers feature reports 5, 6 and 7.
class SimHid final : public SimHidraw {
 public:
  std::vector<std::uint8_t> info = std::vector<std::uint8_t>(255, 0);
  int info_length = 255;  // bytes of report 5 returned, -1 = the read fails
  std::map<std::uint32_t, std::uint32_t> registers;
  std::vector<std::vector<std::uint8_t>> sent;
  bool data_type_fails = false;
  bool register_read_fails = false;

  int set_feature(int, const void* buf, size_t len) override {
    const auto* b = static_cast<const std::uint8_t*>(buf);
    sent.emplace_back(b, b + len);
    if (b[0] == 6 && len == 10) {
      address_ = b[2] | (b[3] << 8) | (b[4] << 16) | (std::uint32_t(b[5]) << 24);
      if (b[1] == 0x01) registers[address_] = b[6] | (b[7] << 8) | (b[8] << 16) | (std::uint32_t(b[9]) << 24);
      return static_cast<int>(len);
    }
    if (b[0] == 7 && len == 5 && !data_type_fails) return static_cast<int>(len);
    return fail(EPIPE);
  }
  int get_feature(int, void* buf, size_t len) override {
    auto* b = static_cast<std::uint8_t*>(buf);
    if (b[0] == 5) {
      if (info_length < 0) return fail(EIO);
      std::memcpy(b + 1, info.data(), std::min<std::size_t>(info_length, len - 1));
      return info_length + 1;
    }
    if (b[0] == 6 && len == 10 && !register_read_fails) {
      const std::uint32_t value = registers[address_];
      b[1] = 0x00;
      for (int i = 0; i < 4; ++i) {
        b[2 + i] = static_cast<std::uint8_t>(address_ >> (8 * i));
        b[6 + i] = static_cast<std::uint8_t>(value >> (8 * i));
      }
      return static_cast<int>(len);
    }
    return fail(EPIPE);
  }

 private:
  std::uint32_t address_ = 0;
};

class HidTest : public HidrawTest<SimHid> {
 protected:
  HidTest() {
    const char* customer = "CUST";
    std::memcpy(&sim.info[58], customer, 4);
    std::memset(&sim.info[70], 'P', 12);  // no NUL: shown as 12 characters
    sim.info[52] = 0x12, sim.info[53] = 0x34;
    sim.info[132] = 0x2A, sim.info[133] = 0x07;
    sim.info[57] = 'K';
    sim.info[168] = 40, sim.info[169] = 24;
    sim.info[170] = 0x07, sim.info[171] = 0x80;  // YRES 1920
    sim.info[0] = 0xA0, sim.info[1] = 0x04, sim.info[3] = 0x7C;  // partition A0 at 4 KiB, 124 KiB
  }

  OrvanOptions opts;
};

TEST_F(HidTest, SearchStopsAtTheFirstMissingNode) {
  sim.nodes.clear();
  sim.nodes["/dev/hidraw0"] = {true, true, 0x1111, 1};
  sim.nodes["/dev/hidraw2"] = {};
  debug_log = 1;
  EXPECT_EQ(orv_hid_open(hid_env, &opts), kErrNoNode);
  EXPECT_EQ(sim.opened, std::vector<std::string>{"/dev/hidraw0"});
  EXPECT_EQ(sim.open_fds, 0);
  EXPECT_EQ(out(), "f/dev/hidraw1 device node not exist!\n");

  sim.nodes["/dev/hidraw1"] = {};
  EXPECT_EQ(orv_hid_open(hid_env, &opts), 0);
  EXPECT_EQ(opts.product_id, 0x2A07);
  EXPECT_EQ(opts.bus_type, 0x18);
  // A second open finds it open.
  EXPECT_EQ(orv_hid_open(hid_env, &opts), 0);
  EXPECT_EQ(sim.open_fds, 1);
  orv_hid_close(hid_env);
  EXPECT_EQ(sim.open_fds, 0);

  // A node that does not open ends the search.
  sim.nodes["/dev/hidraw0"].opens = false;
  const std::size_t before = out().size();
  EXPECT_EQ(orv_hid_open(hid_env, &opts), kErrNoNode);
  EXPECT_EQ(out().substr(before), "failed to open /dev/hidraw0!\n");

  // Only nodes 0 to 9 are searched.
  sim.nodes.clear();
  for (int n = 0; n < 10; ++n) sim.nodes["/dev/hidraw" + std::to_string(n)] = {true, true, 0x1111, 1};
  sim.nodes["/dev/hidraw10"] = {};
  EXPECT_EQ(orv_hid_open(hid_env, &opts), kErrNoNode);
  EXPECT_EQ(sim.open_fds, 0);
}

TEST_F(HidTest, ReportSizesFromTheDescriptor) {
  sim.descriptor = {
      0x81, 0x02,              // Input before any size or count: 0 bytes, id 0xFF
      0x85, 0x0A,              // Report ID 10
      0x75, 0x08,              // Report Size 8
      0x96, 0x20, 0x00,        // Report Count 32 (two data bytes)
      0xB1, 0x02,              // Feature: 32 bytes
      0x95, 0x10,              // Report Count 16
      0xB1, 0x02,              // Feature: 16 bytes, same id
      0x85, 0x0B,              // Report ID 11
      0x95, 0x01,              // Report Count 1
      0xFE, 0x02, 0x00, 0x95, 0x07,  // a long item, skipped whole: its data is no Report Count
      0x91, 0x02,              // Output: 1 byte
      0xB1, 0x02,              // the last item is not evaluated
  };
  EXPECT_EQ(orv_hid_report_size(hid_env, 10), -14);
  ASSERT_EQ(orv_hid_open(hid_env, &opts), 0);
  debug_log = 1;
  ASSERT_EQ(orv_hid_report_sizes(hid_env), 0);
  EXPECT_EQ(orv_hid_report_size(hid_env, 10), 32);
  EXPECT_EQ(orv_hid_report_size(hid_env, 11), 1);
  EXPECT_EQ(orv_hid_report_size(hid_env, 0xFF), 0);
  EXPECT_EQ(orv_hid_report_size(hid_env, 12), -61);
  EXPECT_EQ(out(), "Mappings:\nid: 255, size: 0\nid: 10, size: 32\nid: 10, size: 16\nid: 11, size: 1\n");
  orv_hid_close(hid_env);
  EXPECT_EQ(orv_hid_report_size(hid_env, 10), -14);

  // Four-byte size and count: their product needs all 64 bits; the entry keeps its low 16 bits.
  sim.descriptor = {0x85, 0x0A, 0x77, 0x08, 0x00, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0xB1, 0x02, 0xC0};
  ASSERT_EQ(orv_hid_open(hid_env, &opts), 0);
  ASSERT_EQ(orv_hid_report_sizes(hid_env), 0);
  EXPECT_EQ(orv_hid_report_size(hid_env, 10), (0xFFFFFFFFull * 0xFFFF0008ull / 8) & 0xFFFF);
  orv_hid_close(hid_env);

  // A Report ID without data is 0. Of a descriptor longer than 4096 bytes only those are read.
  sim.descriptor = {0x84, 0x75, 0x08, 0x95, 0x02, 0xB1, 0x02, 0x85, 0x0C};
  sim.descriptor.resize(4096 - 3, 0x00);
  sim.descriptor.insert(sim.descriptor.end(), {0xB1, 0x02, 0x00, 0xB1, 0x02, 0xC0});
  ASSERT_EQ(orv_hid_open(hid_env, &opts), 0);
  ASSERT_EQ(orv_hid_report_sizes(hid_env), 0);
  EXPECT_EQ(orv_hid_report_size(hid_env, 0), 2);
  EXPECT_EQ(orv_hid_report_size(hid_env, 12), 2);
  EXPECT_EQ(hid_env.report_sizes.size(), 2u);
  orv_hid_close(hid_env);
}

TEST_F(HidTest, InformationReport) {
  EXPECT_EQ(run_hid({"-P"}), 0);
  EXPECT_EQ(out(), "2A07\n");
  EXPECT_EQ(run_hid({"-V"}), 0);
  EXPECT_EQ(out(), "2A07\n1234\n");
  // Every field of the information report is a debug line.
  EXPECT_EQ(run_hid({"-I"}), 0);
  EXPECT_EQ(out(), "2A07\n1234\n");
  EXPECT_EQ(run_hid({"-I", "-l"}), 0);
  const std::string text = out();
  EXPECT_THAT(text, HasSubstr("passwd : 00 00\ncid : 12 34\npanel_ver : 00\nfw_ver : 00 00\nic_sign : K\n"
                              "customer : CUST\nproject : PPPPPPPPPPPP\n"));
  EXPECT_THAT(text, HasSubstr("RX : 40\nTX : 24\nYRES  : 1920\nXRES : 0\nPT_NUM : 0\nMKEY_NUM : 0\nFW layout : \n"
                              "\tA0 - start : 00001000, Size 124 kB\n\t 0 - start : 00000000, Size 0 kB\n"));
  EXPECT_EQ(sim.open_fds, 0);

  // A report that does not read, or is too short for the fields shown: nothing, 0.
  for (int length : {-1, 100}) {
    sim.info_length = length;
    const std::size_t before = out().size();
    EXPECT_EQ(run_hid({"-l", "-P"}), 0);
    EXPECT_EQ(out().substr(before), "");
  }
  sim.nodes.clear();
  EXPECT_EQ(run_hid({"-P"}), 237);
}

TEST_F(HidTest, RegistersAndDataType) {
  EXPECT_EQ(run_hid({"-l", "-W", "0x20000010", "-W", "0xCAFEF00D"}), 0);
  EXPECT_EQ(sim.registers[0x20000010], 0xCAFEF00D);
  EXPECT_EQ(run_hid({"-l", "-R", "0x20000010"}), 0);
  EXPECT_EQ(out(), "Write done 20000010:CAFEF00D\nRead done 20000010:CAFEF00D\n");
  EXPECT_EQ(sim.sent[1], (std::vector<std::uint8_t>{6, 0x00, 0x10, 0x00, 0x00, 0x20, 0, 0, 0, 0}));
  sim.register_read_fails = true;
  EXPECT_EQ(run_hid({"-l", "-R", "0x20000010"}), 255);
  EXPECT_THAT(out(), ::testing::EndsWith("Read failed 20000010:00000000\n"));

  EXPECT_EQ(run_hid({"-S", "0x3"}), 0);
  EXPECT_EQ(sim.sent.back(), (std::vector<std::uint8_t>{7, 3, 0, 0, 0}));
  EXPECT_EQ(sim.open_fds, 0);
  // A data type the controller does not take ends the run before the operation.
  sim.data_type_fails = true;
  const std::size_t before = out().size();
  EXPECT_EQ(run_hid({"-l", "-S", "0x3", "-P"}), 251);
  EXPECT_EQ(out().substr(before), "");
  EXPECT_EQ(sim.open_fds, 0);
  sim.nodes.clear();
  EXPECT_EQ(run_hid({"-S", "0x3", "-s"}), 237);
  EXPECT_EQ(run_hid({"-R", "0x10"}), 237);
}

TEST_F(HidTest, DescriptorListing) {
  sim.descriptor = {0x06, 0x00, 0xFF, 0x05, 0x20, 0x05, 0x0D, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x0A, 0x15, 0xFF,
                    0x17, 0xFF, 0xFF, 0xFF, 0xFF, 0x75, 0x08, 0x95, 0x20, 0xB1, 0x02, 0x09, 0x99, 0xA1, 0x07,
                    0xC0, 0xC0};
  EXPECT_EQ(run_hid({"-O"}), 0);
  EXPECT_EQ(out(), "Orvan Update Utility V1.2.5\n");
  EXPECT_EQ(run_hid({"-l", "-O", "-P"}), 0);
  EXPECT_EQ(out().substr(28),
            " 0x06, 0x00, 0xFF,// Usage Page (Vendor-defined)\n"
            " 0x05, 0x20,// Usage Page (0x0020)\n"
            " 0x05, 0x0D,// Usage Page (Digitizers)\n"
            " 0x09, 0x04,// Usage (Touch Screen)\n"
            " 0xA1, 0x01,// Collection (Application)\n"
            " 0x85, 0x0A,// Report ID (10)\n"
            " 0x15, 0xFF,// Logical Minimum (255)\n"
            " 0x17, 0xFF, 0xFF, 0xFF, 0xFF,// Logical Minimum (-1)\n"
            " 0x75, 0x08,// Report Size (8)\n"
            " 0x95, 0x20,// Report Count (32)\n"
            " 0xB1, 0x02,// Feature (ID: 10, sz: 256 bits(32 bytes))\n"
            " 0x09, 0x99,// Usage (0x99)\n"
            " 0xA1, 0x07,// Collection (7)\n"
            " 0xC0,// End Collection\n"
            " 0xC0,// End Collection\n"
            "2A07\n");
  // The listing leaves the node open (here from the first run on) and the operation uses it and
  // closes it.
  EXPECT_EQ(sim.opened.size(), 1u);
  EXPECT_EQ(sim.open_fds, 0);

  sim.descriptor = {0x05, 0x01, 0x09, 0x02, 0x81, 0x02, 0x91, 0x02};
  const std::size_t before = out().size();
  EXPECT_EQ(run_hid({"-l", "-O"}), 0);
  EXPECT_EQ(out().substr(before), "Orvan Update Utility V1.2.5\n 0x05, 0x01,// Usage Page (Generic Desktop)\n"
                                  " 0x09, 0x02,// Usage (Mouse)\n"
                                  " 0x81, 0x02,// Input (ID: 65535, sz: 0 bits(0 bytes))\n"
                                  " 0x91, 0x02,// Unusal Ending.....\n");

  // A listing that cannot be had ends the run with its result.
  orv_hid_close(hid_env);  // left open by the listing
  sim.nodes.clear();
  EXPECT_EQ(run_hid({"-O", "-P"}), 237);
}

// The usages named on the Generic Desktop and Digitizer pages; others by number.
TEST_F(HidTest, UsageNames) {
  const struct {
    std::uint8_t page, usage;
    const char* name;
  } usages[] = {{1, 1, "Pointer"},
                {1, 2, "Mouse"},
                {1, 3, "0x3"},
                {1, 4, "Joystck"},
                {1, 5, "Game Pad"},
                {1, 6, "Keyboard"},
                {1, 7, "Keypad"},
                {1, 8, "Multi-axis Controller"},
                {1, 9, "Tablet PC System Controls"},
                {1, 0x3A, "Counted Buffer"},
                {1, 0x80, "System Control"},
                {13, 1, "Digitizer"},
                {13, 2, "Pen"},
                {13, 3, "Light Pen"},
                {13, 4, "Touch Screen"},
                {13, 5, "Touch Pad"},
                {13, 6, "White Board"},
                {13, 7, "Coordinate Measuring Machine"},
                {13, 8, "3D Digitizer"},
                {13, 9, "Stereo Plotter"},
                {13, 0x0C, "Multiple Point Digitizer"},
                {13, 0x20, "Stylus"},
                {13, 0x21, "Puck"},
                {13, 0x22, "Finger"},
                {13, 0x39, "Tablet Function Keys"},
                {13, 0x3A, "Program Change Keys"},
                {13, 0x55, "Contact Count Maximum"},
                {13, 0xC5, "WIN8 Device Certification"},
                {13, 0x80, "0x80"},
                {2, 1, "0x1"}};
  std::string expected = "Orvan Update Utility V1.2.5\n";
  sim.descriptor.clear();
  for (const auto& u : usages) {
    sim.descriptor.insert(sim.descriptor.end(), {0x05, u.page, 0x09, u.usage});
    char line[128];
    std::snprintf(line, sizeof line, " 0x09, 0x%02X,// Usage (%s)\n", u.usage, u.name);
    expected += " 0x05, 0x" + std::string(u.page == 1 ? "01" : u.page == 2 ? "02" : "0D") + ",// Usage Page (" +
                (u.page == 1 ? "Generic Desktop" : u.page == 2 ? "Simulation Controls" : "Digitizers") + ")\n" + line;
  }
  sim.descriptor.push_back(0xC0);
  expected += " 0xC0,// End Collection\n";
  EXPECT_EQ(run_hid({"-l", "-O"}), 0);
  EXPECT_EQ(out(), expected);
}

}  // namespace
}  // namespace panelwright::testing
