// The partial-display stream: report 9, read until an interrupt clears the running flag.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "node_watch.h"
#include "panelwright.h"

namespace panelwright {

int hid_partial_display(Env& env, OrvanOptions* opts, volatile std::sig_atomic_t* running) {
  if (opts->poll_rate_ms < 0) {
    env.error("polling rate %d ms is negative, 0 or more is needed!\n", opts->poll_rate_ms);
    return -14;
  }
  if (orv_hid_open(env, opts) != 0) return kErrNoNode;
  auto finish = [&](int result) {
    orv_hid_close(env);
    return result;
  };
  if (orv_hid_report_sizes(env) != 0) return finish(-14);
  const int p = orv_hid_report_size(env, 9);
  // The cycle count divides by (P - 1) / 2 - 2: shorter reports carry no values.
  if (p <= 6) {
    env.debug("No partial data ID in RD!\n");
    return finish(-14);
  }
  const int info_size = orv_hid_report_size(env, 5);
  std::vector<std::uint8_t> info;
  if (!env.obtain(info, info_size > 0 ? info_size : 0)) return finish(kErrNoMemory);
  if (info.size() < 170 || orv_hid_get_feature(env, 5, info.data(), info.size()) != 0) {
    env.debug("Get HID_CFG_ID failed!\n");
    return finish(-14);
  }
  const int rx = info[168], tx = info[169];
  // The node answered; from here on its failures tell whether it is still there.
  touch::NodeWatch watch;
  watch.answered(touch::NodeWatch::Direction::kFromDevice);

  int save_fd = -1;
  if (opts->flags & FLAG_PD_SAVE) {
    save_fd = ::open(opts->pd_save_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (save_fd < 0) {
      env.debug("Open %s failed!\n", opts->pd_save_path);
      return finish(-14);
    }
  }
  auto end = [&](int result) {
    if (save_fd >= 0) ::close(save_fd);
    return finish(result);
  };
  // The line: a header of 19 characters, at most 6 for each value, the line end and the NUL.
  std::vector<char> line;
  if ((opts->flags & (FLAG_PD_SHOW | FLAG_PD_SAVE)) && !env.obtain(line, 7 * ((p - 1) / 2) + 37)) {
    env.debug("Allocate memory for string buffer failed!\n");
    return end(kErrNoMemory);
  }
  std::vector<std::uint8_t> report;
  if (!env.obtain(report, p)) {
    env.debug("Allocate memory for partial data failed!\n");
    return end(kErrNoMemory);
  }

  const int values = (p - 1) / 2 - 2;
  const int total = 2 * ((tx + 1) * rx + tx);
  const int full_cycle = (total + values - 1) / values;
  env.debug("total_sz = %d, partial_data_sz = %d, full_cycle = %d\n", total, p, full_cycle);

  int result = 0;
  while (*running) {
    result = orv_hid_get_feature(env, 9, report.data(), report.size());
    if (result != 0) {
      // The call fails with -1 and errno; a short answer and a buffer that cannot be had say why
      // in the result.
      const int error = result == -1 ? errno : -result;
      if (watch.failed(touch::NodeWatch::Direction::kFromDevice, error)) {
        // Every further read would fail too: one line, and the stream ends.
        env.error("Get partial data failed: %s\n", std::strerror(error));
        result = kErrNoNode;
        break;
      }
      env.debug("Get partial data failed!\n");
      env.clock.sleep_us(100);
      continue;
    }
    watch.answered(touch::NodeWatch::Direction::kFromDevice);
    if (report[0] > full_cycle) {
      env.debug("index overflow(%02X)! Ignore.\n", report[0]);
      env.clock.sleep_us(100);
      continue;
    }
    if (!line.empty()) {
      char* const text = line.data();
      const std::size_t room = line.size();
      std::size_t used = std::snprintf(text, room, "%02X (%02X %02X %02X %02X) : ", report[0], report[1], report[2],
                                       report[3], report[4]);
      for (int at = 5; at + 1 < p; at += 2)
        used += std::snprintf(text + used, room - used, "%5d ", report[at] | (report[at + 1] << 8));
      used += std::snprintf(text + used, room - used, "\n");
      if (opts->flags & FLAG_PD_SHOW) env.debug("%s", text);
      if (save_fd >= 0) {
        const ssize_t written = ::write(save_fd, text, used);
        if (written != static_cast<ssize_t>(used)) {
          env.debug("Write partial data to file failed!\n");
          result = static_cast<int>(written);
          break;
        }
      }
    }
    // Ctrl-C ends the wait at once; the loop then sees the cleared flag.
    env.clock.sleep_ms_while(static_cast<unsigned>(opts->poll_rate_ms), running);
  }
  return end(result);
}

}  // namespace panelwright
