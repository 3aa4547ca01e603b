// burnwick's USB transport (comm.cc) over a simulated bus and clock: the device wait, the open and
// claim, writes in 1 MiB pieces, reads that gather pieces within a shrinking time-out.
#include "comm.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"
#include "fake_usb.h"
#include "log.h"
#include "sim_modem.h"

namespace {

using Events = std::vector<std::string>;

// Returns the events of one pass, times over in a row; a count of 0 gives an empty list.
Events repeat(const Events& pass, int times) {
  Events all;
  for (int i = 0; i < times; ++i) all.insert(all.end(), pass.begin(), pass.end());
  return all;
}

// Strings several event lists together in the order given, so an expected record can be put
// together from a prologue, repeated passes and an epilogue.
Events join(std::initializer_list<Events> parts) {
  Events all;
  for (const Events& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Both ends of a test close the transport before they reset the simulated bus, so a device left
// open by a failed test is given back to the bus that handed it out and can't leak into the next
// test's record.
class CommTest : public testing::Test {
 protected:
  void SetUp() override {
    comm_close();
    fake_usb_reset();
    error_clear();
    // The log goes to stdout, which is why the tests capture stdout to see the LOG_ lines.
    log_open("stdout");
  }
  void TearDown() override {
    comm_close();
    fake_usb_reset();
    log_close();
  }
};

// Each case gives the bus contents, the time-out and the exact bus record expected. A vid of 0
// marks a case in which the wait must fail.
TEST_F(CommTest, WaitForDeviceTakesTheFirstSupportedDeviceInListOrder) {
  struct Case {
    std::string name;
    std::vector<FakeUsbDevice> devices;
    int list_fails_from;
    unsigned timeout;
    std::uint16_t vid, pid;
    Events events;
    std::string out, err;
  };
  // A pass that finds nothing is one listing and one sleep. The wait ends only when the slept time
  // exceeds the time-out, so T ms give T / 100 + 1 passes: 300 ms give 4, 500 ms give 6 and 60000
  // ms give 601.
  const Events miss = {"list", "sleep 100"};
  const std::string perror_empty = "can't find usb list: ";
  const std::vector<Case> cases = {
      {"list order, not table order",
       {{0x0000, 0x0000}, {0x1d6b, 0x0002}, {0x8087, 0x07f5}, {0x058b, 0x0041}}, 0, 2000, 0x8087, 0x07f5,
       {"init", "list", "exit"}, "", ""},
      {"each table entry", {{0x8087, 0x07ef}}, 0, 2000, 0x8087, 0x07ef, {"init", "list", "exit"}, "", ""},
      {"8087:0716", {{0x8087, 0x0716}}, 0, 2000, 0x8087, 0x0716, {"init", "list", "exit"}, "", ""},
      {"058b:0041", {{0x1d6b, 0x0003}, {0x058b, 0x0041}}, 0, 2000, 0x058b, 0x0041, {"init", "list", "exit"}, "", ""},
      // More than 2000 ms in steps of 100 ms: 21 passes.
      {"nothing supported", {{0x0000, 0x0041}, {0x8087, 0x0000}, {0x2cb7, 0x0202}}, 0, 2000, 0, 0,
       join({{"init"}, repeat(miss, 21), {"exit"}}), "Error: enumeration timeout\r\n", ""},
      {"an unreadable descriptor ends each pass",
       {{0x8087, 0x07f5, nullptr, true}, {0x8087, 0x07f5}}, 0, 500, 0, 0, join({{"init"}, repeat(miss, 6), {"exit"}}),
       "Error: enumeration timeout\r\n", "can't find usb list information"},
      {"an empty list", {}, 0, 60000, 0, 0, join({{"init"}, repeat(miss, 601), {"exit"}}),
       "Error: enumeration timeout\r\n", perror_empty},
      {"no list", {{0x8087, 0x07f5}}, 1, 300, 0, 0, join({{"init"}, repeat(miss, 4), {"exit"}}),
       "Error: enumeration timeout\r\n", perror_empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bus for each case, so its record starts at "init" and no fault carries over.
    fake_usb_reset();
    fake_usb().devices = c.devices;
    fake_usb().list_fails_from = c.list_fails_from;
    comm_set_timeout(c.timeout);
    // The ids start at 1, so a 0 after a failed wait proves that the call itself cleared them.
    std::uint16_t vid = 1;
    std::uint16_t pid = 1;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int result = comm_wait_for_device(&vid, &pid);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.vid == 0 ? 1 : 0);
    EXPECT_EQ(vid, c.vid);
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(fake_usb().events, c.events);
    EXPECT_EQ(out, c.out);
    // Expected error output is matched only as a prefix, since rfind at position 0 succeeds just
    // when the text begins there; a case without any must print nothing at all.
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind(c.err, 0), 0u) << err;
    }
    EXPECT_EQ(fake_usb().contexts, 0) << "the context is left";
  }
}

// The record pins the order of the libusb calls: the option is set before the listing, and on
// close the handle goes before the context.
TEST_F(CommTest, OpenClaimsInterfaceZeroAndCloseReleasesAll) {
  log_enable(LOG_COMM_FX);
  SimModem sim(SimConfig{});
  fake_usb().devices = {{0x1d6b, 0x0002}, {0x8087, 0x07f5, &sim}};
  testing::internal::CaptureStdout();
  ASSERT_EQ(comm_open(0x8087, 0x07f5), 0);
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  EXPECT_EQ(comm_get_vid_pid(&vid, &pid), 0);
  EXPECT_EQ(vid, 0x8087);
  EXPECT_EQ(pid, 0x07f5);
  comm_close();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fake_usb().events, (Events{"init", "option 3", "list", "open 8087:07f5", "claim 0", "close", "exit"}));
  EXPECT_EQ(out, "LOG_COMM_FX: Open VID/PID 8087/07F5\nLOG_COMM_FX: Comm closed\n");
  // After the close the ids are gone: the call fails and overwrites the 0x8087 that was still in
  // vid.
  EXPECT_EQ(comm_get_vid_pid(&vid, &pid), 1);
  EXPECT_EQ(vid, 0);
  EXPECT_EQ(fake_usb().handles, 0);
  EXPECT_EQ(fake_usb().contexts, 0);

  // An open device with a product id of 0 has no usable ids.
  fake_usb().devices = {{0x8087, 0x0000, &sim}};
  testing::internal::CaptureStdout();
  ASSERT_EQ(comm_open(0x8087, 0x0000), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(comm_get_vid_pid(&vid, &pid), 1);
  // The vendor id is filled in although the call fails; vid was 0 from the check after the close,
  // so this value comes from this call.
  EXPECT_EQ(vid, 0x8087);
}

// Each case breaks one step of comm_open and shows how far it got. A missing device or a refused
// open is tried again until the time-out, while a failed listing or a refused claim ends the open
// at once. This differs from comm_wait_for_device, which keeps trying after a failed listing.
TEST_F(CommTest, OpenFailures) {
  struct Case {
    std::string name;
    void (*setup)(FakeUsb&);
    Events events;
    std::string error;
  };
  const Events retry = {"list", "sleep 100"};
  const std::vector<Case> cases = {
      {"no context", [](FakeUsb& bus) { bus.init_fails = 1; }, {"init"}, "libusb init failed <LIBUSB_ERROR_NO_MEM>\n"},
      {"no list", [](FakeUsb& bus) { bus.list_fails_from = 1; }, {"init", "option 3", "list"},
       "Error: libusb get device list failed"},
      // More than the 1000 ms time-out in steps of 100 ms: 11 passes.
      {"device absent", [](FakeUsb& bus) { bus.devices = {{0x8087, 0x07ef}}; },
       join({{"init", "option 3"}, repeat(retry, 11)}), "Error: enumerataion timeout\n"},
      {"open refused", [](FakeUsb& bus) { bus.open_fails = true; },
       join({{"init", "option 3"}, repeat({"list", "open 8087:07f5", "sleep 100"}, 11)}),
       "Error: enumerataion timeout\n"},
      {"claim refused", [](FakeUsb& bus) { bus.claim_fails = true; },
       {"init", "option 3", "list", "open 8087:07f5", "claim 0"}, "Error: libusb claim interface 0 failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    comm_close();
    fake_usb_reset();
    fake_usb().devices = {{0x8087, 0x07f5}};
    // The fault is set after the default device is in place, so that "device absent" can replace
    // the device list.
    c.setup(fake_usb());
    comm_set_timeout(1000);
    log_enable(LOG_COMM_FX);
    testing::internal::CaptureStdout();
    EXPECT_EQ(comm_open(0x8087, 0x07f5), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fake_usb().events, c.events);
    EXPECT_STREQ(error_text(), c.error.c_str());
    // The error text must also reach the log, with the channel's prefix in front.
    EXPECT_NE(out.find("LOG_COMM_FX: Error: " + c.error), std::string::npos) << out;
    std::uint16_t vid = 1;
    std::uint16_t pid = 1;
    EXPECT_EQ(comm_get_vid_pid(&vid, &pid), 1) << "no device is open";
    // The failed open itself records no "close" or "exit", so it is this call that has to give
    // back the handle and the context, which the two counts then prove.
    comm_close();
    EXPECT_EQ(fake_usb().handles, 0);
    EXPECT_EQ(fake_usb().contexts, 0);
  }
}

// Starts each test with the device open and an empty record, so the events hold nothing but the
// test's own transfers and waits. A failed open in SetUp keeps the test body from running.
class OpenCommTest : public CommTest {
 protected:
  void SetUp() override {
    CommTest::SetUp();
    fake_usb().devices = {{0x8087, 0x07f5, &sim_}};
    ASSERT_EQ(comm_open(0x8087, 0x07f5), 0);
    fake_usb().events.clear();
  }
  // The simulated boot ROM answers the sync with 18 bytes: 00 10 and the version block 42..51.
  void sync() {
    ASSERT_EQ(comm_write(reinterpret_cast<const std::uint8_t*>("ATAT"), 4), 0);
    fake_usb().events.clear();
  }
  // The bus keeps a pointer to this member. Tests that need a new modem assign to it, which leaves
  // the address valid.
  SimModem sim_{SimConfig{}};
};

// 0x280000 + 3 bytes are two full pieces of 1048576 and a rest of 524291. Each piece gets the
// whole 2000 ms; a write's time-out doesn't shrink as a read's does.
TEST_F(OpenCommTest, WritesGoOutInPiecesOfOneMebibyte) {
  log_enable(LOG_COMM_RXTX);
  comm_set_timeout(2000);
  std::vector<std::uint8_t> data(0x280000 + 3);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  fake_usb().devices[0].sim = nullptr;  // a sink
  testing::internal::CaptureStdout();
  ASSERT_EQ(comm_write(data.data(), data.size()), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fake_usb().events, (Events{"out 02 1048576 t=2000 " + render(data.data(), 0x100000),
                                       "out 02 1048576 t=2000 " + render(data.data() + 0x100000, 0x100000),
                                       "out 02 524291 t=2000 " + render(data.data() + 0x200000, 0x80003)}));
  // The dump: the first 32 bytes.
  std::string dump;
  // Two digits, a space and the terminating null fill the four bytes exactly.
  char byte[4];
  for (int i = 0; i < 32; ++i) {
    std::snprintf(byte, sizeof byte, "%02X ", data[static_cast<std::size_t>(i)]);
    dump += byte;
  }
  EXPECT_EQ(out, "LOG_COMM_RXTX: TX: " + dump + "\n");

  // The raw variant: no dump. A piece that moves less than asked ends the write.
  fake_usb().events.clear();
  // The transfer counter isn't touched by clearing the events. Three pieces have gone out, so this
  // picks the fifth transfer, the second piece of the next write; the third piece must then never
  // be sent.
  fake_usb().out_short_at = fake_usb().outs + 2;
  testing::internal::CaptureStdout();
  EXPECT_EQ(comm_write_raw(data.data(), data.size()), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(fake_usb().events.size(), 2u);
  EXPECT_STREQ(error_text(), "Error: requested length was not fully written \n");
}

TEST_F(OpenCommTest, ReadsGatherPiecesWithinTheTimeOut) {
  log_enable(LOG_COMM_RXTX);
  sync();
  fake_usb().in_piece = 1;
  comm_set_timeout(18 * 20);  // exactly the 18 passes' waits
  std::uint8_t buf[18] = {};
  testing::internal::CaptureStdout();
  ASSERT_EQ(comm_read(buf, sizeof buf), 0) << error_text();
  const std::string out = testing::internal::GetCapturedStdout();
  Events expected;
  // One byte per pass: the length asked for falls from 18 to 1 and the time-out from 360 to 20 ms.
  for (unsigned pass = 0; pass < 18; ++pass) {
    expected.push_back("in 83 " + std::to_string(18 - pass) + " t=" + std::to_string(360 - 20 * pass) + " -> 1");
    expected.push_back("sleep 20");
  }
  EXPECT_EQ(fake_usb().events, expected);
  EXPECT_EQ(out, "LOG_COMM_RXTX: RX: 00 10 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51 \n");

  // One pass more than the time-out allows: a time-out, although every byte arrived.
  sim_ = SimModem(SimConfig{});
  sync();
  // With 359 ms the 18th transfer still gets 19 ms and succeeds, but the 20 ms wait after it
  // overruns the time-out.
  comm_set_timeout(18 * 20 - 1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(comm_read(buf, sizeof buf), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_STREQ(error_text(), "Error: read timeout\n");
}

// The second transfer gets 101530 - 20 = 101510 ms, so a delay of 101510 just fits and 101511
// fails, while the first transfer has room for both. Only the 20 ms waits are taken off the
// time-out, not the time spent inside a transfer: otherwise the first delay would have left almost
// nothing for the second.
TEST_F(OpenCommTest, EachPieceWaitsTwentyMillisecondsLessThanTheOneBefore) {
  log_enable(LOG_COMM_FX);
  struct Case {
    unsigned delay;
    int result;
    std::string last;
    std::string error;
  };
  const std::vector<Case> cases = {
      {101510, 0, "in 83 1 t=101510 -> 1", ""},
      {101511, 1, "in 83 1 t=101510 -> timeout", "Error: Read failed <LIBUSB_ERROR_TIMEOUT> \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    sim_ = SimModem(SimConfig{});
    sync();
    fake_usb().in_piece = 1;
    fake_usb().in_delay_ms = c.delay;
    comm_set_timeout(101530);
    // Without this the text of an earlier failure could stand where the good case expects none.
    error_clear();
    std::uint8_t buf[2];
    testing::internal::CaptureStdout();
    EXPECT_EQ(comm_read(buf, sizeof buf), c.result);
    const std::string out = testing::internal::GetCapturedStdout();
    const Events& events = fake_usb().events;
    // Stops here if the record is too short for the three indexed checks below.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0], "in 83 2 t=101530 -> 1");
    EXPECT_EQ(events[1], "sleep 20");
    EXPECT_EQ(events[2], c.last);
    // Success is two transfers with a wait after each; a failure stops right at the second
    // transfer.
    EXPECT_EQ(events.size(), c.result == 0 ? 4u : 3u) << "no wait after a failed transfer";
    EXPECT_STREQ(error_text(), c.error.c_str());
    EXPECT_EQ(out.find("LOG_COMM_FX: comm_read: 2 bytes\n"), 0u) << out;
    if (c.result != 0) {
      EXPECT_NE(out.find("LOG_COMM_FX: Error: " + c.error), std::string::npos) << out;
    }
  }
}

}  // namespace
