// The diagnostics view: one frame of the panel's channel matrix, optionally judged by one
// self-test type against fixed bounds.

#include <algorithm>

#include "panelwright.h"

namespace panelwright {
namespace {

constexpr std::uint8_t kReportFrame = 8;
constexpr std::uint8_t kReportSelfTest = 12;
constexpr int kExtraPolls = 499;

}  // namespace

int hid_show_diag(Env& env, OrvanOptions* opts) {
  if (orv_hid_open(env, opts) != 0) return kErrNoDevice;
  auto finish = [&](int result) {
    orv_hid_close(env);
    return result;
  };
  if (orv_hid_report_sizes(env) != 0) {
    env.debug("ID parsing failed, return!\n");
    return finish(-61);
  }
  const int info_size = orv_hid_report_size(env, 5);
  std::vector<std::uint8_t> info;
  if (!env.obtain(info, info_size > 0 ? info_size : 0)) return finish(kErrNoMemory);
  // A report too short for the channel counts counts as not read.
  if (info.size() < 170 || orv_hid_get_feature(env, 5, info.data(), info.size()) != 0) return finish(-61);
  const int rx = info[168], tx = info[169];
  const bool self_test = opts->flags & FLAG_SELF_TEST;
  const int frame_size = orv_hid_report_size(env, kReportFrame);
  if (frame_size <= 0) {
    // Without a frame a self test has nothing to be judged by: it is not run.
    if (!self_test) return finish(0);
    env.print("Self test of 0x%02X: no frame report in the descriptor!\n", opts->type);
    return finish(-5);
  }
  const int test_size = orv_hid_report_size(env, kReportSelfTest);

  // Every buffer is had before the controller is asked for anything.
  std::vector<std::uint8_t> frame, command, finished, got;
  if (!env.obtain(frame, frame_size)) return finish(kErrNoMemory);
  if (self_test && test_size > 0 &&
      (!env.obtain(command, test_size) || !env.obtain(finished, test_size) || !env.obtain(got, test_size)))
    return finish(kErrNoMemory);

  bool done = false;
  if (self_test && test_size > 0) {
    command[0] = static_cast<std::uint8_t>(opts->type);
    if (orv_hid_set_feature(env, kReportSelfTest, command.data(), command.size()) == 0) {
      finished[0] = 0xFF;
      // Once a poll has timed out, each further poll is one read: the whole wait stays within the
      // first poll's time-out and the further polls' own intervals.
      unsigned timeout_s = 7;
      for (int poll = 0; poll <= kExtraPolls; ++poll) {
        std::size_t got_len = 0;
        if (orv_hid_poll_feature(env, kReportSelfTest, finished.data(), finished.size(), 100, timeout_s, got.data(),
                                 &got_len)) {
          done = true;
          break;
        }
        if (got_len == 0) {
          timeout_s = 0;
          continue;
        }
        if (got[0] < 0xF0) break;
        env.sleep_ms(16);
      }
    }
  }
  if (self_test && !done) return finish(-5);

  int result = 0;
  bool framed = false;  // a valid frame came
  bool test_failed = false;
  int fail_col = 0, fail_row = 0, fail_value = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::size_t got_len = 0;
    result = orv_hid_get_feature(env, kReportFrame, frame.data(), frame.size(), &got_len);
    if (result != 0) break;
    // A frame too short for the panel is not valid; its header is shown when the device sent one.
    if (got_len >= 5)
      env.debug("header : %02X %02X %02X %02X %02X\nData:\n", frame[0], frame[1], frame[2], frame[3], frame[4]);
    if (!orv_frame_valid(frame, got_len, rx, tx)) {
      env.sleep_ms(16);
      continue;
    }
    const bool is_signed = (done && opts->type == 0x22) || (opts->flags & FLAG_PD_SIGNED);
    env.debug("       ");
    for (int c = 1; c <= rx; ++c) env.debug(" RX[%02d]", c);
    for (int j = 0; j < rx * tx; ++j) {
      const int col = j % rx, row = j / rx;
      if (col == 0) env.debug("\nTX[%02d]:", row + 1);
      const std::uint16_t raw = static_cast<std::uint16_t>(frame[5 + 2 * j] | (frame[6 + 2 * j] << 8));
      const int value = is_signed ? static_cast<std::int16_t>(raw) : raw;
      if (value > opts->test_max || value < opts->test_min) {
        test_failed = true;
        fail_col = col + 1, fail_row = row + 1, fail_value = value;
      }
      env.debug(" %6d", value);
    }
    const std::size_t extra = 5 + 2 * static_cast<std::size_t>(rx * tx);
    for (int k = 0; k < rx + tx; ++k) {
      if (k % (rx ? rx : 1) == 0) env.debug("\n DEBUG:");
      env.debug(" %6d", frame[extra + 2 * k] | (frame[extra + 2 * k + 1] << 8));
    }
    env.debug("\n");
    result = 0;
    framed = true;
    break;
  }
  // A panel without channels gives a frame without values: nothing was compared.
  const bool compared = framed && rx * tx > 0;

  if (self_test) {
    // A test whose frame never came, or held no values, compared nothing: it neither passes nor
    // fails.
    if (!framed)
      env.print("Self test of 0x%02X: no valid frame to compare!\n", opts->type);
    else if (!compared)
      env.print("Self test of 0x%02X: no channel to compare (rx:%d, tx:%d)!\n", opts->type, rx, tx);
    else if (!test_failed)
      env.print("Self test of 0x%02X PASS!\n", opts->type);
    else
      env.print("Self test of 0x%02X Failed! (rx:%d, tx:%d) : %d\n", opts->type, fail_col, fail_row, fail_value);
    if (test_size > 0) {
      std::fill(command.begin(), command.end(), 0);
      command[0] = 0x01;
      result = orv_hid_set_feature(env, kReportSelfTest, command.data(), command.size());
    }
    // A failed test fails the run whatever the reset's answer; an uncompared one ends as undone.
    if (test_failed) result = -1;
    if (!compared) result = -5;
  }
  return finish(result);
}

}  // namespace panelwright
