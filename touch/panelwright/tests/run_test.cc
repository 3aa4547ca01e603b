// Whole runs: information, operations, the driver rebind and the exit status.

#include <gmock/gmock.h>

#include <map>

#include "fixture.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

using RunTest = HidrawTest<SimHidraw>;

TEST_F(RunTest, PidWithFwVerPrintsOnlyTheProductId) {
  EXPECT_EQ(run_args({"-p", "-v"}), 0);
  EXPECT_EQ(out(), "0007\n");
  EXPECT_EQ(debug_log, 0);
}

TEST_F(RunTest, BannerOnlyWithoutOperationOrInformation) {
  EXPECT_EQ(run_args({"-w", "0x10"}), 0);
  EXPECT_EQ(out(), "Orvan Update Utility V1.2.5\n");
  EXPECT_TRUE(transcript.empty());
}

TEST_F(RunTest, ExitStatusIsTheLowEightBits) {
  // show_info's -1 when the node does not open.
  EXPECT_EQ(run_args({"-v", "-d", "i2c-99"}), 255);
  // The register commands' -19.
  EXPECT_EQ(run_args({"-r", "0x10", "-d", "i2c-99"}), 237);
  // A read that runs prints its result only with the debug log.
  EXPECT_EQ(run_args({"-r", "0x10007054"}), 0);
  EXPECT_THAT(out(), Not(HasSubstr("Read done")));
  EXPECT_EQ(run_args({"-l", "-r", "0x10007054"}), 0);
  EXPECT_THAT(out(), HasSubstr("Read done 10007054:00010700\n"));
}

TEST_F(RunTest, CompareAtEqualVersionsEndsWithOne) {
  controller.ic_version = 0x1234;
  const std::string path = write_file(make_image(0x3C000, 0x1234));
  EXPECT_EQ(run_args({"-c", "-u", path}), 1);
  EXPECT_THAT(out(), HasSubstr("don't need update\n"));
}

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

TEST_F(RunTest, RebindFailures) {
  struct Case {
    const char* name;
    std::map<std::string, SimHidraw::Node> nodes;
    int rebind_result;
    int status;
    const char* line;
    std::vector<std::string> opened;
  };
  const std::vector<Case> cases = {
      {"no node", {}, 0, 237, "Failed to get device info!\n", {}},
      // The search stops at the first missing node.
      {"gap",
       {{"/dev/hidraw0", {true, true, 0x1111, 1}}, {"/dev/hidraw2", {true, true, 0x4858, 2}}},
       0,
       237,
       "Failed to get device info!\n",
       {"/dev/hidraw0"}},
      {"no info", {{"/dev/hidraw0", {true, false}}}, 0, 237, "Failed to get device info!\n", {"/dev/hidraw0"}},
      {"rebind fails", {{"/dev/hidraw0", {true, true, 0x4858, 2}}}, 1, 1, "Faild to rebind driver !\n", {"/dev/hidraw0"}},
      {"no driver directory", {{"/dev/hidraw0", {true, true, 0x4858, 2}}}, -13, 1, "Faild to rebind driver !\n",
       {"/dev/hidraw0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.nodes = c.nodes;
    sim.opened.clear();
    port.rebind_result = c.rebind_result;
    const std::size_t before = out().size();
    EXPECT_EQ(run_hid({"-s", "-b", "-l"}), c.status);
    EXPECT_THAT(out().substr(before), HasSubstr(c.line));
    EXPECT_THAT(out().substr(before), Not(HasSubstr("It takes")));
    EXPECT_EQ(sim.opened, c.opened);
    EXPECT_EQ(sim.open_fds, 0);
  }
  EXPECT_THAT(out(), HasSubstr("f/dev/hidraw1 device node not exist!\n"));
  EXPECT_THAT(out(), HasSubstr("failed to get info from /dev/hidraw0!\n"));
}

TEST_F(RunTest, RebindIdsFromAnOpenNode) {
  sim.nodes["/dev/hidraw4"] = {true, true, 0x4858, 0x77};
  hid_env.hid_fd = sim.open("/dev/hidraw4", 0);
  hid_env.hid_path = "/dev/hidraw4";
  OrvanDeviceIds ids;
  EXPECT_EQ(hid_get_rebind_ids(hid_env, &ids), 0);
  EXPECT_EQ(ids.product_id, 0x77u);
  sim.nodes["/dev/hidraw4"].info = false;
  EXPECT_EQ(hid_get_rebind_ids(hid_env, &ids), kErrNoInfo);
}

TEST_F(RunTest, InterruptClearsTheRunningFlag) {
  pd_running = 1;
  on_sigint(SIGINT);
  EXPECT_EQ(pd_running, 0);
}

}  // namespace
}  // namespace panelwright::testing
