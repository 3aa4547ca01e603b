// Whole runs: information, operations, the driver rebind and the exit status.

#include <gmock/gmock.h>

#include <map>

#include "fixture.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using RunTest = HidrawTest<SimHidraw>;
using Node = SimHidraw::Node;

// Given both -p and -v, the product ID wins and the version is not printed. The exact comparison
// also rules out a banner, and the line does not depend on the debug log, which stays 0.
TEST_F(RunTest, PidWithFwVerPrintsOnlyTheProductId) {
  EXPECT_EQ(run_args({"-p", "-v"}), 0);
  EXPECT_EQ(out(), "0007\n");
  EXPECT_EQ(debug_log, 0);
}

// A lone -w 0x10 starts no operation, and the empty transcript shows that the bus is not even
// opened.
TEST_F(RunTest, BannerOnlyWithoutOperationOrInformation) {
  EXPECT_EQ(run_args({"-w", "0x10"}), 0);
  EXPECT_EQ(out(), "Orvan Update Utility V1.2.5\n");
  EXPECT_TRUE(transcript.empty());
}

// A negative result wraps to its low byte: -1 gives 255, and -19 gives 256 - 19 = 237.
TEST_F(RunTest, ExitStatusIsTheLowEightBits) {
  // show_info's -1 when the node does not open.
  EXPECT_EQ(run_args({"-v", "-d", "i2c-99"}), 255);
  // The register commands' -19.
  EXPECT_EQ(run_args({"-r", "0x10", "-d", "i2c-99"}), 237);
  // A read that runs prints its result only with the debug log.
  EXPECT_EQ(run_args({"-r", "0x10007054"}), 0);
  // out() keeps the text of earlier runs, so this absence has to be checked before the -l run
  // prints the line.
  EXPECT_THAT(out(), Not(HasSubstr("Read done")));
  EXPECT_EQ(run_args({"-l", "-r", "0x10007054"}), 0);
  EXPECT_THAT(out(), HasSubstr("Read done 10007054:00010700\n"));
}

// 0x3C000 is 245760 bytes, the length burnt without -a. A shorter image would be refused, also
// with status 1, so the printed line is what tells the two endings apart.
TEST_F(RunTest, CompareAtEqualVersionsEndsWithOne) {
  controller.ic_version = 0x1234;
  const std::string path = write_file(make_image(0x3C000, 0x1234));
  EXPECT_EQ(run_args({"-c", "-u", path}), 1);
  EXPECT_THAT(out(), HasSubstr("don't need update\n"));
}

// The search passes over hidraw0, which has another vendor, and hidraw1, which does not open, and
// hands the IDs of hidraw2 to the rebind. With -a the 4096 byte image is long enough.
TEST_F(RunTest, UpdateWithRebind) {
  sim.nodes["/dev/hidraw0"] = {true, true, 0x1234, 0x1};
  sim.nodes["/dev/hidraw1"] = {false};
  sim.nodes["/dev/hidraw2"] = {true, true, 0x4858, 0x2A07};
  const std::string path = write_file(make_image(4096));
  EXPECT_EQ(run_hid({"-a", "-u", path, "-b"}), 0);
  EXPECT_EQ(port.rebinds, 1);
  EXPECT_EQ(port.rebind_vendor, 0x4858u);
  EXPECT_EQ(port.rebind_product, 0x2A07u);
  EXPECT_EQ(sim.open_fds, 0);
  // The simulated clock counts the update's waits.
  EXPECT_THAT(out(), ::testing::MatchesRegex("(.|\n)*\nIt takes [1-9][0-9]*ms\n"));
}

// The rebind runs whatever the operation's result; its own failures end the run.
TEST_F(RunTest, Rebind) {
  struct Case {
    const char* name;
    std::map<std::string, SimHidraw::Node> nodes;
    int rebind_result;
    int status;
    const char* line;
    // Only nodes that opened successfully are listed, in search order; a node whose open failed is
    // absent.
    std::vector<std::string> opened;
    // True when the port's rebind is called at all, even if that call then fails.
    bool rebinds;
    const char* device = "i2c-13";
  };
  const Node controller_node{true, true, 0x4858, 2};
  // The only matching node is hidraw10, behind ten that open but do not match, so finding it would
  // mean the search went past node 9.
  std::map<std::string, Node> ten_others = {{"/dev/hidraw10", controller_node}};
  std::vector<std::string> ten_others_opened;
  for (int n = 0; n < 10; ++n) {
    ten_others_opened.push_back("/dev/hidraw" + std::to_string(n));
    ten_others[ten_others_opened.back()] = {true, true, 0x1111, 1};
  }
  const std::vector<Case> cases = {
      // The failed status is the exit status.
      {"the status fails", {{"/dev/hidraw0", controller_node}}, 0, 255, "It takes ", {"/dev/hidraw0"}, true, "i2c-99"},
      {"no node", {}, 0, 237, "Failed to get device info!\n", {}, false},
      // The search stops at the first missing node.
      {"gap",
       {{"/dev/hidraw0", {true, true, 0x1111, 1}}, {"/dev/hidraw2", controller_node}},
       0,
       237,
       "Failed to get device info!\n",
       {"/dev/hidraw0"},
       false},
      {"no info", {{"/dev/hidraw0", {true, false}}}, 0, 237, "Failed to get device info!\n", {"/dev/hidraw0"}, false},
      // A node that does not open is passed over.
      {"node that does not open",
       {{"/dev/hidraw0", {false}}, {"/dev/hidraw1", controller_node}},
       0,
       0,
       "failed to open /dev/hidraw0!\n",
       {"/dev/hidraw1"},
       true},
      {"only nodes 0 to 9", ten_others, 0, 237, "Failed to get device info!\n", ten_others_opened, false},
      {"rebind fails", {{"/dev/hidraw0", controller_node}}, 1, 1, "Faild to rebind driver !\n", {"/dev/hidraw0"}, true},
      {"no driver directory", {{"/dev/hidraw0", controller_node}}, -13, 1, "Faild to rebind driver !\n",
       {"/dev/hidraw0"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.nodes = c.nodes;
    sim.opened.clear();
    port.rebind_result = c.rebind_result;
    // The rebind counter and the output run on across the cases, so each case compares against the
    // values taken here.
    const int rebinds = port.rebinds;
    const std::size_t before = out().size();
    EXPECT_EQ(run_hid({"-s", "-b", "-l", "-d", c.device}), c.status);
    const std::string text = out().substr(before);
    EXPECT_THAT(text, HasSubstr(c.line));
    // The time is printed only after a rebind that succeeded. A failed operation does not suppress
    // it, as the first case shows with status 255.
    EXPECT_EQ(count(text, "It takes "), c.rebinds && c.rebind_result == 0 ? 1 : 0);
    EXPECT_EQ(port.rebinds - rebinds, c.rebinds ? 1 : 0);
    EXPECT_EQ(sim.opened, c.opened);
    EXPECT_EQ(sim.open_fds, 0);
  }
  // Missing hidraw1 ends the search in the "gap" and "no info" cases; the leading f is part of the
  // printed text.
  EXPECT_THAT(out(), HasSubstr("f/dev/hidraw1 device node not exist!\n"));
  EXPECT_THAT(out(), HasSubstr("failed to get info from /dev/hidraw0!\n"));
}

// A search would start at hidraw0, which is missing here, and fail. Getting product 0x77 therefore
// shows that the IDs come from the descriptor already open in hid_env.
TEST_F(RunTest, RebindIdsFromAnOpenNode) {
  sim.nodes["/dev/hidraw4"] = {true, true, 0x4858, 0x77};
  hid_env.hid_fd = sim.open("/dev/hidraw4", 0);
  hid_env.hid_path = "/dev/hidraw4";
  OrvanDeviceIds ids;
  EXPECT_EQ(hid_get_rebind_ids(hid_env, &ids), 0);
  EXPECT_EQ(ids.product_id, 0x77u);
  sim.nodes["/dev/hidraw4"].info = false;
  debug_log = 1;
  EXPECT_EQ(hid_get_rebind_ids(hid_env, &ids), kErrNoInfo);
  EXPECT_EQ(out(), "failed to get info from /dev/hidraw4!\n");
}

// The handler is called as a plain function, without raising a signal. The flag is set first,
// since a 0 left from before would prove nothing.
TEST_F(RunTest, InterruptClearsTheRunningFlag) {
  pd_running = 1;
  on_sigint(SIGINT);
  EXPECT_EQ(pd_running, 0);
}

}  // namespace
}  // namespace panelwright::testing
