// The feature-report primitives, the register accessors and the device helper.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "hid_protocol.h"
#include "test_support.h"

namespace lumetra::testing {
namespace {

using ::testing::ElementsAreArray;

// One row of the table test. The four results are compared exactly, so a row whose `out` and `err`
// are empty also demands that nothing is printed, and `wire` must hold every feature report in
// order.
struct AccessCase {
  const char* name;
  int ic;
  bool burst;                                    // initBurst before the action
  std::function<void(SimController&)> setup;     // faults and register contents
  std::function<int(RegisterAccessor&)> action;  // returns what the test compares with `result`
  int result;
  std::vector<std::string> wire;                 // the feature reports, in order
  std::string out;                               // printed on standard output
  std::string err;                               // printed on standard error
};

// For rows that need no faults or contents. The test calls `setup` unconditionally, and an empty
// std::function would throw there.
void none(SimController&) {}

std::vector<std::string> repeat(std::vector<std::string> lines, int times) {
  std::vector<std::string> all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), lines.begin(), lines.end());
  return all;
}

class AccessTest : public PadforgeTest, public ::testing::WithParamInterface<AccessCase> {};

// The simulator is replaced first, because `setup` has to act on the new one; its faults and
// contents are then in place before the accessor sends anything.
TEST_P(AccessTest, SendsTheseReportsAndReturnsThis) {
  const AccessCase& c = GetParam();
  make(c.ic);
  c.setup(*sim);
  auto accr = accessorFor(c.ic, *dev);
  // Rows with `burst` false show the fallback: without initBurst the same burst calls turn into
  // single register accesses.
  if (c.burst) accr->initBurst();
  EXPECT_EQ(c.action(*accr), c.result);
  EXPECT_THAT(wire(), ElementsAreArray(c.wire));
  EXPECT_EQ(out(), c.out);
  EXPECT_EQ(err(), c.err);
}

// Static so that lambdas without captures can reach it, and larger than the longest read in the
// table (300 bytes). Its contents survive from one row to the next, so a row may only judge bytes
// that its own read has filled.
std::uint8_t buffer[1024];

// Register reports are id, address, bank, value. In the first row 42 selects the system space, 25
// is the address and 13 is bank 3 with the read bit 0x10 added; the reply repeats address and bank
// and carries the value 5A as byte three. User space uses id 43, except that 0x239 sends its user
// read request under 42 and only fetches the reply under 43.
const AccessCase kAccessCases[] = {
    {"SystemReadRequestsWithTheReadBitAndTakesByteThree", 0x255, true,
     [](SimController& s) { s.set_sys(3, 0x25, 0x5A); },
     [](RegisterAccessor& a) { return a.readSysReg(3, 0x25); }, 0x5A,
     {"S 42 25 13 00", "G 42 25 03 5A"}, "", ""},
    {"AThreeByteReplyReadsAsFF", 0x255, true,
     [](SimController& s) { s.set_sys(3, 0x25, 0x5A); s.faults.reply_length = 3; },
     [](RegisterAccessor& a) { return a.readSysReg(3, 0x25); }, 0xFF,
     {"S 42 25 13 00", "G 42 25 03"}, "", ""},
    {"AFailedReplyReadsAsFF", 0x274, true, [](SimController& s) { s.faults.fail_get_feature = true; },
     [](RegisterAccessor& a) { return a.readSysReg(0, 121); }, 0xFF,
     {"S 42 79 10 00", "G 42"}, "", "Failed to HIDIOCGFEATURE: Input/output error\n"},
    {"UserReadOf0x239IsRequestedThroughTheSystemReport", 0x239, true,
     [](SimController& s) { s.set_user(0, 179, 0x12); },
     [](RegisterAccessor& a) { return a.readUserReg(0, 179); }, 0x12,
     {"S 42 B3 10 00", "G 43 B3 00 12"}, "", ""},
    {"UserReadOf0x255IsRequestedThroughTheUserReport", 0x255, true,
     [](SimController& s) { s.set_user(0, 179, 0x12); },
     [](RegisterAccessor& a) { return a.readUserReg(0, 179); }, 0x12,
     {"S 43 B3 10 00", "G 43 B3 00 12"}, "", ""},
    {"UserReadOf0x274IsRequestedThroughTheUserReport", 0x274, true, none,
     [](RegisterAccessor& a) { return a.readUserReg(2, 7); }, 0,
     {"S 43 07 12 00", "G 43 07 02 00"}, "", ""},
    {"WritesCarryAddressBankValue", 0x255, true, none,
     [](RegisterAccessor& a) {
       // Register 37 is 0x25 and 130 is 0x82 on the wire. Bank bytes stay without 0x10 here, which
       // is what tells a write from a read request. The action returns 0 only because the table
       // needs something to compare.
       a.writeSysReg(6, 37, 0x44);
       a.writeUserReg(0, 130, 0x02);
       return 0;
     },
     0, {"S 42 25 06 44", "S 43 82 00 02"}, "", ""},
    {"AFailedWriteIsOnlyReported", 0x255, true, [](SimController& s) { s.faults.fail_set_feature = true; },
     [](RegisterAccessor& a) {
       // The report appears in the transcript although sending it fails, and the call returns
       // normally, so standard error is the only sign of the failure.
       a.writeSysReg(1, 2, 3);
       return 0;
     },
     0, {"S 42 02 01 03"}, "", "Failed to HIDIOCSFEATURE.: Input/output error\n"},
    {"SequentialReadsWrapTheAddressWithinEightBits", 0x255, true, none,
     [](RegisterAccessor& a) { return a.readSysRegs(buffer, 1, 0xFE, 4); }, 4,
     {"S 42 FE 11 00", "G 42 FE 01 00", "S 42 FF 11 00", "G 42 FF 01 00", "S 42 00 11 00",
      "G 42 00 01 00", "S 42 01 11 00", "G 42 01 01 00"},
     "", ""},
    {"SequentialWritesWrapTheAddressToo", 0x274, true, none,
     [](RegisterAccessor& a) {
       // The second byte goes to address 0x00 of the same bank 4; the carry out of the address
       // does not reach the bank.
       const std::uint8_t data[2] = {7, 8};
       a.writeSysRegs(4, 0xFF, data, 2);
       return 0;
     },
     0, {"S 42 FF 04 07", "S 42 00 04 08"}, "", ""},
    {"BurstWriteOf600BytesGoesInThreeRequestDataPairs", 0x239, true, none,
     [](RegisterAccessor& a) {
       // 600 bytes split into 256 + 256 + 88. Each piece gets its own request, whose bank byte is
       // 6 | 0x10 = 0x16 even though data is being written. A burst read differs: one request
       // covers all its pieces.
       const auto data = pattern(600);
       a.burstWriteRegister(6, 38, data.data(), 600);
       return 0;
     },
     0, {"S 42 26 16 00", "S 41 +256", "S 42 26 16 00", "S 41 +256", "S 42 26 16 00", "S 41 +88"}, "", ""},
    {"BurstWriteBeforeInitBurstIsSingleWritesToOneRegister", 0x239, false, none,
     [](RegisterAccessor& a) {
       // The address stays 0x26 for all three bytes, unlike writeSysRegs, which steps it. A burst
       // feeds one register repeatedly, and the fallback has to do the same.
       const std::uint8_t data[3] = {1, 2, 3};
       a.burstWriteRegister(6, 38, data, 3);
       return 0;
     },
     0, {"S 42 26 06 01", "S 42 26 06 02", "S 42 26 06 03"}, "", ""},
    {"BurstReadOf300BytesIsOneRequestAndTwoReads", 0x255, true, none,
     [](RegisterAccessor& a) { return a.burstReadRegister(buffer, 2, 11, 300); }, 300,
     {"S 42 0B 12 00", "G 41 +256", "G 41 +256"}, "", ""},
    {"BurstReadBeforeInitBurstIsSingleReadsOfOneRegister", 0x255, false,
     [](SimController& s) { s.set_sys(2, 11, 0x77); },
     [](RegisterAccessor& a) { return a.burstReadRegister(buffer, 2, 11, 4) * 1000 + buffer[3]; }, 4000 + 0x77,
     repeat({"S 42 0B 12 00", "G 42 0B 02 77"}, 4), "", ""},
    {"BurstReadEndsOnAFailedRead", 0x255, true, [](SimController& s) { s.faults.fail_get_feature = true; },
     [](RegisterAccessor& a) { return a.burstReadRegister(buffer, 2, 11, 300); }, 0, {"S 42 0B 12 00", "G 41 +0"},
     "burstReadRegister() getFeature failed.\n", "Failed to HIDIOCGFEATURE: Input/output error\n"},
    {"BurstReadEndsOnAReplyWithoutData", 0x255, true, [](SimController& s) { s.faults.burst_reply_length = 1; },
     [](RegisterAccessor& a) { return a.burstReadRegister(buffer, 2, 11, 300); }, 0, {"S 42 0B 12 00", "G 41 +0"},
     "burstReadRegister() illegal response from getFeature.\n", ""},
    {"BurstReadKeepsWhatShortRepliesBring", 0x255, true, [](SimController& s) { s.faults.burst_reply_length = 101; },
     [](RegisterAccessor& a) { return a.burstReadRegister(buffer, 2, 11, 250); }, 250,
     {"S 42 0B 12 00", "G 41 +100", "G 41 +100", "G 41 +100"}, "", ""},
};

// GoogleTest accepts only unique names of letters, digits and underscores here, so row names must
// keep to that.
INSTANTIATE_TEST_SUITE_P(Accessors, AccessTest, ::testing::ValuesIn(kAccessCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 300 bytes need two data reports, so the comparison also covers the seam after byte 256. The
// pattern repeats every 251 bytes, not every 256, so a lost, doubled or swapped block would not go
// unnoticed.
TEST_F(PadforgeTest, BurstReadDeliversTheDataAfterTheIdByteInOrder) {
  make(0x239);
  Vrm610RegAccr accr(*dev);
  accr.initBurst();
  const auto data = pattern(300, 5);
  accr.burstWriteRegister(6, 38, data.data(), 300);  // fills the simulated SRAM
  sim->set_sys(6, 37, 0);
  accr.writeSysReg(6, 37, 0x11);  // rewinds it
  std::vector<std::uint8_t> back(300);
  EXPECT_EQ(accr.burstReadRegister(back.data(), 6, 38, 300), 300);
  EXPECT_EQ(back, data);
}

// The simulated node has no input at first, which gives false; three waiting bytes are enough for
// true.
TEST_F(PadforgeTest, ProbeIsTrueOnlyWhenTheNodeDeliversData) {
  vrq625RegAccr accr(*dev);
  EXPECT_FALSE(accr.probe());
  sim->input = {1, 2, 3};
  EXPECT_TRUE(accr.probe());
}

TEST_F(PadforgeTest, DeviceHelperWidensTheSignedIdsAndGivesMinusOneOnFailure) {
  // 0x8001 does not fit a signed 16-bit field, so brace initialisation needs the cast. Widened to
  // int it becomes 0x8001 - 65536 = -32767 and not 32769.
  sim->info = hidraw_devinfo{0x18, static_cast<__s16>(0x8001), 0x7E7E};
  HidDevHelper helper(*dev);
  EXPECT_EQ(helper.getBusType(), 0x18);
  EXPECT_EQ(helper.getVendorId(), -32767);
  EXPECT_EQ(helper.getProductId(), 0x7E7E);
  // The same helper has just returned 0x7E7E, so the -1 also shows that the ids are asked for anew
  // and not remembered.
  sim->faults.fail_raw_info = true;
  EXPECT_EQ(helper.getProductId(), -1);
  EXPECT_EQ(err(), "HIDIOCGRAWINFO failed: Input/output error\n");
}

}  // namespace
}  // namespace lumetra::testing
