// The diagnostics view, the self test and the partial display as wholes: every call on the hidraw
// node and every wait compared with the sequence each is meant to follow, every feature report
// failing or answering short in turn, and the files left behind.

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "sim_hid.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;
using touch::testing::Event;
using Bytes = std::vector<std::uint8_t>;

// Report 5: 255 bytes, 8: 27, 9: 21, 12: 4.
const Bytes kDescriptor = {0x75, 0x08, 0x85, 0x05, 0x96, 0xFF, 0x00, 0xB1, 0x02, 0x85, 0x08, 0x95, 0x1B, 0xB1, 0x02,
                           0x85, 0x09, 0x95, 0x15, 0xB1, 0x02, 0x85, 0x0C, 0x95, 0x04, 0xB1, 0x02, 0xC0};
const char* kMappings = "Mappings:\nid: 5, size: 255\nid: 8, size: 27\nid: 9, size: 21\nid: 12, size: 4\n";
// The frame's values, as shown unsigned and as Noise shows them.
const char* kMatrix = " RX[01] RX[02] RX[03]\nTX[01]:     10    200     30\nTX[02]:     40  65535     60\n"
                      " DEBUG:      1      2      3\n DEBUG:      4      5\n";
const char* kNoiseMatrix = " RX[01] RX[02] RX[03]\nTX[01]:     10    200     30\nTX[02]:     40     -1     60\n"
                           " DEBUG:      1      2      3\n DEBUG:      4      5\n";

class Flow {
 public:
  touch::testing::Transcript events;
  void add(Event::Kind kind, Bytes bytes = {}, const char* path = "") {
    events.push_back({kind, std::move(bytes), 0, path});
  }
  void sleep(unsigned ms) { events.push_back({Event::Kind::kSleep, {}, ms, {}}); }
  void open(const Bytes& info, const Bytes& descriptor = kDescriptor) {
    add(Event::Kind::kOpen, {}, "/dev/hidraw0");
    add(Event::Kind::kRawInfo);
    add(Event::Kind::kReportDescriptorSize);
    add(Event::Kind::kReportDescriptor, descriptor);
    Bytes reply = {5};
    reply.insert(reply.end(), info.begin(), info.end());
    add(Event::Kind::kGetFeature, reply);
  }
  // A test command, `busy` answers of 0xF2 each followed by 16 ms, then the finish.
  void test(std::uint8_t code, int busy) {
    add(Event::Kind::kSetFeature, {12, code, 0, 0, 0});
    for (int k = 0; k < busy; ++k) {
      add(Event::Kind::kGetFeature, {12, 0xF2, 0, 0, 0});
      sleep(16);
    }
    add(Event::Kind::kGetFeature, {12, 0xFF, 0, 0, 0});
  }
  void frame(const Bytes& frame) {
    Bytes reply = {8};
    reply.insert(reply.end(), frame.begin(), frame.end());
    add(Event::Kind::kGetFeature, reply);
  }
};

class HidDataFlowTest : public HidrawTest<SimHidController> {
 protected:
  HidDataFlowTest() {
    sim.descriptor = kDescriptor;
    sim.info.assign(255, 0);
    for (int i = 0; i < 255; ++i) sim.info[i] = static_cast<std::uint8_t>(i * 5 + 3);
    sim.info[168] = 3, sim.info[169] = 2;
    sim.frame = panel_frame();
    sim.frame[0] = 0x01, sim.frame[3] = 0x10, sim.frame[4] = 0x20;
    for (int k = 0; k < 5; ++k) sim.frame[17 + 2 * k] = static_cast<std::uint8_t>(k + 1);
    sim.test_busy_polls = 2;
    sim.transcript = &transcript;
  }
  std::string criteria(const std::string& text) {
    const std::string path = dir + "/criteria.csv";
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(HidDataFlowTest, DiagnosticsView) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string text;  // after the mappings
    std::uint8_t type;  // 0: no self test
  };
  const std::string header = "header : 01 5A A5 10 20\nData:\n       ";
  const Case cases[] = {
      {"frame only", {"-D"}, 0, header + kMatrix, 0},
      {"Noise within its bounds", {"-T", "0x22", "-M", "200", "-N", "-1", "-D"}, 0,
       header + kNoiseMatrix + "Self test of 0x22 PASS!\n", 0x22},
      {"Rawdata above its bound", {"-T", "0x21", "-M", "300", "-D"}, 255,
       header + kMatrix + "Self test of 0x21 Failed! (rx:2, tx:2) : 65535\n", 0x21},
      {"Noise below its bound", {"-T", "0x22", "-N", "0", "-D"}, 255,
       header + kNoiseMatrix + "Self test of 0x22 Failed! (rx:2, tx:2) : -1\n", 0x22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transcript.clear();
    const std::size_t before = out().size();
    std::vector<std::string> args = {"-l"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(run_hid(args), c.status);
    EXPECT_EQ(out().substr(before), kMappings + c.text);
    Flow want;
    want.open(sim.info);
    if (c.type) want.test(c.type, 2);
    want.frame(sim.frame);
    if (c.type) want.add(Event::Kind::kSetFeature, {12, 0x01, 0, 0, 0});
    want.add(Event::Kind::kClose);
    EXPECT_TRUE(SameTranscript(want.events, transcript));
    EXPECT_EQ(sim.open_fds, 0);
  }
}

// A single self test that compares nothing fails: without a frame report it is not started; with
// a panel of no receive or no transmit channels its frame holds no values to judge.
TEST_F(HidDataFlowTest, SingleSelfTestWithNothingToCompare) {
  struct Case {
    const char* name;
    int rx, tx;
    bool frame_report;
    std::string text;  // after the mappings
  };
  const std::string header = "header : 01 5A A5 10 20\nData:\n       ";
  const Case cases[] = {
      {"no frame report", 3, 2, false, "Self test of 0x22: no frame report in the descriptor!\n"},
      {"no receive channels", 0, 2, true,
       header + "\n DEBUG:     10\n DEBUG:    200\nSelf test of 0x22: no channel to compare (rx:0, tx:2)!\n"},
      {"no transmit channels", 3, 0, true,
       header + " RX[01] RX[02] RX[03]\n DEBUG:     10    200     30\n"
                "Self test of 0x22: no channel to compare (rx:3, tx:0)!\n"},
  };
  // The descriptor without report 8.
  Bytes no_frame = kDescriptor;
  no_frame.erase(no_frame.begin() + 9, no_frame.begin() + 15);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimHidController fresh;
    fresh.descriptor = c.frame_report ? kDescriptor : no_frame;
    fresh.info = sim.info, fresh.frame = sim.frame;
    fresh.info[168] = static_cast<std::uint8_t>(c.rx), fresh.info[169] = static_cast<std::uint8_t>(c.tx);
    fresh.test_busy_polls = 2;
    touch::testing::Transcript got;
    fresh.transcript = &got;
    touch::testing::SimClock case_clock(&got);
    Env e(port, fresh, case_clock, env.out, env.err);
    const std::size_t before = out().size();
    EXPECT_EQ(run_with(e, {"-l", "-T", "0x22", "-M", "100", "-D"}), 251);
    const std::string mappings = c.frame_report ? kMappings
                                                : "Mappings:\nid: 5, size: 255\nid: 9, size: 21\nid: 12, size: 4\n";
    EXPECT_EQ(out().substr(before), mappings + c.text);
    Flow want;
    want.open(fresh.info, fresh.descriptor);
    if (c.frame_report) {
      want.test(0x22, 2);
      want.frame(sim.frame);
      want.add(Event::Kind::kSetFeature, {12, 0x01, 0, 0, 0});
    }
    want.add(Event::Kind::kClose);
    EXPECT_TRUE(SameTranscript(want.events, got));
    EXPECT_EQ(fresh.open_fds, 0);
  }
}

constexpr const char* kCriteria =
    "CRITERIA_SHORT_MIN,0,0,0\n,0,0,0\nCRITERIA_SHORT_MAX,70000,70000,70000\n,70000,70000,70000\n"
    "CRITERIA_NOISE,50,250,50\n,50,50,50\n";

TEST_F(HidDataFlowTest, SelfTest) {
  const std::string logs = dir + "/logs";
  std::filesystem::create_directory(logs);
  EXPECT_EQ(run_hid({"-l", "-C", criteria(kCriteria), "-o", logs}), 255);

  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(logs)) names.push_back(entry.path().filename());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_THAT(names[0], ::testing::MatchesRegex("FAIL_orv_mp_test_log_[0-9]{17}\\.txt"));

  const std::string skipped = "Required Lower Bond not found or channel not match(require rx:3, tx:2). Ignore!\n";
  const std::string short_item = std::string("start Short test(cmd : 0x11):\nself test started.\nSelf test completed.\n");
  const std::string noise_item = std::string("start Noise test(cmd : 0x22):\nself test started.\nSelf test completed.\n");
  const std::string summary = "Short test result : Pass! \nNoise test result : Fail! fail sample (rx : 3, tx : 2) : 60\n";
  EXPECT_EQ(out(), kMappings + short_item + "       " + kMatrix + "Test Item : Short, result Succeed!\n" + "Open: " +
                       skipped + "Micro Open: " + skipped + "Rawdata: " + skipped + noise_item + "       " +
                       kNoiseMatrix + "Test Item : Noise, result Failed!\n(rx:3, tx:2) : 60\n" +
                       "Reset self test....\n" + summary + "Log file saved to " + logs + "/" + names[0] + "\n");
  std::stringstream log;
  log << std::ifstream(logs + "/" + names[0]).rdbuf();
  EXPECT_EQ(log.str(), short_item + kMatrix + "Test Item : Short, result Succeed!\n" + skipped + skipped + skipped +
                           noise_item + kNoiseMatrix + "Test Item : Noise, result Failed!\n(rx:3, tx:2) : 60\n" +
                           "Reset self test....\n" + summary);

  Flow want;
  want.open(sim.info);
  want.test(0x11, 2);
  want.frame(sim.frame);
  want.test(0x22, 2);
  want.frame(sim.frame);
  want.add(Event::Kind::kSetFeature, {12, 0x01, 0, 0, 0});
  want.add(Event::Kind::kClose);
  EXPECT_TRUE(SameTranscript(want.events, transcript));
  EXPECT_EQ(sim.open_fds, 0);
}

TEST_F(HidDataFlowTest, PartialDisplay) {
  // A save file with older, longer content: it ends holding exactly this run's lines.
  const std::string save = dir + "/pd.txt";
  std::ofstream(save) << std::string(4000, 'x') << "\n";
  sim.running = &pd_running;
  sim.stop_after = 3;
  EXPECT_EQ(run_hid({"-l", "-E", "7", "-Z", "-X", save}), 0);
  // RX 3 and TX 2: 2 x (3 x 3 + 2) = 22 bytes, in cycles of 8 values (21-byte reports).
  std::string lines;
  for (int n = 0; n < 3; ++n) {
    char line[128];
    std::snprintf(line, sizeof line, "00 (AA 00 00 00) : %5d %5d %5d %5d %5d %5d %5d %5d \n", n, n + 1, n + 2, n + 3,
                  n + 4, n + 5, n + 6, n + 7);
    lines += line;
  }
  EXPECT_EQ(out(), "Mappings:\nid: 5, size: 255\nid: 8, size: 27\nid: 9, size: 21\nid: 12, size: 4\n"
                   "total_sz = 22, partial_data_sz = 21, full_cycle = 3\n" + lines);
  std::stringstream file;
  file << std::ifstream(save).rdbuf();
  EXPECT_EQ(file.str(), lines);
  Flow want;
  want.open(sim.info);
  for (int n = 0; n < 3; ++n) {
    Bytes reply = {9, 0, 0xAA, 0, 0, 0};
    for (int v = n; v < n + 8; ++v) reply.push_back(static_cast<std::uint8_t>(v)), reply.push_back(0);
    want.add(Event::Kind::kGetFeature, reply);
    if (n < 2) want.sleep(7);
  }
  want.add(Event::Kind::kClose);
  EXPECT_TRUE(SameTranscript(want.events, transcript));
}

// A device that answers fewer bytes than the report holds: what it did not send is not data.
TEST_F(HidDataFlowTest, ShortAnswersAreNotData) {
  sim.frame = {0x01, 0x5A, 0xA5};
  sim.answer_len[8] = 3;
  sim.test_busy_polls = 0;
  EXPECT_EQ(run_hid({"-l", "-D"}), 0);
  EXPECT_EQ(out(), kMappings);  // no header and no matrix

  std::size_t before = out().size();
  EXPECT_EQ(run_hid({"-T", "0x22", "-M", "50", "-D"}), 251);
  EXPECT_EQ(out().substr(before), "Self test of 0x22: no valid frame to compare!\n");
  EXPECT_EQ(sim.test_commands, (Bytes{0x22, 0x01}));

  before = out().size();
  EXPECT_EQ(run_hid({"-C", criteria("CRITERIA_NOISE,50,50,50\n,50,50,50\n")}), 255);
  EXPECT_EQ(out().substr(before), "Noise test result : Fail! fail sample (rx : 0, tx : 0) : 0\n");

  // A partial-data report answered short is a failed read; so is an information report.
  sim.answer_len[9] = 20;
  sim.running = &pd_running;
  sim.stop_after = 2;
  before = out().size();
  EXPECT_EQ(run_hid({"-l", "-E", "1", "-Z"}), 251);
  EXPECT_THAT(out().substr(before), ::testing::EndsWith("full_cycle = 3\nGet partial data failed!\nGet partial data failed!\n"));
  sim.answer_len[5] = 200;
  before = out().size();
  EXPECT_EQ(run_hid({"-l", "-D"}), 256 - 61);
  EXPECT_EQ(out().substr(before), kMappings);
  EXPECT_EQ(sim.open_fds, 0);
}

// A self-test report that cannot be read is waited for within bounds: the first poll's 7 s, then
// one read per further poll.
TEST_F(HidDataFlowTest, UnreadableSelfTestStatusIsBounded) {
  sim.unreadable.insert(12);
  EXPECT_EQ(run_hid({"-T", "0x22", "-D"}), 251);
  // 7 s of 100 ms polls, then 499 single reads 100 ms apart.
  EXPECT_EQ(clock.now(), std::chrono::milliseconds(7000 + 499 * 100));
  EXPECT_EQ(out(), "");
  EXPECT_EQ(sim.test_commands, (Bytes{0x22}));

  const auto start = clock.now();
  EXPECT_EQ(run_hid({"-l", "-C", criteria(kCriteria)}), 255);
  EXPECT_EQ(count(out(), "polling result recv nothing.\n"), 2 * 499);
  EXPECT_EQ(count(out(), "Couldn't get Short result, ignore this test item!\n"), 1);
  // The first poll counts whole seconds from where the clock stands: 6 to 7 s.
  EXPECT_GT(clock.now() - start, 2 * std::chrono::milliseconds(6000 + 499 * 100));
  EXPECT_LE(clock.now() - start, 2 * std::chrono::milliseconds(7000 + 499 * 100));
}

// Each feature report of a diagnostics view with its single test, and of a self test, failing or
// answering short in turn: no run passes, and the node is closed.
TEST_F(HidDataFlowTest, EveryFeatureReportFailing) {
  const std::vector<std::vector<std::string>> runs = {{"-T", "0x22", "-M", "300", "-N", "-5", "-D"}, {"-C"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    SimHidController good;
    good.descriptor = sim.descriptor, good.info = sim.info, good.frame = sim.frame;
    Env good_env(port, good, clock, env.out, env.err);
    // The criteria fail Noise; the good self test passes with Short alone.
    const std::vector<std::string> good_args =
        args[0] == "-C" ? std::vector<std::string>{"-C", criteria(std::string(kCriteria).substr(
                                0, std::string(kCriteria).find("CRITERIA_NOISE")))}
                        : args;
    ASSERT_EQ(run_with(good_env, good_args), 0);
    const int calls = good.feature_calls;
    for (bool short_answer : {false, true}) {
      for (int n = 1; n <= calls; ++n) {
        SCOPED_TRACE(std::string(short_answer ? "short " : "failing ") + std::to_string(n));
        SimHidController c;
        c.descriptor = sim.descriptor, c.info = sim.info, c.frame = sim.frame;
        (short_answer ? c.short_at : c.fail_at) = n;
        touch::testing::Transcript got;
        c.transcript = &got;
        Env e(port, c, clock, env.out, env.err);
        const int status = run_with(e, good_args);
        ASSERT_EQ(c.open_fds, 0);
        // A status read that fails or answers short is read again.
        const Event* nth = nullptr;
        int k = 0;
        for (const Event& event : got)
          if ((event.kind == Event::Kind::kGetFeature || event.kind == Event::Kind::kSetFeature) && ++k == n) nth = &event;
        ASSERT_NE(nth, nullptr);
        if (nth->kind == Event::Kind::kGetFeature && nth->bytes[0] == 12) continue;
        // A frame that is not valid is read again; the self test also reads again after a failed read.
        if ((short_answer || args[0] == "-C") && nth->kind == Event::Kind::kGetFeature && nth->bytes[0] == 8) continue;
        if (short_answer && nth->kind == Event::Kind::kSetFeature) continue;
        ASSERT_NE(status, 0) << "report " << int(nth->bytes[0]);
      }
    }
  }
}

}  // namespace
}  // namespace panelwright::testing
