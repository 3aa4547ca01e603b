// The command line: the options record each command line gives, and the usage text.

#include <gmock/gmock.h>

#include <filesystem>

#include "fixture.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;

// Checks how command lines become an options record, and what is printed on the way. The fixture
// rebuilds an argument vector, clears the record and the global debug flag, and calls the parser
// directly. A table runs many command lines through that path, comparing record, printed text and
// debug state after each one. The remaining tests also go through the whole program, to show that
// help, a stray word or an overlong device name ends the run before any operation starts. The
// usage text is compared in full, so a change to its wording or tabs must be made here too.
constexpr const char* kUsage =
    "Orvan Update Utility V1.2.5\n"
    "\nUsage: panelwright [OPTIONS] [FW_PATH|DEV_PATH|SUB-ARGU]\n"
    "\t-h, --help\tOption description.\n"
    "\t-d, --device\ti2c device file associated with the device.\n"
    "\t-u, --update\tUpdate firmware with verification.\n"
    "\t-a, --all\tUpdate entire firmware\n"
    "\t-c, --compare\tCompare firmware version before updating.\n"
    "\t-b, --rebind\tRebind driver after updating firmware.\n"
    "\t-i, --info\tShow the device information.\n"
    "\t-v, --fw-ver\tRead the firmware version from device.\n"
    "\t-p, --pid\tRead the product id from device.\n"
    "\t-s, --status\tShow IC status.\n"
    "\t-l, --log\tShow debug log.\n"
    "\t-r, --read-reg\tRead 4 bytes from IC reg using AHB.\n"
    "\t-w, --write-reg\tWrite 4 bytes to IC reg using AHB. 1st 4 bytes address(0xHHHHHHHH), 2nd 4 bytes "
    "data(0xHHHHHHHH)\n"
    "\t-U, --hid-update\tUpdate FW main code using HID.\n"
    "\t-F, --hid-force-update\tForce update FW using HID.\n"
    "\t-B, --hid-bootloader-update\tUpdate bootloader only using HID.\n"
    "\t-A, --hid-all-update\tUpdate FW main and BL code using HID.\n"
    "\t-I, --hid-info\tShow FW info using HID.\n"
    "\t-R, --hid-read-reg\tRead 4 bytes from IC reg using HID.\n"
    "\t-W, --hid-write-reg\tWrite 4 bytes to IC reg using HID. 1st 4 bytes address(0xHHHHHHHH), 2nd 4 bytes "
    "data(0xHHHHHHHH)\n"
    "\t-S, --hid-set-data-type\tUse with -D, set data type for -D.\n"
    "\t-D, --hid-show-diag\tShow touch data using HID. Ex \"-S type -D\" or \"-D\"\n"
    "\t-T, --hid-self-test\tRun self test when show data by DIAG, combined with -D using HID.\n"
    "\t-M, --hid-self-test-max\tUse with -T for single test type's upperbond.\n"
    "\t-N, --hid-self-test-min\tUse with -T for single test type's lowerbond.\n"
    "\t-C, --hid-self-test-criteria-file\tIndependent option, run self test with assign criteria file.\n"
    "\t-O, --hid-show-report-descriptor\tShow report descriptor of HID.\n"
    "\t-P, --hid-show-pid-by-hid-info\tShow PID by HID info.\n"
    "\t-V, --hid-show-fw-ver-by-hid-info\tShow FW version by HID info.\n"
    "\t-E, --hid-partial-display-en-mode\tEnable partial display mode, parameter is polling rate unit is "
    "millisecond.\n"
    "\t-X, --hid-partial-display-save-fname\tSave partial display data to file, parameter is file name.\n"
    "\t-Z, --hid-partial-display-show\tShow partial display data.\n"
    "\t-Y, --hid-partial-display-signed\tShow partial display data with signed.\n"
    "\t-o, --hid-criteria-log-path\tSet criteria log path.\n";

class OptionsTest : public PanelwrightTest {
 protected:
  // Parses one command line and returns the parser's status. The results land in opts, which is
  // valid until the next call, because that call replaces the strings its pointers may refer to.
  int parse(std::vector<std::string> args) {
    // The program name takes slot 0, so a case lists only what follows it.
    args.insert(args.begin(), "panelwright");
    // The strings must be in the member before their addresses are taken: the parameter dies on
    // return, while the tests read fw_path and similar pointers afterwards.
    args_ = args;
    argv_.clear();
    for (auto& arg : args_) argv_.push_back(arg.data());
    // The vector ends with a null pointer, as argv does in main; the count passed below leaves it
    // out.
    argv_.push_back(nullptr);
    opts = OrvanOptions{};
    // The flag is global, so without this reset a case with -l would turn on messages in the cases
    // after it.
    debug_log = 0;
    return parse_options(env, static_cast<int>(args_.size()), argv_.data(), &opts);
  }

  OrvanOptions opts;
  std::vector<std::string> args_;
  std::vector<char*> argv_;
};

// What one command line leaves in the record.
struct Case {
  std::vector<std::string> args;
  // Runs after parsing and looks only at the fields the case is about.
  std::function<void(const OrvanOptions&)> check;
  // Compared for equality with the text this one parse added, so extra output fails a case just as
  // missing output does.
  std::string out = "";  // what parsing prints
  bool debug = false;    // the debug log is on afterwards
};

TEST_F(OptionsTest, Table) {
  // -C selects the self test only for an existing regular file; the later cases give it a
  // directory and a missing path.
  const std::string criteria = write_file({'x'}, "criteria.ini");
  // Cut by two characters below, it gives 5 + 58 = 63 characters with "/dev/", the longest device
  // path accepted.
  const std::string long_name(60, 'x');
  const std::vector<Case> cases = {
      {{"-u", "a.bin", "-U", "b.bin"},
       [](auto& o) {
         // The later of two update options decides both the operation and the firmware path.
         EXPECT_EQ(o.op, OP_HID_UPDATE);
         EXPECT_STREQ(o.fw_path, "b.bin");
       }},
      {{"--hid-all-update", "a.bin", "--update=b.bin", "-a", "-c", "-b"},
       [](auto& o) {
         EXPECT_EQ(o.op, OP_I2C_UPDATE);
         EXPECT_STREQ(o.fw_path, "b.bin");
         EXPECT_EQ(o.flags, FLAG_ALL | FLAG_COMPARE | FLAG_REBIND);
       }},
      {{"-U", "a.bin", "-s"}, [](auto& o) { EXPECT_EQ(o.op, OP_STATUS); }},
      {{"-w", "0x10"},
       [](auto& o) {
         // A write needs -w twice, first the address and then the data. With the address alone no
         // operation is chosen.
         EXPECT_EQ(o.op, OP_NONE);
         EXPECT_EQ(o.write_addr, 0x10u);
         EXPECT_EQ(o.write_addr_len, 4u);
         EXPECT_EQ(o.write_data_len, 0u);
       }},
      {{"-w", "0x10", "-w", "0xDEADBEEF"},
       [](auto& o) {
         EXPECT_EQ(o.op, OP_AHB_WRITE);
         // The top bit is set, so this also shows that the full unsigned 32-bit range is accepted.
         EXPECT_EQ(o.write_data, 0xDEADBEEFu);
         EXPECT_EQ(o.write_data_len, 4u);
       }},
      {{"-W", "0x20", "-W", "0x1"}, [](auto& o) { EXPECT_EQ(o.op, OP_HID_WRITE_REG); }},
      // A bad address leaves the next use an address.
      {{"-l", "-w", "10", "-w", "0x30"},
       [](auto& o) {
         // "10" lacks the 0x prefix and is refused, so 0x30 is still the first half of the pair
         // and no write is selected.
         EXPECT_EQ(o.op, OP_NONE);
         EXPECT_EQ(o.write_addr, 0x30u);
       },
       "parsing write address error!\n", true},
      {{"-w", "0x30", "-l", "-w", "zz"}, [](auto& o) { EXPECT_EQ(o.op, OP_NONE); }, "parsing write data error!\n",
       true},
      {{"-r", "0x1000704"},
       [](auto& o) {
         EXPECT_EQ(o.op, OP_AHB_READ);
         EXPECT_EQ(o.read_addr, 0x1000704u);
         EXPECT_EQ(o.read_addr_len, 4u);
       }},
      // Bad values are printed only once the debug log is on.
      {{"-r", "zz"}, [](auto& o) { EXPECT_EQ(o.op, OP_NONE); }},
      {{"-r", "zz", "-l"}, [](auto& o) { EXPECT_EQ(o.op, OP_NONE); }, "", true},
      {{"-l", "-r", ""}, [](auto& o) { EXPECT_EQ(o.op, OP_NONE); }, "parsing read address error!\n", true},
      {{"-i", "-R", "12"}, [](auto& o) { EXPECT_EQ(o.flags, FLAG_INFO); }, "parsing read address error!\n", true},
      {{"-p"}, [](auto& o) { EXPECT_EQ(o.flags, FLAG_PID); }, "", false},
      {{"-v"}, [](auto& o) { EXPECT_EQ(o.flags, FLAG_FW_VER); }, "", false},
      {{"-l", "-S", "x", "-T", "y", "-M", "a", "-N", "b", "-E", "c"},
       [](auto& o) {
         // Each bad value prints its own message, in command-line order, and sets neither flag nor
         // operation. Parsing carries on to the next option.
         EXPECT_EQ(o.flags, 0);
         EXPECT_EQ(o.op, OP_NONE);
       },
       "parsing data type error!\nparsing self test type error!\nparsing self test type upper bond error!\n"
       "parsing self test type lower bond error!\nparsing polling rate error!\n",
       true},
      {{"-T", "0x3"},
       [](auto& o) {
         EXPECT_EQ(o.flags, FLAG_SELF_TEST);
         EXPECT_EQ(o.type, 3u);
         // -T itself opens the limits to the widest range, -65535 to 65535. -M without -T leaves
         // the lower limit at 0, as a case below shows.
         EXPECT_EQ(o.test_max, 65535);
         EXPECT_EQ(o.test_min, -65535);
       }},
      {{"-T", "0x3", "-M", "100", "-N", "-7"},
       [](auto& o) {
         EXPECT_EQ(o.test_max, 100);
         EXPECT_EQ(o.test_min, -7);
       }},
      {{"-M", "100"}, [](auto& o) { EXPECT_EQ(o.test_min, 0); }},
      {{"-S", "0x2", "-D", "-O"},
       [](auto& o) {
         EXPECT_EQ(o.flags, FLAG_DATA_TYPE | FLAG_SHOW_RD);
         // -S and -T store their number in the same field; the flag tells which of them set it.
         EXPECT_EQ(o.type, 2u);
         EXPECT_EQ(o.op, OP_HID_DIAG);
       }},
      {{"-E", "20", "-X", "pd.txt", "-Z", "-Y", "-o", "/tmp", "-F"},
       [](auto& o) {
         // -E alone picks the operation. The options after it add flags and paths, and even -F at
         // the end only adds its flag.
         EXPECT_EQ(o.op, OP_PARTIAL_DISPLAY);
         EXPECT_EQ(o.poll_rate_ms, 20);
         EXPECT_STREQ(o.pd_save_path, "pd.txt");
         EXPECT_STREQ(o.criteria_log_dir, "/tmp");
         EXPECT_EQ(o.flags, FLAG_PD_SAVE | FLAG_PD_SHOW | FLAG_PD_SIGNED | FLAG_LOG_PATH | FLAG_FORCE);
       }},
      {{"-I"}, [](auto& o) { EXPECT_EQ(o.op, OP_HID_INFO); }},
      {{"-P"}, [](auto& o) { EXPECT_EQ(o.op, OP_HID_PID); }},
      {{"-V", "-B", "bl.bin"}, [](auto& o) { EXPECT_EQ(o.op, OP_HID_BL_UPDATE); }},
      {{"-C", criteria},
       [&](auto& o) {
         EXPECT_EQ(o.op, OP_SELF_TEST);
         EXPECT_EQ(o.criteria_file, criteria);
       }},
      {{"-l", "-C", dir}, [](auto& o) { EXPECT_EQ(o.op, OP_NONE); }, dir + " is not file!\n", true},
      {{"-l", "-C", dir + "/none"}, [](auto& o) { EXPECT_EQ(o.op, OP_NONE); },
       "File " + dir + "/none not exist!\n", true},
      {{"-d", "i2c-3"}, [](auto& o) { EXPECT_EQ(o.device_path, "/dev/i2c-3"); }},
      {{"-l", "-d", "  /dev/i2c-4"}, [](auto& o) { EXPECT_EQ(o.device_path, "/dev/i2c-4"); },
       "device path =   /dev/i2c-4\n", true},
      {{"-d", "/dev/" + long_name.substr(2)}, [](auto& o) { EXPECT_EQ(o.device_path.size(), 63u); }},
      // Unknown options and missing values are passed over.
      {{"-q", "--nothing", "-s", "-r"}, [](auto& o) { EXPECT_EQ(o.op, OP_STATUS); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Output accumulates across cases, so the length beforehand marks where this case's text
    // starts.
    const std::size_t before = out().size();
    // Bad values and unknown options still return 0; only the record and the messages show them.
    EXPECT_EQ(parse(c.args), 0);
    c.check(opts);
    EXPECT_EQ(out().substr(before), c.out);
    EXPECT_EQ(debug_log != 0, c.debug);
  }
}

TEST_F(OptionsTest, HelpAndStrayWordsEndWithTheUsage) {
  // Help wins over the valid options on either side of it: the status is 1 and neither the status
  // query nor the update runs.
  EXPECT_EQ(run_args({"-s", "--help", "-u", "fw.bin"}), 1);
  EXPECT_EQ(out(), kUsage);

  const std::size_t before = out().size();
  EXPECT_EQ(run_args({"-s", "stray", "-l"}), 1);
  // A stray word echoes the whole command line first, with a space after every word including the
  // last, then the usage.
  EXPECT_EQ(out().substr(before), std::string("panelwright -s stray -l \n") + kUsage);
  // Nothing was recorded, so the -s ahead of the stray word was parsed but not carried out.
  EXPECT_TRUE(transcript.empty());
}

TEST_F(OptionsTest, OverlongDeviceIsRefused) {
  const std::string name(59, 'x');  // "/dev/" makes 64 characters
  // One character more than the longest accepted path makes the parser itself return 1, unlike a
  // bad number, which it passes over.
  EXPECT_EQ(parse({"-d", name}), 1);
  EXPECT_THAT(out(), HasSubstr("device path is too long"));
  EXPECT_EQ(run_args({"-s", "-d", name}), 1);
  EXPECT_TRUE(transcript.empty());
}

}  // namespace
}  // namespace panelwright::testing
