// The HID firmware update against a simulated controller speaking the report 10 / 11 protocol.

#include <gmock/gmock.h>

#include <map>

#include "fixture.h"
#include "orvan_protocol.h"
#include "sim_hid.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the HID update against a simulated controller and judges it by the partitions and start
// commands that controller took, the printed text and the simulated clock. Tests go in through
// run_hid with command-line arguments, which yields an exit code, or straight through
// hid_update_main and hid_update_bootloader, which yield a signed result and a separate status.
// The image carries another version than the controller, so an unforced update gets past the
// version check unless a test changes that. Tests that need a clean controller build their own,
// with an Env around the shared port and output streams.
class HidUpdateTest : public HidrawTest<SimHidController> {
 protected:
  // The image must cover every range the tests slice. The built-in layout ends at 240 + 12 = 252
  // KiB and the furthest entry 9 ends at 2 + 257 = 259 KiB, so 260 KiB is enough.
  HidUpdateTest() {
    image = make_image(260 * 1024, 0x0200);
    sim.info[52] = 0x01, sim.info[53] = 0x00;  // the controller runs version 0x0100
    path = write_file(image);
  }
  // Cuts the expected partition data out of the image. Nothing checks the range, so start plus
  // size must stay within the image's 260 KiB.
  std::vector<std::uint8_t> slice(std::uint32_t start_kib, std::uint32_t size_kib) const {
    return {image.begin() + start_kib * 1024, image.begin() + (start_kib + size_kib) * 1024};
  }

  std::vector<std::uint8_t> image;
  std::string path;
  OrvanOptions opts;
  OrvanDeviceIds ids;
  // Filled by the update beside its result: a byte such as 0x77 or 0xB3, or a negative code such
  // as -253 when the update gave up by itself.
  std::int32_t status = 0;
};

TEST_F(HidUpdateTest, MainCodeSendsThePartitionsInOrderAndRebinds) {
  EXPECT_EQ(run_hid({"-l", "-U", path}), 0);
  ASSERT_EQ(sim.received.size(), 2u);
  EXPECT_EQ(sim.received[0].first, 0xA1);
  EXPECT_EQ(sim.received[0].second, slice(0, 127));
  EXPECT_EQ(sim.received[1].first, 0xA2);
  // The second partition starts at 129 KiB although the first ends at 127, so the 2 KiB between
  // them are not sent.
  EXPECT_EQ(sim.received[1].second, slice(129, 111));
  // With 64-byte chunks, 127 KiB make 127 * 1024 / 64 = 2032 chunks and 111 KiB make 1776.
  EXPECT_EQ(sim.chunks, 2032 + 1776);
  // One start command covers the whole main code update, not one for each partition.
  EXPECT_EQ(sim.starts, std::vector<std::uint8_t>{orvan::kHidStartMain});
  const std::string text = out();
  EXPECT_THAT(text, HasSubstr("[new]Sending trunk 1/2032 of 127 kb\r"));
  // Progress lines end in a carriage return and overwrite each other; the last chunk of a
  // partition adds the newline.
  EXPECT_THAT(text, HasSubstr("[new]Sending trunk 2032/2032 of 127 kb\r\n"));
  EXPECT_THAT(text, HasSubstr("Update succeed!\n"));
  // The successful update asks for the rebind.
  EXPECT_EQ(port.rebinds, 1);
  EXPECT_EQ(port.rebind_vendor, 0x4858u);
  EXPECT_EQ(port.rebind_product, 0x2A07u);
  EXPECT_THAT(text, HasSubstr("It takes "));
  EXPECT_EQ(sim.open_fds, 0);
  // 0.1 ms after each chunk, 500 ms after the success.
  EXPECT_EQ(clock.now(), (2032 + 1776) * std::chrono::microseconds(100) + std::chrono::milliseconds(500));
}

TEST_F(HidUpdateTest, VersionCheckAndForce) {
  // The version is stored high byte first, so 0x02, 0x00 reads as 0x0200.
  sim.info[52] = 0x02, sim.info[53] = 0x00;  // same version as the image
  opts.fw_path = path.c_str();
  debug_log = 1;
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), 1);
  EXPECT_TRUE(sim.starts.empty());
  EXPECT_THAT(out(), HasSubstr("fw_ver_bin = 00000200; fw_ver_ic = 00000200\nVersion identical, update no go!\n"));

  // Forced without an information report: the built-in layout, no version check.
  sim.info_fails = true;
  // Without a report and without force the update is refused with 1, the same result as for an
  // identical version.
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), 1);
  opts.flags = FLAG_FORCE;
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), 0);
  EXPECT_EQ(status, 0x77);
  ASSERT_EQ(sim.received.size(), 2u);
  // Partition 0xA2 at 129 KiB shows that the built-in layout was used, as no layout could be read
  // from the controller.
  EXPECT_EQ(sim.received[1].second, slice(129, 111));
}

TEST_F(HidUpdateTest, BusyPastSevenSecondsTimesOut) {
  // -1 keeps the controller busy for good, so only the update's own time limit can end the
  // polling.
  sim.busy_polls = -1;
  debug_log = 1;
  opts.fw_path = path.c_str();
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), -5);
  EXPECT_EQ(status, -253);
  EXPECT_THAT(out(), HasSubstr("Polling for 0xA1 timeout!\n"));
  // 24 waits of 300 ms: the poll at 7.2 s is the first at 7 whole seconds.
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(7200));

  // A short busy spell is waited out, with either busy answer.
  sim.busy_polls = 3;
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), 0);
  sim.busy_byte = 0x00;
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), 0);
}

TEST_F(HidUpdateTest, NoBootloaderRunsTheBootloaderUpdateFirst) {
  sim.refuse_main_without_bootloader = true;
  EXPECT_EQ(run_hid({"-l", "-A", path}), 0);
  // The first main start is answered with 0xC1, the bootloader goes in, and the main code is then
  // started again from the beginning.
  EXPECT_EQ(sim.starts, (std::vector<std::uint8_t>{orvan::kHidStartMain, orvan::kHidStartBootloader,
                                                   orvan::kHidStartMain}));
  ASSERT_EQ(sim.received.size(), 3u);
  EXPECT_EQ(sim.received[0].first, 0xAB);
  // The refused first start delivered no data, so the bootloader's 12 KiB at 240 KiB are the first
  // partition received.
  EXPECT_EQ(sim.received[0].second, slice(240, 12));
  EXPECT_THAT(out(), HasSubstr("Can't update Main code due to no Bootloader(0xC1)!\n"
                               "polling for 0xA1, but result(0xC1) not expected!\n"));
  EXPECT_THAT(out(), HasSubstr("Bootloader update succeed!\n"));

  // Without that answer, the main code goes first and then the bootloader.
  SimHidController fresh;
  // A controller of its own keeps the start commands of the run above out of this comparison.
  Env fresh_env(port, fresh, clock, env.out, env.err);
  EXPECT_EQ(run_with(fresh_env, {"-A", path}), 0);
  EXPECT_EQ(fresh.starts, (std::vector<std::uint8_t>{orvan::kHidStartMain, orvan::kHidStartBootloader}));
}

TEST_F(HidUpdateTest, FailureReasons) {
  debug_log = 1;
  opts.fw_path = path.c_str();
  sim.final_byte = 0xB3;
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), -5);
  EXPECT_EQ(status, 0xB3);
  EXPECT_THAT(out(), HasSubstr("polling for 0xB1, but result(0xB3) not expected!\nUpdate failed, reason PW\n"));
  // The same byte 0xB3 is worded differently by the two updates: "reason PW" for the main code,
  // "wrong PW" for the bootloader.
  EXPECT_EQ(hid_update_bootloader(hid_env, &opts, &ids, &status), -5);
  EXPECT_THAT(out(), HasSubstr("polling for 0xB1, but result(0xB3) not expected!\nUpdate failed, wrong PW\n"));
  // The rebind flag belongs to a successful update; a failed one must leave it clear.
  EXPECT_EQ(opts.flags & FLAG_REBIND, 0);
  // 0xB6 stands for a byte without a text of its own: only the polling line is printed, with no
  // reason after it.
  const std::pair<std::uint8_t, const char*> reasons[] = {
      {0xB2, "Update failed\n"}, {0xB4, "Update failed, reason erase flash\n"},
      {0xB5, "Update failed, flash programming\n"}, {0xB6, ""}};
  for (const auto& [byte, reason] : reasons) {
    sim.final_byte = byte;
    const std::size_t at = out().size();
    EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), -5);
    EXPECT_EQ(status, byte);
    char line[64];
    std::snprintf(line, sizeof line, "polling for 0xB1, but result(0x%X) not expected!\n", byte);
    // Joining the three parts into one string also proves that nothing is printed between them,
    // which is what checks the empty reason of 0xB6.
    EXPECT_THAT(out().substr(at), HasSubstr(std::string(line) + reason + "free fw data\n"));
  }

  // A main update that fails otherwise ends operation 7.
  const std::size_t before = out().size();
  // The controller still answers 0xB6 from the last round of the loop. The exit code is the
  // result's low byte: -5 & 0xFF = 251.
  EXPECT_EQ(run_hid({"-A", path}), 251);
  EXPECT_THAT(out().substr(before), ::testing::EndsWith("free fw data\nhid_main_update no go, errorCode = -5\n"));
}

TEST_F(HidUpdateTest, ControllerEndings) {
  // One way for the controller to break off an update. The fault is a plain function pointer, so
  // the lambdas in the table cannot capture anything.
  struct Case {
    const char* name;
    void (*fault)(SimHidController&);
    bool bootloader;
    // The controller's own byte where it gave an unexpected answer, a negative code where it fell
    // silent or refused a chunk.
    std::int32_t status;
    const char* text;
    int min_seconds;  // simulated time the update took, in whole seconds
  };
  const Case cases[] = {
      {"no main code", [](SimHidController& c) { c.refuse_bootloader = true; }, true, 0xC2,
       "Can't update Bootloader due to no Main code(0xC2)!\npolling for 0xAB, but result(0xC2) not expected!\n", 0},
      {"another partition asked for", [](SimHidController& c) { c.main_wants = {{0xA2, 111}}; }, false, 0xA2,
       "Initializing HID FW update....\npolling for 0xA1, but result(0xA2) not expected!\n", 0},
      {"silent after the main code", [](SimHidController& c) { c.silent_after_last = true; }, false, -253,
       "[new]Sending trunk 1776/1776 of 111 kb\r\nPolling for B1 timeout!\n", 30},
      {"silent after the bootloader", [](SimHidController& c) { c.silent_after_last = true; }, true, -253,
       "[new]Sending trunk 192/192 of 12 kb\r\nPolling for B1 timeout!\n", 30},
      {"a chunk refused", [](SimHidController& c) { c.refuse_chunk = 2; }, false, -252,
       "[new]Sending trunk 2/2032 of 127 kb\rsend firmware trunk: 2/2032 of 127 kb failed!\n", 0},
  };
  debug_log = 1;
  opts.fw_path = path.c_str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new controller for each case keeps one fault from leaking into the next. It takes over the
    // fixture's information, and with it version 0x0100, so the version check does not stop the
    // main code cases.
    SimHidController controller;
    controller.info = sim.info;
    c.fault(controller);
    // The time limits below are measured from zero, so each case needs its own clock.
    touch::testing::SimClock case_clock;
    Env case_env(port, controller, case_clock, env.out, env.err);
    const std::size_t before = out().size();
    const int result = c.bootloader ? hid_update_bootloader(case_env, &opts, &ids, &status)
                                    : hid_update_main(case_env, &opts, &ids, &status);
    EXPECT_EQ(result, -5);
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(out().substr(before), HasSubstr(c.text));
    EXPECT_GE(case_clock.now(), std::chrono::seconds(c.min_seconds));
    // The one-second window leaves room for the chunk pauses on top of the 30 s silence, at most
    // 3808 * 0.1 ms = 380.8 ms.
    EXPECT_LT(case_clock.now(), std::chrono::seconds(c.min_seconds + 1));
    EXPECT_EQ(opts.flags & FLAG_REBIND, 0);
    EXPECT_EQ(controller.open_fds, 0);
  }
}

TEST_F(HidUpdateTest, ImageAndNodeFailures) {
  // A partition past the end of the image is refused before the update starts.
  const std::string short_path = write_file(make_image(200 * 1024), "short.bin");
  opts.fw_path = short_path.c_str();
  sim.info[52] = 0;
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), -61);
  EXPECT_EQ(status, -255);
  EXPECT_TRUE(sim.starts.empty());
  EXPECT_EQ(sim.open_fds, 0);

  opts.fw_path = "/nonexistent.bin";
  // An image file that cannot be read gives the same result and status as one that is too short.
  EXPECT_EQ(hid_update_bootloader(hid_env, &opts, &ids, &status), -61);
  EXPECT_EQ(status, -255);

  NoHidraw none;
  Env none_env(port, none, clock, env.out, env.err);
  opts.fw_path = path.c_str();
  EXPECT_EQ(hid_update_main(none_env, &opts, &ids, &status), kErrNoDevice);
  EXPECT_EQ(status, -256);

  // A descriptor without the data report, with a data report without room, or whose status report
  // is not one byte fails before anything is sent, the status left as it was.
  const std::vector<std::uint8_t> descriptors[] = {
      {0x85, 0x0B, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x02, 0xC0},
      {0x75, 0x08, 0x85, 0x0A, 0x95, 0x00, 0xB1, 0x02, 0x85, 0x0B, 0x95, 0x01, 0xB1, 0x02, 0xC0},
      {0x75, 0x08, 0x85, 0x0A, 0x95, 0x40, 0xB1, 0x02, 0x85, 0x0B, 0x95, 0x02, 0xB1, 0x02, 0xC0},
  };
  // In the second descriptor report 10 has count 0 and so 0 bytes; in the third it has 64 bytes,
  // but report 11 has 2 instead of 1.
  for (const auto& descriptor : descriptors) {
    sim.descriptor = descriptor;
    for (bool bootloader : {false, true}) {
      // Cleared before each call, so the 0x77 found afterwards was written by that call. A good
      // update leaves the same value, so here only the result -5 tells the failure.
      status = 0;
      EXPECT_EQ(bootloader ? hid_update_bootloader(hid_env, &opts, &ids, &status)
                           : hid_update_main(hid_env, &opts, &ids, &status),
                -5);
      EXPECT_EQ(status, 0x77);
      EXPECT_TRUE(sim.starts.empty());
      EXPECT_EQ(sim.open_fds, 0);
    }
  }
}

// The information report counts when the controller's answer holds what the update uses: the
// layout's first nine entries and the version after them (54 bytes) for the main code, entry 9
// (50 bytes) for the bootloader. A shorter answer counts as none.
TEST_F(HidUpdateTest, InformationReportLength) {
  using Want = SimHidController::Want;
  // Each pair of cases sits on both sides of a length limit. A layout entry takes 5 bytes, so
  // entry 9 ends at 10 * 5 = 50 bytes, and the version at offsets 52 and 53 needs 54.
  struct Case {
    const char* name;
    bool bootloader;
    std::uint16_t flags;
    std::size_t answered;
    int result;
    std::vector<Want> received;  // id and size; the start comes from the layout used
    const char* line;            // printed on the way, or null
  };
  const Case cases[] = {
      {"main code, 54 bytes: the controller's layout", false, 0, 54, 0, {{0xA3, 1}, {0xA4, 2}},
       "fw_ver_bin = 00000200; fw_ver_ic = 00000100\n"},
      {"main code, 53 bytes: no report", false, 0, 53, 1, {}, "Version identical, update no go!\n"},
      {"forced main code, 53 bytes: the built-in layout", false, FLAG_FORCE, 53, 0, {{0xA1, 127}, {0xA2, 111}},
       nullptr},
      {"bootloader, 50 bytes: entry 9", true, 0, 50, 0, {{0xAC, 1}}, nullptr},
      {"bootloader, 49 bytes: the built-in entry", true, 0, 49, 0, {{0xAB, 12}}, nullptr},
  };
  debug_log = 1;
  // Start of each partition in KiB: 0xA3, 0xA4 and 0xAC as set in the controller's layout below,
  // the others from the built-in layout. The id received therefore tells which layout was used.
  const std::map<std::uint8_t, std::uint32_t> starts = {{0xA3, 5}, {0xA4, 7}, {0xA1, 0}, {0xA2, 129}, {0xAC, 3},
                                                        {0xAB, 240}};
  opts.fw_path = path.c_str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidController controller;
    controller.info = sim.info;
    controller.set_entry(0, 0xA3, 5, 1);
    controller.set_entry(1, 0xA4, 7, 2);
    controller.set_entry(9, 0xAC, 3, 1);
    controller.answer_len[5] = c.answered;
    // The controller asks for just the partitions the case expects; an update working from the
    // other layout would meet a request for a different id.
    controller.main_wants = c.received;
    controller.bootloader_wants = c.received;
    Env case_env(port, controller, clock, env.out, env.err);
    // Assigned afresh for each case, because opts is shared and a force flag must not carry over.
    opts.flags = c.flags;
    const std::size_t before = out().size();
    EXPECT_EQ(c.bootloader ? hid_update_bootloader(case_env, &opts, &ids, &status)
                           : hid_update_main(case_env, &opts, &ids, &status),
              c.result);
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> received;
    for (const Want& w : c.received) received.push_back({w.id, slice(starts.at(w.id), w.size_kib)});
    EXPECT_EQ(controller.received, received);
    // A refused update sends no start command, and an accepted one sends a single start even for
    // two partitions.
    EXPECT_EQ(controller.starts.size(), c.received.empty() ? 0u : 1u);
    if (c.line) {
      EXPECT_THAT(out().substr(before), HasSubstr(c.line));
    }
  }
}

// The bootloader's partition: entry 9 of the layout, or the built-in one.
TEST_F(HidUpdateTest, BootloaderPartition) {
  struct Case {
    const char* name;
    bool info_fails;
    std::uint16_t start_kib, size_kib;  // entry 9, which names 0xAC
    std::uint8_t id;
    std::vector<std::uint8_t> data;
  };
  // 257 is 0x0101, so a reader that dropped the high byte would get 1. Swapped bytes would not
  // show there, but they would turn a start of 4 into 1024.
  const Case cases[] = {
      {"entry 9", false, 4, 1, 0xAC, slice(4, 1)},
      // Start and size are 16-bit little-endian.
      {"entry 9 of 257 KiB", false, 2, 257, 0xAC, slice(2, 257)},
      {"entry 9 at 257 KiB", false, 257, 2, 0xAC, slice(257, 2)},
      {"entry 9 empty", false, 4, 0, 0xAB, slice(240, 12)},
      {"no information report", true, 4, 1, 0xAB, slice(240, 12)},
  };
  opts.fw_path = path.c_str();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidController controller;
    controller.info_fails = c.info_fails;
    controller.set_entry(9, 0xAC, c.start_kib, c.size_kib);
    controller.bootloader_wants = {{c.id, static_cast<std::uint32_t>(c.data.size() / 1024)}};
    Env case_env(port, controller, clock, env.out, env.err);
    EXPECT_EQ(hid_update_bootloader(case_env, &opts, &ids, &status), 0);
    ASSERT_EQ(controller.received.size(), 1u);
    EXPECT_EQ(controller.received[0].first, c.id);
    EXPECT_EQ(controller.received[0].second, c.data);
  }
}

// The partitions are the layout's entries 0 to 8, never entry 9; each is sent in whole chunks.
TEST_F(HidUpdateTest, PartitionsAndChunks) {
  std::vector<SimHidController::Want> wants;
  for (int n = 0; n < 9; ++n) {
    // Nine adjoining partitions of 2 KiB, 0xA1 at 0 KiB up to 0xA9 at 16 KiB, so an entry that is
    // skipped or taken out of order shows in both id and data.
    sim.set_entry(n, static_cast<std::uint8_t>(0xA1 + n), static_cast<std::uint16_t>(2 * n), 2);
    wants.push_back({static_cast<std::uint8_t>(0xA1 + n), 2});
  }
  sim.main_wants = wants;
  // 60-byte chunks: 34 of them, and the last 8 bytes of each partition are not sent.
  sim.descriptor = {0x75, 0x08, 0x85, 0x05, 0x96, 0xFF, 0x00, 0xB1, 0x02, 0x85, 0x0A, 0x95, 0x3C,
                    0xB1, 0x02, 0x85, 0x0B, 0x95, 0x01, 0xB1, 0x02, 0xC0};
  // Must match the count 0x3C = 60 that the descriptor gives for report 10, which sets the
  // update's chunk size.
  sim.chunk_size = 60;
  opts.fw_path = path.c_str();
  EXPECT_EQ(hid_update_main(hid_env, &opts, &ids, &status), 0);
  EXPECT_EQ(status, 0x77);
  ASSERT_EQ(sim.received.size(), 9u);
  for (int n = 0; n < 9; ++n) {
    EXPECT_EQ(sim.received[n].first, 0xA1 + n);
    const auto whole = slice(2 * n, 2);
    // 2048 / 60 gives 34 whole chunks, or 2040 bytes. The expected data stops there, so a padded
    // or short last chunk would fail the comparison.
    EXPECT_EQ(sim.received[n].second, std::vector<std::uint8_t>(whole.begin(), whole.begin() + 34 * 60));
  }
  EXPECT_EQ(sim.chunks, 9 * 34);
}

}  // namespace
}  // namespace panelwright::testing
