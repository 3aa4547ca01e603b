// The command line: the options record, the usage text and the parser.

#include <getopt.h>
#include <sys/stat.h>

#include <cstring>
#include <vector>

#include "panelwright.h"

namespace panelwright {
namespace {

// A colon after a letter means that the option takes a value. Each letter must agree with its
// entry in kLongOptions: "d:" here goes with required_argument there.
constexpr const char* kShortOptions = "hd:u:acbivpslr:w:U:FB:A:IR:W:S:DT:M:N:C:OPVE:X:ZYo:";

// The null third field makes getopt_long return the letter in the fourth, so the long and short
// spellings reach the same case in parse_options. The all-zero entry marks the end of the table
// and has to stay last.
constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"device", required_argument, nullptr, 'd'},
    {"update", required_argument, nullptr, 'u'},
    {"all", no_argument, nullptr, 'a'},
    {"compare", no_argument, nullptr, 'c'},
    {"rebind", no_argument, nullptr, 'b'},
    {"info", no_argument, nullptr, 'i'},
    {"fw-ver", no_argument, nullptr, 'v'},
    {"pid", no_argument, nullptr, 'p'},
    {"status", no_argument, nullptr, 's'},
    {"log", no_argument, nullptr, 'l'},
    {"read-reg", required_argument, nullptr, 'r'},
    {"write-reg", required_argument, nullptr, 'w'},
    {"hid-update", required_argument, nullptr, 'U'},
    {"hid-force-update", no_argument, nullptr, 'F'},
    {"hid-bootloader-update", required_argument, nullptr, 'B'},
    {"hid-all-update", required_argument, nullptr, 'A'},
    {"hid-info", no_argument, nullptr, 'I'},
    {"hid-read-reg", required_argument, nullptr, 'R'},
    {"hid-write-reg", required_argument, nullptr, 'W'},
    {"hid-set-data-type", required_argument, nullptr, 'S'},
    {"hid-show-diag", no_argument, nullptr, 'D'},
    {"hid-self-test", required_argument, nullptr, 'T'},
    {"hid-self-test-max", required_argument, nullptr, 'M'},
    {"hid-self-test-min", required_argument, nullptr, 'N'},
    {"hid-self-test-criteria-file", required_argument, nullptr, 'C'},
    {"hid-show-report-descriptor", no_argument, nullptr, 'O'},
    {"hid-show-pid-by-hid-info", no_argument, nullptr, 'P'},
    {"hid-show-fw-ver-by-hid-info", no_argument, nullptr, 'V'},
    {"hid-partial-display-en-mode", required_argument, nullptr, 'E'},
    {"hid-partial-display-save-fname", required_argument, nullptr, 'X'},
    {"hid-partial-display-show", no_argument, nullptr, 'Z'},
    {"hid-partial-display-signed", no_argument, nullptr, 'Y'},
    {"hid-criteria-log-path", required_argument, nullptr, 'o'},
    {nullptr, 0, nullptr, 0},
};

// Printed in this order by print_usage. The texts are not tied to the option tables, so a new
// option needs a line here as well.
constexpr const char* kUsageLines[] = {
    "\t-h, --help\tOption description.\n",
    "\t-d, --device\ti2c device file associated with the device.\n",
    "\t-u, --update\tUpdate firmware with verification.\n",
    "\t-a, --all\tUpdate entire firmware\n",
    "\t-c, --compare\tCompare firmware version before updating.\n",
    "\t-b, --rebind\tRebind driver after updating firmware.\n",
    "\t-i, --info\tShow the device information.\n",
    "\t-v, --fw-ver\tRead the firmware version from device.\n",
    "\t-p, --pid\tRead the product id from device.\n",
    "\t-s, --status\tShow IC status.\n",
    "\t-l, --log\tShow debug log.\n",
    "\t-r, --read-reg\tRead 4 bytes from IC reg using AHB.\n",
    "\t-w, --write-reg\tWrite 4 bytes to IC reg using AHB. 1st 4 bytes address(0xHHHHHHHH), 2nd 4 bytes "
    "data(0xHHHHHHHH)\n",
    "\t-U, --hid-update\tUpdate FW main code using HID.\n",
    "\t-F, --hid-force-update\tForce update FW using HID.\n",
    "\t-B, --hid-bootloader-update\tUpdate bootloader only using HID.\n",
    "\t-A, --hid-all-update\tUpdate FW main and BL code using HID.\n",
    "\t-I, --hid-info\tShow FW info using HID.\n",
    "\t-R, --hid-read-reg\tRead 4 bytes from IC reg using HID.\n",
    "\t-W, --hid-write-reg\tWrite 4 bytes to IC reg using HID. 1st 4 bytes address(0xHHHHHHHH), 2nd 4 bytes "
    "data(0xHHHHHHHH)\n",
    "\t-S, --hid-set-data-type\tUse with -D, set data type for -D.\n",
    "\t-D, --hid-show-diag\tShow touch data using HID. Ex \"-S type -D\" or \"-D\"\n",
    "\t-T, --hid-self-test\tRun self test when show data by DIAG, combined with -D using HID.\n",
    "\t-M, --hid-self-test-max\tUse with -T for single test type's upperbond.\n",
    "\t-N, --hid-self-test-min\tUse with -T for single test type's lowerbond.\n",
    "\t-C, --hid-self-test-criteria-file\tIndependent option, run self test with assign criteria file.\n",
    "\t-O, --hid-show-report-descriptor\tShow report descriptor of HID.\n",
    "\t-P, --hid-show-pid-by-hid-info\tShow PID by HID info.\n",
    "\t-V, --hid-show-fw-ver-by-hid-info\tShow FW version by HID info.\n",
    "\t-E, --hid-partial-display-en-mode\tEnable partial display mode, parameter is polling rate unit is "
    "millisecond.\n",
    "\t-X, --hid-partial-display-save-fname\tSave partial display data to file, parameter is file name.\n",
    "\t-Z, --hid-partial-display-show\tShow partial display data.\n",
    "\t-Y, --hid-partial-display-signed\tShow partial display data with signed.\n",
    "\t-o, --hid-criteria-log-path\tSet criteria log path.\n",
};

// The prefix is required: "0x1F" gives 31, while "1F" is refused. Scanning stops at the first
// character that is not a hex digit, so "0x10zz" gives 16. On failure *value is left alone.
bool scan_hex(const char* text, std::uint32_t* value) {
  unsigned v = 0;
  if (std::sscanf(text, "0x%X", &v) != 1) return false;
  *value = v;
  return true;
}

// Decimal with an optional sign: "-20" gives -20, and "12ab" gives 12 because the rest is not
// looked at. On failure *value is left alone.
bool scan_int(const char* text, std::int32_t* value) {
  int v = 0;
  if (std::sscanf(text, "%d", &v) != 1) return false;
  *value = v;
  return true;
}

// The register address for a read; `op` once it parsed.
void read_address(Env& env, OrvanOptions* opts, std::uint16_t op) {
  // optarg is getopt's global pointer to the current option's value, so this may only be called
  // from inside the parsing loop. A value that does not parse leaves op alone, and an operation
  // chosen earlier still stands.
  if (scan_hex(optarg, &opts->read_addr)) {
    opts->read_addr_len = 4;
    opts->op = op;
  } else {
    env.debug("parsing read address error!\n");
    opts->read_addr = 0;
  }
}

// The first use gives the address, the next the data word and `op`.
void write_address_or_data(Env& env, OrvanOptions* opts, std::uint16_t op) {
  // write_addr_len is the memory between two uses: "-w 0x1000 -w 0x5" stores the address first and
  // the data second. A bad address leaves it at 0, so the next use is taken as an address again.
  // An address alone selects no operation. The I2C and HID forms share this state, and the one
  // that brings the data sets op.
  if (opts->write_addr_len == 0) {
    if (scan_hex(optarg, &opts->write_addr)) {
      opts->write_addr_len = 4;
    } else {
      env.debug("parsing write address error!\n");
      opts->write_addr = 0;
    }
  } else if (scan_hex(optarg, &opts->write_data)) {
    opts->write_data_len = 4;
    opts->op = op;
  } else {
    env.debug("parsing write data error!\n");
    opts->write_data = 0;
  }
}

}  // namespace

// Each line goes through "%s", so a percent sign in a usage text would not be read as a format.
void print_usage(Env& env, const char* program) {
  env.print("%s %s\n", kBanner, kVersion);
  env.print("\nUsage: %s [OPTIONS] [FW_PATH|DEV_PATH|SUB-ARGU]\n", program);
  for (const char* line : kUsageLines) env.print("%s", line);
}

// Fills opts and returns 0 to go on, or 1 when the program should stop: after the help text, for a
// device path that is too long, or when words are left over. Values that do not parse are reported
// without ending the run.
int parse_options(Env& env, int argc, char** argv, OrvanOptions* opts) {
  // The parser reorders what it is given; the words are printed as they were typed.
  std::vector<char*> args(argv, argv + argc);
  // getopt_long gets the same shape as the real argv, which ends with a null pointer.
  args.push_back(nullptr);
  // With glibc, 0 rather than 1 makes the parser start afresh, so an earlier scan in the same
  // process leaves nothing behind.
  optind = 0;
  int c;
  while ((c = getopt_long(argc, args.data(), kShortOptions, kLongOptions, nullptr)) != -1) {
    switch (c) {
      // Help ends the parsing at once; options after it are not looked at.
      case 'h':
        print_usage(env, argv[0]);
        return 1;
      case 'd': {
        env.debug("device path = %s\n", optarg);
        const char* text = optarg;
        while (*text == ' ' || *text == '\t') ++text;
        // A bare name gets the directory put in front: "i2c-1" becomes "/dev/i2c-1", while text
        // already starting with "/dev" is kept. The length is checked afterwards, so the added
        // prefix counts towards the limit.
        std::string path = std::strncmp(text, "/dev", 4) == 0 ? std::string(text) : "/dev/" + std::string(text);
        if (path.size() > kDevicePathMax) {
          env.print("device path is too long (at most %zu characters): %s\n", kDevicePathMax, path.c_str());
          return 1;
        }
        opts->device_path = path;
        break;
      }
      case 'u':
        // There is one op field, so of several operations on the command line the last one stands.
        // Flags, by contrast, add up.
        opts->op = OP_I2C_UPDATE;
        // optarg points into the caller's argument strings and not into the copied vector, so the
        // path stays valid after this function returns.
        opts->fw_path = optarg;
        break;
      case 'a':
        opts->flags |= FLAG_ALL;
        break;
      case 'c':
        opts->flags |= FLAG_COMPARE;
        break;
      case 'b':
        opts->flags |= FLAG_REBIND;
        break;
      case 'i':
        opts->flags |= FLAG_INFO;
        // Asking for information also turns the debug log on, just as -l does.
        debug_log = 1;
        break;
      case 'v':
        opts->flags |= FLAG_FW_VER;
        break;
      case 'p':
        opts->flags |= FLAG_PID;
        break;
      case 's':
        opts->op = OP_STATUS;
        break;
      case 'l':
        debug_log = 1;
        break;
      case 'r':
        read_address(env, opts, OP_AHB_READ);
        break;
      case 'w':
        write_address_or_data(env, opts, OP_AHB_WRITE);
        break;
      case 'U':
        opts->op = OP_HID_UPDATE;
        opts->fw_path = optarg;
        break;
      case 'F':
        opts->flags |= FLAG_FORCE;
        break;
      case 'B':
        opts->op = OP_HID_BL_UPDATE;
        opts->fw_path = optarg;
        break;
      case 'A':
        opts->op = OP_HID_ALL_UPDATE;
        opts->fw_path = optarg;
        break;
      case 'I':
        opts->op = OP_HID_INFO;
        break;
      case 'R':
        read_address(env, opts, OP_HID_READ_REG);
        break;
      case 'W':
        write_address_or_data(env, opts, OP_HID_WRITE_REG);
        break;
      case 'S':
        // -S and -T share the type field, so the later one sets the value, while both flags stay
        // set.
        if (scan_hex(optarg, &opts->type)) {
          opts->flags |= FLAG_DATA_TYPE;
        } else {
          env.debug("parsing data type error!\n");
          opts->type = 0;
        }
        break;
      case 'D':
        opts->op = OP_HID_DIAG;
        break;
      case 'T':
        if (scan_hex(optarg, &opts->type)) {
          opts->flags |= FLAG_SELF_TEST;
        } else {
          env.debug("parsing self test type error!\n");
          opts->type = 0;
        }
        break;
      case 'M':
        // The flag records that a limit was given, so that the defaults after the loop do not
        // replace it. A value that does not parse leaves the flag clear.
        if (scan_int(optarg, &opts->test_max))
          opts->flags |= FLAG_TEST_MAX;
        else
          env.debug("parsing self test type upper bond error!\n");
        break;
      case 'N':
        if (scan_int(optarg, &opts->test_min))
          opts->flags |= FLAG_TEST_MIN;
        else
          env.debug("parsing self test type lower bond error!\n");
        break;
      case 'C': {
        struct stat st;
        // The criteria file must exist and must not be a directory. Only then is the self test
        // selected; otherwise op keeps its earlier value. stat follows symbolic links, so a link
        // to a file is accepted.
        if (::stat(optarg, &st) != 0) {
          env.debug("File %s not exist!\n", optarg);
        } else if (S_ISDIR(st.st_mode)) {
          env.debug("%s is not file!\n", optarg);
        } else {
          opts->criteria_file = optarg;
          opts->op = OP_SELF_TEST;
        }
        break;
      }
      case 'O':
        opts->flags |= FLAG_SHOW_RD;
        break;
      case 'P':
        opts->op = OP_HID_PID;
        break;
      case 'V':
        opts->op = OP_HID_FW_VER;
        break;
      case 'E':
        // The polling rate is stored only when it parses, and partial display mode is selected
        // only then.
        if (scan_int(optarg, &opts->poll_rate_ms))
          opts->op = OP_PARTIAL_DISPLAY;
        else
          env.debug("parsing polling rate error!\n");
        break;
      case 'X':
        opts->flags |= FLAG_PD_SAVE;
        opts->pd_save_path = optarg;
        break;
      case 'Z':
        opts->flags |= FLAG_PD_SHOW;
        break;
      case 'Y':
        opts->flags |= FLAG_PD_SIGNED;
        break;
      case 'o':
        opts->flags |= FLAG_LOG_PATH;
        opts->criteria_log_dir = optarg;
        break;
      // Such an option is dropped and the ones after it are still read.
      default:  // unknown, or missing its value: the parser has complained
        break;
    }
  }

  // Defaults are filled in after the loop because the options may come in any order: "-M 100 -T
  // 0x1" keeps 100 as the upper limit and gets -65535 as the lower one.
  if (opts->flags & FLAG_SELF_TEST) {
    if (!(opts->flags & FLAG_TEST_MAX)) opts->test_max = 65535;
    if (!(opts->flags & FLAG_TEST_MIN)) opts->test_min = -65535;
  }
  // getopt_long moves words that belong to no option behind the options, so anything left from
  // optind on is a stray argument. The original argv is printed, then the usage text, and nothing
  // is run.
  if (optind < argc) {
    for (int i = 0; i < argc; ++i) env.print("%s ", argv[i]);
    env.print("\n");
    print_usage(env, argv[0]);
    return 1;
  }
  return 0;
}

}  // namespace panelwright
