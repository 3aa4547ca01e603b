// Identification of the controller: the firmware id, the family and the generation's own part.

#include <gtest/gtest.h>

#include <string>

#include "chip_test_support.h"
#include "sim_gen_a.h"
#include "sim_gen_b.h"

namespace panelsmith {
namespace {

using namespace panelsmith::testing;

// One row of the table: setup receives both simulators, changes the one it needs and sets use_b to
// have generation B answer. It is a plain function pointer, so the lambdas in the rows cannot
// capture anything.
struct ProbeCase {
  const char* name;
  void (*setup)(SimGenA&, SimGenB&, bool& use_b);
  int result;
  // Compared only when result is nonzero; a row that expects 0 does not have its flags checked.
  std::uint32_t flags;       // dev_flags after the probe
  // Searched for as a substring of the whole output, so it may span several lines, as in
  // GenerationB5332VerC; nullptr skips the search.
  const char* line;          // a line that must appear (info option on)
};

const ProbeCase kProbeCases[] = {
    {"GenerationAThroughF4", [](SimGenA&, SimGenB&, bool&) {}, 1, DEV_GEN_A, "It is KQT5315 or KQT5310 !\n"},
    {"GenerationAWithoutMarkerOrDescriptor", [](SimGenA& a, SimGenB&, bool&) { a.f4_marker = false; }, 0,
     DEV_ISP, "Get device desc error !\n"},
    {"GenerationAWithoutMarkerWithDescriptors",
     [](SimGenA& a, SimGenB&, bool&) {
       // Same missing marker as in the row above, which ends in 0; the legacy descriptors alone
       // turn the outcome into generation A.
       a.f4_marker = false;
       a.legacy_descriptors = true;
     },
     1, DEV_GEN_A, "It is KQT5315 or KQT5310 !\n"},
    {"RecoveryFirmware", [](SimGenA& a, SimGenB&, bool&) { a.firmware_id = 0xFFFF1234; }, 1, DEV_GEN_A,
     "It is KQT5310 recovery fw !\n"},
    {"UnknownFamilyWithMarker", [](SimGenA& a, SimGenB&, bool&) { a.firmware_id = 0x60001234; }, 1,
     DEV_GEN_A | DEV_UNKNOWN, nullptr},
    {"ZeroFirmwareIdThreeTimes", [](SimGenA& a, SimGenB&, bool&) { a.zero_firmware_ids = 3; }, 0, DEV_ISP,
     "Can't get fw id, should be in ISP mode !\n"},
    {"ZeroFirmwareIdTwiceThenAnId", [](SimGenA& a, SimGenB&, bool&) { a.zero_firmware_ids = 2; }, 1, DEV_GEN_A,
     nullptr},
    {"GenerationB5332VerC",
     [](SimGenA&, SimGenB&, bool& use_b) { use_b = true; }, 1, DEV_GEN_B_5332, "It is KQT5330 alike !\nKQT5332_VerC\n"},
    {"GenerationB5332VerA",
     [](SimGenA&, SimGenB& b, bool& use_b) {
       use_b = true;
       b.set_signature(kSig5332A);
     },
     1, DEV_GEN_B_5332, "KQT5332_VerA\n"},
    {"GenerationB5330",
     [](SimGenA&, SimGenB& b, bool& use_b) {
       use_b = true;
       b.set_signature(kSig5330B);
     },
     1, DEV_GEN_B_5330, "KQT5330_VerB\n"},
    {"GenerationBUnknownSignatureFallsBackToF4",
     [](SimGenA&, SimGenB& b, bool& use_b) {
       use_b = true;
       b.set_signature({1, 2, 3, 4, 5, 6, 7, 8});
     },
     0, DEV_GEN_B_5330, "Can't get platform identify!\n"},
};

class ProbeTest : public ChipTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTest, ClassifiesTheController) {
  const ProbeCase& c = GetParam();
  SimGenA a;
  SimGenB b;
  bool use_b = false;
  c.setup(a, b, use_b);
  // Has to be set before identify runs, because the expected lines are looked for in what that
  // call prints.
  options.option_flags = OPT_INFO;
  // The two simulators are different types, so one side is cast to the shared base. Both branches
  // are then references to that base, and the chosen simulator itself is passed, not a copy.
  const int result = identify(use_b ? static_cast<touch::testing::SimI2cDevice&>(b) : a);
  EXPECT_EQ(result, c.result) << output();
  if (c.result) {
    EXPECT_EQ(ctx.sysinfo.dev_flags, c.flags);
  }
  if (c.line) {
    EXPECT_NE(output().find(c.line), std::string::npos) << output();
  }
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Probe, ProbeTest, ::testing::ValuesIn(kProbeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChipTest, ProbeStoresTheIdentityAndTheGenerationAParameters) {
  SimGenA a;
  ASSERT_EQ(identify(a), 1) << output();
  const SystemInfo& s = ctx.sysinfo;
  EXPECT_EQ(s.firmware_id, a.firmware_id);
  EXPECT_EQ(s.hardware_id, 0x01027401u);
  EXPECT_EQ(s.config_checksum, 0x00C0FFEEu);
  EXPECT_EQ(s.vendor_id, 0x2B4Au);
  EXPECT_EQ(s.platform_id, 0x42);
  EXPECT_EQ(s.xml_id1, 0x1111);
  EXPECT_EQ(s.gen_a.protocol_version, 0x01000006u);
  EXPECT_EQ(s.gen_a.firmware_image_addr, 0x2000u);
  EXPECT_EQ(s.gen_a.param_clone_addr, 0x5000u);
  EXPECT_NE(ctx.ops.program_chunk, nullptr);
  EXPECT_EQ(ctx.bus.phase, 2);
}

TEST_F(ChipTest, ParameterCountBeyondTheReplyCopiesOnlyTheReply) {
  SimGenA a;
  a.f4_count = 0xFFFF;
  ASSERT_EQ(identify(a), 1);
  // Bytes 10-55 of the reply; the count field itself lands at bytes 2-3 of the block.
  EXPECT_EQ(ctx.sysinfo.params[45], a.f4_params[45]);
  // Bytes 10 to 55 are 46 bytes and fill indexes 0 to 45. Index 46 is the first one past the reply
  // and must stay zero, although the count of 0xFFFF asks for far more.
  EXPECT_EQ(ctx.sysinfo.params[46], 0x00);
  EXPECT_EQ(ctx.sysinfo.params[63], 0x00);
}

TEST_F(ChipTest, ProbeOfAnotherReportId) {
  // A controller that answers report 0xF2 with report 0x05.
  class OtherReport final : public SimGenA {
    Bytes get_report(std::uint8_t id) override {
      Bytes r = SimGenA::get_report(id);
      // Only the first byte of this one reply changes; the rest of the simulator behaves as usual,
      // so the mismatched id is the sole cause of the failure.
      if (id == 0xF2) r[0] = 0x05;
      return r;
    }
  } device;
  EXPECT_EQ(identify(device), 0);
  // Compared whole, so any further message from a later step would fail the test.
  EXPECT_EQ(output(), "Firmware id packet error !\n");
  // The probe fails before the working record is taken; only the state bit is set.
  EXPECT_EQ(ctx.sysinfo.dev_flags, DEV_ISP);
}

TEST_F(ChipTest, ProbeOfAnIspLoaderStartsTheRecoveryFirmwareEachTime) {
  SimGenB b;
  b.set_firmware_id(0);
  std::memcpy(b.f2.data() + 38, "ISP", 3);
  layer.verbose = true;
  EXPECT_EQ(identify(b), 0);
  // The id stays zero, so each of the three attempts starts the firmware at 0x61000 again, with
  // one unlock per start.
  EXPECT_EQ(b.run_from, (std::vector<std::uint32_t>{0x61000, 0x61000, 0x61000}));
  EXPECT_EQ(b.loader_unlocks, 3);
  EXPECT_NE(output().find("It is maybe KQT5332 ISP\nRerun Recovery fw \n"), std::string::npos);

  // The counterpart without the "ISP" letters: the id is zero here too, yet nothing may be
  // started.
  SimGenB plain;
  plain.set_firmware_id(0);
  attach(plain);
  EXPECT_EQ(ksl_i2c_probe(ctx, &ctx.sysinfo), 0);
  EXPECT_TRUE(plain.run_from.empty());
}

TEST_F(ChipTest, NoPlainI2cStopsTheIdentification) {
  // The node gets its zero before identify runs; a controller is still handed over, so the failure
  // comes from the node and not from a missing device.
  bus.add_node("/dev/i2c-7", 0);
  SimGenA a;
  EXPECT_EQ(identify(a), 0);
  EXPECT_EQ(output(), "device ptr is null !\n");
}

}  // namespace
}  // namespace panelsmith
