// Whole runs of the program against strict simulated controllers: every open, request, read and
// sleep compared with the sequence the protocols prescribe; every message of a good run failing in
// turn; and what the controller and its flash hold afterwards.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "captured_streams.h"
#include "chip_constants.h"
#include "container_builder.h"
#include "panelsmith.h"
#include "sim_clock.h"
#include "sim_gen_a.h"
#include "sim_gen_b.h"
#include "sim_gen_c.h"
#include "sim_i2c_bus.h"
#include "sysfs_tree.h"
#include "test_support/temp_dir.h"
#include "transcript_script.h"

namespace panelsmith {
namespace {

using namespace panelsmith::testing;
using i2cdiscovery::testing::SysfsTree;

const char kBanner[] = "Kessle Update Utility V0.9.14\n";

// One run of the program on a fresh bus and clock, with the controller given.
struct Outcome {
  int status = -1;
  std::string out;
  touch::testing::Transcript transcript;
};

class Rig {
 public:
  // Eight adapters, the controller on the last.
  Rig() {
    for (int n = 0; n < 7; ++n) tree.adapter(n);
    tree.controller("DRIVER=i2c_hid_acpi\n");
  }

  Outcome run(std::vector<std::string> args, SimHidDevice& device) {
    Outcome r;
    touch::testing::SimI2cBus bus(&r.transcript);
    touch::testing::SimClock clock(&r.transcript);
    touch::testing::CapturedStreams captured;
    bus.add_node("/dev/i2c-7");
    bus.log_files = true;
    device.clock = &clock;
    bus.attach(0x2C, &device);
    args.insert(args.begin(), "panelsmith");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    RunEnv env{bus, clock, tree.root(), true, captured.out(), captured.out()};
    r.status = panelsmith::run(static_cast<int>(args.size()), argv.data(), env);
    device.clock = nullptr;
    r.out = captured.out_text();
    return r;
  }

  std::string file(const Bytes& bytes) {
    const std::string path = dir.file("fw" + std::to_string(files++) + ".bin");
    write_file(path, bytes);
    return path;
  }

  Lines lines(const Outcome& r) const { return render(r.transcript, tree.root()); }

  SysfsTree tree;
  test_support::TempDir dir{"panelsmith_transcript"};
  int files = 0;
};

// How many messages (each write and read of a transfer) the lines before `line` stand for.
int messages_before(const Lines& lines, std::size_t line) {
  int n = 0;
  for (std::size_t i = 0; i < line && i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("set(", 0) == 0 || l.rfind("read@", 0) == 0) {
      n += 1;
    } else if (l.rfind("get ", 0) == 0 || l.rfind("reget ", 0) == 0 || l == "hid-desc" || l.rfind("desc ", 0) == 0 ||
               l.rfind("string ", 0) == 0) {
        n += 2;
    }
  }
  return n;
}

std::size_t last_line_with(const Lines& lines, const std::string& text) {
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return lines.size();
}

#define EXPECT_TRANSCRIPT(actual, expected) \
  EXPECT_TRUE((actual) == (expected)) << first_difference((actual), (expected))

// ---- Identification and the device reports -------------------------------------------------------

// The sequence of each generation's identification with the device option, up to the close.
Lines identification(int generation, const SimGenC* c = nullptr) {
  if (generation == 1) {
    GenAScript s;
    s.open();
    s.probe_start();
    s.identify();
    s.close();
    return s.lines;
  }
  GenBScript s;
  s.generation_c = generation == 3;
  s.open();
  s.probe_start();
  s.query({0x06, 0xB4, 0x01}, 63);
  if (generation == 3) {
    s.query({0x06, 0xCD}, 10);
    s.query({0x06, 0xE0, 0x08, 0x00, 0x00, 0x00}, 4);
    for (std::size_t off = 0; off < c->primary.size(); off += 63) s.get(0x0B, 64);
  }
  s.close();
  return s.lines;
}

struct ReportCase {
  const char* name;
  int generation;
  std::vector<std::string> args;
  int status;
  std::string out;
  bool sweep = false;     // also fail every message of the run in turn
  bool discover = false;  // without the device option: the adapters are scanned
};

// From this request on a failure leaves the identification standing with other values (generation
// B's parameters, generation C's parameter information and sections); before it, none may.
const char* tolerant_from(int generation) {
  return generation == 2 ? ") 06 b4 01" : generation == 3 ? ") 06 cd" : nullptr;
}

const std::string kListingA =
    "Vendor_ID: 0x2b4a\nProduct_ID: 0x5a01\nFirmware_ID: 0x30003123\nHardware_ID: 0x1027401\n"
    "Serial_No: 0xc0ffee\nPlatform_ID: 0x42(TC)\nXmlId1: 1111   XmlId2: 4746\nParam: phy_x 18760, phy_y 19274\n";
const std::string kListingB =
    "Vendor_ID: 0x2b4a\nProduct_ID: 0x5a01\nFirmware_ID: 0x40004123\nHardware_ID: 0x1027401\n"
    "Serial_No: 0xbeef\nPlatform_ID: 0x0\nXmlId1: 0   XmlId2: 0\nParam: phy_x 128, phy_y 64\n";

// The verbose lines of the identification with the device option i2c-7.
const std::string kVerboseStart =
    std::string(kBanner) + "/dev/i2c-7\n/sys/bus/i2c/devices/i2c-7\ncurrent reg_gen_hid:KSLE2001:00\ni2c_address 2c\n"
    "prepare_i2c_addr 2c\n";

const ReportCase kReportCases[] = {
    {"ListingA", 1, {"-s"}, 1, std::string(kBanner) + "It is KQT5315 or KQT5310 !\n" + kListingA, true},
    {"ExtendedListingA", 1, {"-s", "-x"}, 1,
     kVerboseStart + "It is KQT5315 or KQT5310 !\n" + kListingA +
         "\nprotocol_version 0x1000006\nfirmware_id 0x3a5b3c4d\nconfig_size 0xe21\nparameter_map_sum 0x5a17\n"
         "firmware_revision 0x123\nmax_points 0xa\nbytes_per_point 0xa\ncustomer_config_id 0xc1d2e3\n"
         "boot_partition: Primary\n\nfastboot_addr: 0x100\nlibrary_addr: 0x1000\nfirmware_image_addr: 0x2000\n"
         "parameter_addr: 0x6000\nate_firmware_addr: 0x7000\nrecovery_addr: 0x7800\nparam_clone_addr: 0x5000\n"},
    {"DiscoveredListingA", 1, {"-s"}, 1,
     std::string(kBanner) + "Scan I2C device in adapter path...\nIt is KQT5315 or KQT5310 !\n" + kListingA, false, true},
    {"FirmwareVersionA", 1, {"-v"}, 1, "3123\n"},
    {"HardwareIdA", 1, {"-i"}, 1, "01017402\n"},
    {"ConfigChecksumA", 1, {"-c"}, 1, "00c0ffee\n"},
    {"AllThreeA", 1, {"-c", "-i", "-v"}, 1, "01017402_3123_00c0ffee\n"},
    {"ListingB", 2, {"-s"}, 1, std::string(kBanner) + "It is KQT5330 alike !\nKQT5332_VerC\n" + kListingB, true},
    {"ExtendedListingB", 2, {"-x", "-s"}, 1,
     kVerboseStart + "It is KQT5330 alike !\nKQT5332_VerC\n" + kListingB +
         "\nMax_points 0xA\nBytes_per_point 0x8\nPlatform_id PLAT5332\nProgramFourcc KQTF\n"
         "ProtocolRevision 0x3\nFirmwareRevisionExt 0x5\nPartNumberExt \n"},
    {"FirmwareVersionB", 2, {"-v"}, 1, "1235\n"},
    {"AllThreeB", 2, {"-v", "-c", "-i"}, 1, "01017402_1235_0000beef\n"},
    {"ListingC", 3, {"-s"}, 1, ""},
    {"AllThreeC", 3, {"-i", "-v", "-c"}, 1, "01017402_1237_0000beef\n", true},
};

class ReportTranscriptTest : public ::testing::TestWithParam<ReportCase> {
 protected:
  std::unique_ptr<SimHidDevice> device(int generation) {
    if (generation == 1) return std::make_unique<SimGenA>();
    if (generation == 2) return std::make_unique<SimGenB>();
    return std::make_unique<SimGenC>();
  }
  Rig rig;
};

TEST_P(ReportTranscriptTest, IdentifiesAndReportsInOneSequence) {
  const ReportCase& c = GetParam();
  std::vector<std::string> args = {"-d", "i2c-7"};
  if (c.discover) args.clear();
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto sim = device(c.generation);
  const Outcome r = rig.run(args, *sim);
  EXPECT_EQ(r.status, c.status) << r.out;
  Lines expected = identification(c.generation, dynamic_cast<const SimGenC*>(sim.get()));
  // Discovery opens the node it found once as a test.
  if (c.discover) expected.insert(expected.begin(), {"open /dev/i2c-7 rdwr", "close"});
  EXPECT_TRANSCRIPT(rig.lines(r), expected);
  if (!c.out.empty()) {
    EXPECT_EQ(r.out, c.out);
  }
  // Identification leaves the controller as it found it.
  if (auto* a = dynamic_cast<SimGenA*>(sim.get())) {
    EXPECT_EQ(a->current_mode(), 1);
    EXPECT_TRUE(a->protect);
    EXPECT_EQ(a->lost, 0);
  }
  if (auto* b = dynamic_cast<SimGenB*>(sim.get())) {
    EXPECT_EQ(b->current_mode(), 1);
    EXPECT_EQ(b->protection, chip::kLockAll);
    EXPECT_EQ(b->lost, 0);
  }

  // Every message failing in turn, once or for good: the report never succeeds with other values
  // than the good run's, but where a failure is taken as the controller's answer.
  if (!c.sweep) return;
  const Lines lines = rig.lines(r);
  const char* tolerant = tolerant_from(c.generation);
  const int tolerant_message = tolerant ? messages_before(lines, last_line_with(lines, tolerant)) : sim->messages;
  const int messages = sim->messages;
  for (int i = 0; i < messages; ++i) {
    for (const bool dead : {false, true}) {
      auto failing = device(c.generation);
      (dead ? failing->dead_from : failing->fail_message) = i;
      const Outcome f = rig.run(args, *failing);
      if (f.status != 0 && i < tolerant_message) {
        EXPECT_EQ(f.out, r.out) << "message " << i << (dead ? " and all after it" : "") << " failing";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Reports, ReportTranscriptTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Updates ---------------------------------------------------------------------------------------

const Bytes kFirmware = pattern(4400, 0x31);
const Bytes kConfig = pattern(300, 0x52);

Bytes gen_a_container(std::uint32_t fw_address = 0x2000, const Bytes& firmware = kFirmware) {
  return kszf({{"FRWR", descriptor(fw_address, firmware, 0x3124)},
               {"CNFG", descriptor(0x6000, kConfig, 0x2222, kAttrConfigIdValid)}});
}

// The flash after a good update: `before` with the payloads at their addresses.
Bytes written(Bytes before, const std::vector<std::pair<std::uint32_t, const Bytes*>>& payloads) {
  for (const auto& [address, payload] : payloads) std::copy(payload->begin(), payload->end(), before.begin() + address);
  return before;
}

// The lines that close a run with a good update: the rebind and the time, which the simulated clock
// takes only from the sleeps.
std::string rebind_and_time(const Lines& expected_lines) {
  std::uint64_t us = 0;
  for (const std::string& l : expected_lines) {
    if (l.rfind("sleep ", 0) == 0) us += 1000ull * std::stoul(l.substr(6));
    if (l.rfind("usleep ", 0) == 0) us += std::stoul(l.substr(7));
  }
  return "Start to rebind driver !\nRebind driver is done !\nIt takes " + std::to_string(us / 1000) + "ms\n";
}

// What a generation-A update prints without -x: each chunk's lines, a "base addr" line for each page
// that starts a 4 KiB sector, the restart, the rebind and the time the simulated clock took.
std::string gen_a_update_output(bool block, bool recovery, const Lines& expected_lines, std::uint32_t fw_address,
                                const Bytes& firmware) {
  std::string out = kBanner;
  const auto chunk = [&](const char* name, std::uint32_t address, std::uint32_t length) {
    out += std::string("\n[") + name + "] programming ....\n";
    std::vector<std::uint32_t> bases;
    for (std::uint32_t at = address; at < address + length; at = (at / 4096 + 1) * 4096) {
      if (at % 4096 == 0) bases.push_back(at);
    }
    if (block) {
      out += "Chunk program begin ...\n";
    } else {
      out += "start 4k chunk program ...\n";
      // Sector programming holds the first sector of a longer chunk back to the end.
      if (bases.size() > 1) std::rotate(bases.begin(), bases.begin() + 1, bases.end());
    }
    for (std::uint32_t b : bases) out += "base addr: 0x" + [b] {
      char t[16];
      std::snprintf(t, sizeof t, "%x\n", b);
      return std::string(t);
    }();
    if (block) out += "Chunk program end...\nCalculating checksum...\n";
    out += std::string("[") + name + "] chunk program : pass...\n";
  };
  if (recovery) chunk("r_config", 0x5000, static_cast<std::uint32_t>(kConfig.size()));
  chunk("config", 0x6000, static_cast<std::uint32_t>(kConfig.size()));
  chunk("firmware", fw_address, static_cast<std::uint32_t>(firmware.size()));
  out += "Reset device ... \n" + rebind_and_time(expected_lines);
  return out;
}

// A firmware in blocks of 64 and 32 KiB and a sector at 0x10000.
const Bytes kLargeFirmware = pattern(0x18400, 0x4C);

struct GenAUpdateCase {
  const char* name;
  std::vector<std::string> args;
  std::uint32_t protocol;
  bool block;
  bool recovery;
  bool slow = false;  // every wait and mode change runs to its bound
  bool large = false;  // kLargeFirmware at 0x10000
};

const GenAUpdateCase kGenAUpdates[] = {
    {"Sectors", {}, 0x01000006, false, true},
    {"SectorsWithFixedWaits", {}, 0x01000005, false, true},
    {"SectorsOfALaterProtocol", {}, 0x01000007, false, true},
    {"SectorsWithoutRecoveryCopy", {"-r"}, 0x01000006, false, false},
    {"Block", {"-k"}, 0x01000006, true, true},
    {"SectorsOfASlowController", {}, 0x01000006, false, true, true},
    {"LargeBlocksOfASlowController", {"-k"}, 0x01000006, true, true, true, true},
    {"LargeBlocksWithFixedWaits", {"-k", "-r"}, 0x01000005, true, false, false, true},
};

class GenAUpdateTranscriptTest : public ::testing::TestWithParam<GenAUpdateCase> {
 protected:
  Rig rig;
};

TEST_P(GenAUpdateTranscriptTest, WritesRestartsAndRebinds) {
  const GenAUpdateCase& c = GetParam();
  auto make = [&] {
    auto sim = std::make_unique<SimGenA>();
    sim->set_protocol_version(c.protocol);
    sim->silent_status = c.slow;
    sim->unconfirmed_mode = c.slow;
    return sim;
  };
  const std::uint32_t fw_address = c.large ? 0x10000 : 0x2000;
  const Bytes& firmware = c.large ? kLargeFirmware : kFirmware;
  std::vector<std::string> args = {"-d", "i2c-7", "-u", rig.file(gen_a_container(fw_address, firmware))};
  args.insert(args.end(), c.args.begin(), c.args.end());
  auto sim = make();
  const Bytes before = sim->flash;
  const Outcome r = rig.run(args, *sim);
  EXPECT_EQ(r.status, 1) << r.out;

  GenAScript s;
  s.protocol = c.protocol;
  s.long_lengths = c.protocol > 0x01000006;
  s.silent_status = c.slow;
  s.unconfirmed_mode = c.slow;
  s.open();
  s.probe_start();
  s.identify();
  const auto program = [&](const Bytes& payload, std::uint32_t address, std::int64_t temp) {
    if (c.block) {
      s.block_program(payload, address);
    } else {
      s.sector_program(payload, address, temp);
    }
  };
  if (c.recovery) program(kConfig, 0x5000, -1);  // the table's clone address
  program(kConfig, 0x6000, fw_address);          // the firmware's first sector erased first
  program(firmware, fw_address, -1);
  s.reset();
  s.after_restart();
  const Lines lines = rig.lines(r);
  EXPECT_TRANSCRIPT(lines, s.lines);

  // The flash holds the image where the update wrote and nothing else changed; the controller is
  // locked, back in its normal mode, and nothing it was sent came while it was busy.
  std::vector<std::pair<std::uint32_t, const Bytes*>> payloads = {{0x6000, &kConfig}, {fw_address, &firmware}};
  if (c.recovery) payloads.push_back({0x5000, &kConfig});
  EXPECT_TRUE(sim->flash == written(before, payloads));
  EXPECT_TRUE(sim->protect);
  EXPECT_EQ(sim->current_mode(), 1);
  EXPECT_EQ(sim->resets, 1);
  EXPECT_EQ(sim->lost, 0);
  EXPECT_EQ(sim->ignored, 0);
  // Each wait that ran to its bound reports the time it took.
  std::string out = r.out;
  std::vector<unsigned> timeouts;
  const std::string timeout_line = "ksl_k5315_i2c_delay: timeout ";
  for (std::size_t at; (at = out.find(timeout_line)) != std::string::npos;) {
    const std::size_t end = out.find('\n', at);
    timeouts.push_back(static_cast<unsigned>(std::stoul(out.substr(at + timeout_line.size()))));
    EXPECT_EQ(out.substr(at, end + 1 - at), timeout_line + std::to_string(timeouts.back()) + " occured!\n");
    out.erase(at, end + 1 - at);
  }
  EXPECT_EQ(timeouts, s.timeouts);
  EXPECT_EQ(out, gen_a_update_output(c.block, c.recovery, s.lines, fw_address, firmware));

}

INSTANTIATE_TEST_SUITE_P(GenA, GenAUpdateTranscriptTest, ::testing::ValuesIn(kGenAUpdates),
                         [](const auto& info) { return std::string(info.param.name); });

// The end state of a generation B or C update: the flash as `after`, the controller restarted once,
// locked and in its normal mode, and nothing it was sent lost or ignored.
void expect_end_state(const SimGenB& sim, const Bytes& after) {
  EXPECT_TRUE(sim.flash == after);
  EXPECT_EQ(sim.protection, chip::kLockAll);
  EXPECT_EQ(sim.current_mode(), 1);
  EXPECT_EQ(sim.restarts, 1);
  EXPECT_EQ(sim.lost, 0);
  EXPECT_EQ(sim.ignored, 0);
}

// Generation B: each chunk opened by its range's word in the unlock mode, written sector by sector
// and locked again; the configuration first, then the firmware, then the restart.
class UpdateTranscriptTest : public ::testing::Test {
 protected:
  Rig rig;
};

TEST_F(UpdateTranscriptTest, GenerationB) {
  const Bytes file = kszf({{"FRWR", descriptor(0x10000, kFirmware, 0x4124, 0, 0x32000000)},
                           {"CNFG", descriptor(0x8000, kConfig, 0x2222, kAttrConfigIdValid)}});
  const std::vector<std::string> args = {"-d", "i2c-7", "-u", rig.file(file)};
  SimGenB sim;
  const Bytes before = sim.flash;
  const Outcome r = rig.run(args, sim);
  EXPECT_EQ(r.status, 1) << r.out;

  GenBScript s;
  s.open();
  s.probe_start();
  s.query({0x06, 0xB4, 0x01}, 63);
  const auto sectors = [&](const Bytes& payload, std::uint32_t address, std::uint16_t word) {
    s.programming = true;
    s.set_mode(chip::kUnlockMode);
    s.protect(word);
    const auto length = static_cast<std::uint32_t>(payload.size());
    const std::uint32_t first = length > 4096 ? 4096 : 0;
    const auto piece = [&](std::uint32_t off, std::uint32_t n) {
      s.erase(address + off, 4096);
      s.write_flash(payload.data() + off, address + off, n);
      s.checksum(address + off, n);
    };
    for (std::uint32_t off = first; off < length; off += 4096) piece(off, std::min<std::uint32_t>(4096, length - off));
    if (first) piece(0, 4096);
    s.protect(chip::kLockAll);
  };
  sectors(kConfig, 0x8000, chip::kW1);     // 0x8000 to 0x8200
  sectors(kFirmware, 0x10000, chip::kW1);  // 0x10000 to 0x11200
  s.register_write(0x90801408, 27);        // a KQT5332
  s.restart();
  s.after_restart();
  const Lines lines = rig.lines(r);
  EXPECT_TRANSCRIPT(lines, s.lines);

  expect_end_state(sim, written(before, {{0x8000, &kConfig}, {0x10000, &kFirmware}}));
}

// Generation B: an erase that never ends. Each of the three tries waits 5000 ms in polls 5 ms apart,
// then the flash is locked again and the update fails: no restart, no rebind.
TEST_F(UpdateTranscriptTest, GenerationBEraseThatNeverEnds) {
  const Bytes file = kszf({{"FRWR", descriptor(0x10000, kFirmware, 0x4124, 0, 0x32000000)},
                           {"CNFG", descriptor(0x8000, kConfig, 0x2222, kAttrConfigIdValid)}});
  SimGenB sim;
  sim.erase_ms = 1000000;
  const Bytes before = sim.flash;
  const Outcome r = rig.run({"-d", "i2c-7", "-u", rig.file(file)}, sim);
  EXPECT_EQ(r.status, 0) << r.out;

  GenBScript s;
  s.open();
  s.probe_start();
  s.query({0x06, 0xB4, 0x01}, 63);
  s.programming = true;
  s.set_mode(chip::kUnlockMode);
  s.protect(chip::kW1);
  std::string tries;
  for (int attempt = 0; attempt < 3; ++attempt) {
    s.send({0x06, 0xD2, 0x08, 0x01});
    s.wait_in_vain();
    tries += "ksl_k5330_dev_wait_cmd_end: timeout occured (0)!\nksl_k5330_dev_flash_erase: addr: 8000, size: 1000\n";
  }
  s.protect(chip::kLockAll);
  s.close();
  EXPECT_TRANSCRIPT(rig.lines(r), s.lines);
  EXPECT_EQ(r.out, std::string(kBanner) + "\n[config] programming ....\nstart 4k chunk program ...\n" + tries +
                       "***** retry failed *****\nstop 4k chunk program : fail \nIt takes 15005ms\n");
  EXPECT_TRUE(sim.flash == before);
  EXPECT_EQ(sim.restarts, 0);
}

// Generation B: a chunk in the recovery firmware is refused after the identification; nothing is
// sent to the controller after it, and the driver is not rebound.
TEST_F(UpdateTranscriptTest, GenerationBRecoveryFirmwareIsKept) {
  const Bytes file = kszf({{"FRWR", descriptor(0x10000, kFirmware, 0x4124, 0, 0x32000000)},
                           {"CNFG", descriptor(0x61000, kConfig, 0x2222, kAttrConfigIdValid)}});
  SimGenB sim;
  const Bytes before = sim.flash;
  const Outcome r = rig.run({"-d", "i2c-7", "-u", rig.file(file)}, sim);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRANSCRIPT(rig.lines(r), identification(2));
  EXPECT_EQ(r.out, std::string(kBanner) + "Address can not be 397312 \nIt takes 0ms\n");
  EXPECT_TRUE(sim.flash == before);
  EXPECT_TRUE(sim.recovery_intact());
}

// Generation C: the erase, program and checksum passes of a "KZF2" container, then the restart.
TEST_F(UpdateTranscriptTest, GenerationC) {
  const Bytes a = pattern(3000, 0x44);
  const Bytes b = pattern(200, 0x65);
  const std::uint16_t s1 = kzf_signature(0x1234, a.data(), a.size());
  const std::uint16_t s2 = kzf_signature(s1, b.data(), b.size());
  const Bytes file = kzf2({info("v2"), fera(0x10000, 0x2000), fera(0x20000, 0x1000), fbin(0x10000, 0x1000, 0x10000, a),
                           fbin(0x20000, 0x1000, 0x20000, b), fsum(0x1234, s2, {{0x10000, 3000}, {0x20000, 200}}),
                           fsum(7, 7, {})});
  const std::vector<std::string> args = {"-d", "i2c-7", "-u", rig.file(file)};
  const auto make = [] {
    SimGenC sim;
    std::fill_n(sim.flash.begin() + 0x10000, 0x2000, 0x00);  // erased by the first range
    std::fill_n(sim.flash.begin() + 0x20000, 0x1100, 0x5A);  // erased up to 0x21000
    return sim;
  };
  SimGenC sim = make();
  const Outcome r = rig.run(args, sim);
  EXPECT_EQ(r.status, 1) << r.out;

  GenBScript s;
  s.generation_c = true;
  s.open();
  s.probe_start();
  s.query({0x06, 0xB4, 0x01}, 63);
  s.query({0x06, 0xCD}, 10);
  s.query({0x06, 0xE0, 0x08, 0x00, 0x00, 0x00}, 4);
  for (std::size_t off = 0; off < sim.primary.size(); off += 63) s.get(0x0B, 64);
  // Erase pass.
  s.set_mode(chip::kUnlockMode);
  s.protect(chip::kW1);  // 0x10000, 0x20 pages: ends below 0x20000
  s.erase(0x10000, 0x2000);
  s.set_mode(chip::kUnlockMode);
  s.protect(chip::kW2);  // 0x20000, 0x10 pages
  s.erase(0x20000, 0x1000);
  s.protect(chip::kLockAll);
  // Program pass.
  s.set_mode(chip::kUnlockMode);
  s.protect(chip::kW1);  // 0x10000, 11 pages of the 3000 bytes
  s.erase(0x10000, 0x1000);
  s.erase(0x10000, 0x1000);
  s.write_flash(a.data(), 0x10000, 3000);
  s.set_mode(chip::kUnlockMode);
  s.protect(chip::kW2);  // 0x20000, no whole page
  s.erase(0x20000, 0x1000);
  s.erase(0x20000, 0x1000);
  s.write_flash(b.data(), 0x20000, 200);
  s.protect(chip::kLockAll);
  // Checksum pass: the second range seeded with the first's sum; no ranges, no requests.
  s.set_mode(chip::kUnlockMode);
  s.checksum(0x10000, 3000, 0x1234);
  s.checksum(0x20000, 200, s1);
  s.register_write(0x00801408, 71);
  s.restart();
  s.after_restart(false);
  const Lines lines = rig.lines(r);
  EXPECT_TRANSCRIPT(lines, s.lines);
  char sums[96];
  std::snprintf(sums, sizeof sums, "Checksum psss! (0x%x)\nChecksum psss! (0x7)\nReset device ... \nOperation done!\n",
                s2);
  EXPECT_NE(r.out.find(sums), std::string::npos) << r.out;

  Bytes after = make().flash;
  std::fill_n(after.begin() + 0x10000, 0x2000, 0xFF);
  std::fill_n(after.begin() + 0x20000, 0x1000, 0xFF);
  expect_end_state(sim, written(after, {{0x10000, &a}, {0x20000, &b}}));
}

// A generation-C controller that runs its ISP loader: "ISP" in the fourcc of its 0xF2 reply. It
// takes flash commands in any mode and changes no mode (`stuck_mode`), so the update must not ask.
SimGenC isp_loader() {
  SimGenC sim;
  sim.set_fourcc("ISP ");
  sim.stuck_mode = true;
  return sim;
}

// The ISP loader: identified from the 0xF2 reply alone (no parameters, no sections), then the three
// passes with every mode change left out, the restart, and the rebind; the device is not closed.
TEST_F(UpdateTranscriptTest, GenerationCIspLoader) {
  Bytes a = pattern(600, 0x3B);
  std::fill_n(a.begin() + 61, 61, 0xFF);  // the second segment of the first page: skipped
  const Bytes b = pattern(130, 0x8D);
  const std::uint16_t seed = 0x6C3E;
  const std::uint16_t s1 = kzf_signature(seed, a.data(), a.size());
  const std::uint16_t s2 = kzf_signature(s1, b.data(), b.size());
  // The erase range starts inside a sector; the first program block starts inside a page and the
  // second lies outside every erase range (its own erase clears it).
  const Bytes file = kzf2({info("isp"), fera(0x50800, 0x1800), fbin(0x50000, 0x1000, 0x50010, a),
                           fbin(0x1F000, 0x1000, 0x1F000, b), fsum(seed, s2, {{0x50010, 600}, {0x1F000, 130}})});
  const auto make = [] {
    SimGenC sim = isp_loader();
    std::fill_n(sim.flash.begin() + 0x4F000, 0x4000, 0x00);  // one sector either side of the erase
    std::fill_n(sim.flash.begin() + 0x1E000, 0x3000, 0x5A);
    return sim;
  };
  SimGenC sim = make();
  const Outcome r = rig.run({"-d", "i2c-7", "-u", rig.file(file)}, sim);
  EXPECT_EQ(r.status, 1) << r.out;

  GenBScript s;
  s.generation_c = true;
  s.isp = true;
  s.open();
  s.probe_start();
  // Erase pass: the range 0x50800 + 0x1800 ends below 0x60000, and covers sectors 0x50 and 0x51.
  s.protect(chip::kW3);
  s.erase(0x50800, 0x1800);
  s.protect(chip::kLockAll);
  // Program pass: 0x50010 with two pages ends below 0x60000; 0x1F000 with no whole page below 0x20000.
  s.protect(chip::kW3);
  s.erase(0x50000, 0x1000);
  s.erase(0x50000, 0x1000);
  s.write_flash(a.data(), 0x50010, 600);
  s.protect(chip::kW1);
  s.erase(0x1F000, 0x1000);
  s.erase(0x1F000, 0x1000);
  s.write_flash(b.data(), 0x1F000, 130);
  s.protect(chip::kLockAll);
  // Checksum pass: each range seeded with the sum so far.
  s.checksum(0x50010, 600, seed);
  s.checksum(0x1F000, 130, s1);
  s.register_write(0x00801408, 71);
  s.restart();
  s.after_restart(false);
  EXPECT_TRANSCRIPT(rig.lines(r), s.lines);

  char sum_line[40];
  std::snprintf(sum_line, sizeof sum_line, "Checksum psss! (0x%x)\n", s2);
  EXPECT_EQ(r.out, std::string(kBanner) + "It is ISP mode!\nUse 4k program\nUse 4k program\nbase addr: 0x1f000\n" +
                       sum_line + "Reset device ... \nOperation done!\n" + rebind_and_time(s.lines));

  Bytes after = make().flash;
  std::fill_n(after.begin() + 0x50000, 0x2000, 0xFF);
  std::fill_n(after.begin() + 0x1F000, 0x1000, 0xFF);
  expect_end_state(sim, written(after, {{0x50010, &a}, {0x1F000, &b}}));
}

// Generation B with -k: each chunk in one block, opened by the first range's word, erased whole,
// written, summed and locked; no sector programming, so the length fields still count themselves.
TEST_F(UpdateTranscriptTest, GenerationBInBlocks) {
  const Bytes file = kszf({{"FRWR", descriptor(0x10000, kFirmware, 0x4124, 0, 0x32000000)},
                           {"CNFG", descriptor(0x8000, kConfig, 0x2222, kAttrConfigIdValid)}});
  SimGenB sim;
  const Bytes before = sim.flash;
  const Outcome r = rig.run({"-d", "i2c-7", "-k", "-u", rig.file(file)}, sim);
  EXPECT_EQ(r.status, 1) << r.out;

  GenBScript s;
  s.open();
  s.probe_start();
  s.query({0x06, 0xB4, 0x01}, 63);
  const auto block = [&](const Bytes& payload, std::uint32_t address) {
    s.set_mode(chip::kUnlockMode);
    s.protect(chip::kW1);  // the parameter 0
    s.erase(address, static_cast<std::uint32_t>(payload.size()));
    s.write_flash(payload.data(), address, static_cast<std::uint32_t>(payload.size()));
    s.checksum(address, static_cast<std::uint32_t>(payload.size()));
    s.protect(chip::kLockAll);
  };
  block(kConfig, 0x8000);
  block(kFirmware, 0x10000);
  s.register_write(0x90801408, 27);
  s.restart();
  s.after_restart();
  EXPECT_TRANSCRIPT(rig.lines(r), s.lines);
  expect_end_state(sim, written(before, {{0x8000, &kConfig}, {0x10000, &kFirmware}}));
  EXPECT_NE(r.out.find("Chunk program start...\n"), std::string::npos) << r.out;
}

// With no_force the decision comes before any write: everything current writes nothing and does not
// restart (status 2, the driver still rebound); a configuration at address 0 only restarts.
TEST_F(UpdateTranscriptTest, GenerationANoForce) {
  struct Case {
    const char* name;
    std::uint32_t cfg_address;
    std::uint32_t cfg_version;
    int status;
    bool restart;
  };
  const Case cases[] = {
      {"everything current", 0x6000, 0x1111, 2, false},
      {"configuration at address 0", 0, 0x2222, 1, true},
  };
  for (const Case& c : cases) {
    const Bytes file = kszf({{"FRWR", descriptor(0x2000, kFirmware, 0x3123)},
                             {"CNFG", descriptor(c.cfg_address, kConfig, c.cfg_version, kAttrConfigIdValid)}});
    SimGenA sim;
    const Bytes before = sim.flash;
    const Outcome r = rig.run({"-d", "i2c-7", "-f", "-u", rig.file(file)}, sim);
    EXPECT_EQ(r.status, c.status) << c.name << r.out;
    GenAScript s;
    s.open();
    s.probe_start();
    s.identify();
    if (c.restart) {
      s.reset();
      s.sleep(2000);
    }
    s.close();
    s.rebind();
    EXPECT_TRANSCRIPT(rig.lines(r), s.lines) << c.name;
    EXPECT_TRUE(sim.flash == before) << c.name;
    EXPECT_EQ(sim.resets, c.restart ? 1 : 0) << c.name;
  }
}

// ---- Every message failing in turn ------------------------------------------------------------------

// Fails each message of a good update in turn, once and from there on. No run may report success
// unless the failure came after `tail_text`'s line moved on by `tail_offset` lines (the steps whose
// results the update does not take) or was got over by a retry; a run that succeeds leaves the flash
// as the good run did, and one that fails does not rebind the driver.
template <typename Make>
void sweep(Rig& rig, const Bytes& file, Make make, const char* tail_text, int tail_offset) {
  const std::vector<std::string> args = {"-d", "i2c-7", "-u", rig.file(file)};
  auto good = make();
  const Outcome r = rig.run(args, *good);
  ASSERT_EQ(r.status, 1) << r.out;
  const Lines lines = rig.lines(r);
  const std::size_t tail_line = last_line_with(lines, tail_text);
  ASSERT_LT(tail_line, lines.size()) << tail_text;
  const int tail = messages_before(lines, tail_line + tail_offset);
  for (int i = 0; i < good->messages; ++i) {
    for (const bool dead : {false, true}) {
      auto failing = make();
      (dead ? failing->dead_from : failing->fail_message) = i;
      const Outcome f = rig.run(args, *failing);
      const std::string what = "message " + std::to_string(i) + (dead ? " and all after it" : "") + " failing";
      if (dead && i < tail) {
        EXPECT_EQ(f.status, 0) << what;
      }
      if (f.status != 0) {
        EXPECT_EQ(f.status, 1) << what;
        EXPECT_TRUE(failing->flash == good->flash) << what;
      } else {
        EXPECT_EQ(f.out.find("Rebind driver is done"), std::string::npos) << what;
      }
    }
  }
}

const Bytes kSmallFirmware = pattern(300, 0x17);
const Bytes kSmallConfig = pattern(100, 0x29);

TEST(FailureSweep, GenerationA) {
  Rig rig;
  // Once the last chunk is locked only the mode change back and the restart remain.
  sweep(rig,
        kszf({{"FRWR", descriptor(0x2000, kSmallFirmware, 0x3124)},
              {"CNFG", descriptor(0x6000, kSmallConfig, 0x2222, kAttrConfigIdValid)}}),
        [] { return std::make_unique<SimGenA>(); }, ") 08 85 02 00 00 a5", 1);
}

TEST(FailureSweep, GenerationB) {
  Rig rig;
  // Once the last chunk is locked only the restart remains.
  sweep(rig,
        kszf({{"FRWR", descriptor(0x10000, kSmallFirmware, 0x4124, 0, 0x32000000)},
              {"CNFG", descriptor(0x8000, kSmallConfig, 0x2222, kAttrConfigIdValid)}}),
        [] { return std::make_unique<SimGenB>(); }, ") 06 d4 fc 00 03 ff", 1);
}

// Generation C in its normal firmware and in its ISP loader (no mode changes). The erase range
// reaches a sector beyond the program block's, so only the erase pass clears it.
TEST(FailureSweep, GenerationC) {
  Rig rig;
  const Bytes a = pattern(130, 0x44);
  const std::uint16_t sum = kzf_signature(0x0BAD, a.data(), a.size());
  const Bytes file =
      kzf2({fera(0x10000, 0x2000), fbin(0x10000, 0x1000, 0x10000, a), fsum(0x0BAD, sum, {{0x10000, 130}})});
  for (const bool isp : {false, true}) {
    SCOPED_TRACE(isp ? "ISP loader" : "normal firmware");
    const auto make = [isp] {
      auto sim = isp ? std::make_unique<SimGenC>(isp_loader()) : std::make_unique<SimGenC>();
      std::fill_n(sim->flash.begin() + 0x10000, 0x2000, 0x00);
      return sim;
    };
    // Once the sums are in only the restart remains.
    sweep(rig, file, make, ") 06 df 08 14 80 00", 0);
  }
}

}  // namespace
}  // namespace panelsmith
