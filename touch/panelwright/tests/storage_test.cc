// Buffers that cannot be had: each site of the hidraw commands, what it prints and what it returns.

#include <gmock/gmock.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "fixture.h"
#include "sim_hid.h"

namespace panelwright::testing {
namespace {

using ::testing::HasSubstr;

enum class Op { kWriteReg, kDiag, kDiagTest, kSelfTest, kPartialShowSave, kPartial };

struct Case {
  const char* site;  // the buffer that cannot be had
  Op op;
  int fails_at;          // the how-many-th buffer of the operation
  const char* text;      // printed with the debug log, or null
  int result;
  std::vector<std::uint8_t> test_commands;  // what report 12 received
};

class StorageTest : public HidrawTest<SimHidController> {
 protected:
  StorageTest() {
    // Reports 5 (255 bytes), 8 (27), 9 (21) and 12 (4).
    sim.descriptor = {0x75, 0x08, 0x85, 0x05, 0x96, 0xFF, 0x00, 0xB1, 0x02, 0x85, 0x08, 0x95, 0x1B, 0xB1, 0x02,
                      0x85, 0x09, 0x95, 0x15, 0xB1, 0x02, 0x85, 0x0C, 0x95, 0x04, 0xB1, 0x02, 0xC0};
    sim.info[168] = 3, sim.info[169] = 2;  // RX, TX
    sim.frame.assign(27, 0);
    sim.frame[1] = 0x5A, sim.frame[2] = 0xA5;
    for (int j = 0; j < 6; ++j) sim.frame[5 + 2 * j] = static_cast<std::uint8_t>(10 * (j + 1));
    sim.running = &running;  // the partial display ends after one report
  }

  int run_op(Env& e, Op op) {
    OrvanOptions opts;
    opts.poll_rate_ms = 1;
    switch (op) {
      case Op::kWriteReg:
        opts.write_addr = 0x10, opts.write_data = 0x20;
        return hid_write_reg(e, &opts);
      case Op::kDiag:
        return hid_show_diag(e, &opts);
      case Op::kDiagTest:
        opts.flags = FLAG_SELF_TEST, opts.type = 0x11, opts.test_max = 1000, opts.test_min = 0;
        return hid_show_diag(e, &opts);
      case Op::kSelfTest:
        opts.flags = FLAG_LOG_PATH, opts.criteria_file = criteria.c_str(), opts.criteria_log_dir = logs.c_str();
        return hid_self_test(e, &opts);
      case Op::kPartialShowSave:
        opts.flags = FLAG_PD_SHOW | FLAG_PD_SAVE, opts.pd_save_path = save.c_str();
        [[fallthrough]];
      case Op::kPartial:
        running = 1;
        return hid_partial_display(e, &opts, &running);
    }
    return 0;
  }

  volatile std::sig_atomic_t running = 0;
  const std::string criteria = dir + "/criteria.csv";
  const std::string logs = dir + "/logs";
  const std::string save = dir + "/pd.txt";
};

TEST_F(StorageTest, EachBufferThatCannotBeHad) {
  const std::vector<std::uint8_t> none;
  const Case cases[] = {
      {"register transfer", Op::kWriteReg, 1, "Write failed 00000010:00000020\n", -12, none},
      {"information report", Op::kDiag, 1, nullptr, -12, none},
      // A transfer that cannot be had is a failed read, with the result the read's failure has.
      {"information transfer", Op::kDiag, 2, nullptr, -61, none},
      {"frame", Op::kDiag, 3, nullptr, -12, none},
      {"frame transfer", Op::kDiag, 4, nullptr, -12, none},
      {"single test status", Op::kDiagTest, 6, nullptr, -12, none},
      {"single test command transfer", Op::kDiagTest, 7, nullptr, -5, none},
      {"criteria matrix", Op::kSelfTest, 1, "Memoey insufficient!\n", -5, {0x01}},
      {"self test information report", Op::kSelfTest, 3, nullptr, -12, none},
      {"self test information transfer", Op::kSelfTest, 4, nullptr, -61, none},
      {"self test frame", Op::kSelfTest, 8, nullptr, -12, none},
      {"partial display information report", Op::kPartialShowSave, 1, nullptr, -12, none},
      {"line", Op::kPartialShowSave, 3, "Allocate memory for string buffer failed!\n", -12, none},
      {"partial data", Op::kPartialShowSave, 4, "Allocate memory for partial data failed!\n", -12, none},
      // Without a line to show or save the report buffer is the third.
      {"partial data, no line", Op::kPartial, 3, "Allocate memory for partial data failed!\n", -12, none},
  };
  std::ofstream(criteria) << "CRITERIA_SHORT_MIN,0,0,0\n,0,0,0\nCRITERIA_SHORT_MAX,100,100,100\n,100,100,100\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.site);
    std::filesystem::remove_all(logs);
    std::filesystem::create_directory(logs);
    sim.test_commands.clear();
    Env e(port, sim, clock, env.out, env.err);
    e.storage_fails_at = c.fails_at;
    debug_log = 1;
    const std::size_t before = out().size();
    EXPECT_EQ(run_op(e, c.op), c.result);
    EXPECT_EQ(e.storage_fails_at, 0) << "fewer buffers than the case counts on";
    const std::string text = out().substr(before);
    if (c.text) {
      EXPECT_THAT(text, HasSubstr(c.text));
    }
    EXPECT_EQ(sim.test_commands, c.test_commands);
    EXPECT_EQ(sim.open_fds, 0);
    EXPECT_EQ(sim.partial_reads, 0);
    if (c.op == Op::kSelfTest) {
      // The criteria matrix that was not had leaves its item without bounds; a self test that
      // stops before its items leaves no log.
      const bool items_run = c.fails_at == 1;
      if (items_run) {
        EXPECT_THAT(text, HasSubstr("Short: Required Lower Bond not found or channel not match(require rx:3, tx:2). "
                                    "Ignore!\n"));
      }
      EXPECT_EQ(std::distance(std::filesystem::directory_iterator(logs), std::filesystem::directory_iterator()),
                items_run ? 1 : 0);
    }
  }
}

// With every buffer had, the same operations run through.
TEST_F(StorageTest, EveryBufferHad) {
  std::ofstream(criteria) << "CRITERIA_SHORT_MIN,0,0,0\n,0,0,0\nCRITERIA_SHORT_MAX,100,100,100\n,100,100,100\n";
  std::filesystem::create_directory(logs);
  debug_log = 1;
  EXPECT_EQ(run_op(hid_env, Op::kSelfTest), 0);
  EXPECT_EQ(sim.test_commands, (std::vector<std::uint8_t>{0x11, 0x01}));
  EXPECT_EQ(run_op(hid_env, Op::kPartialShowSave), 0);
  EXPECT_EQ(sim.partial_reads, 1);
  std::stringstream saved;
  saved << std::ifstream(save).rdbuf();
  EXPECT_EQ(saved.str(), "00 (AA 00 00 00) :     0     1     2     3     4     5     6     7 \n");
}

}  // namespace
}  // namespace panelwright::testing
