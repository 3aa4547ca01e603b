// The self test: the controller's five built-in tests, each frame judged against per-channel bounds
// from a criteria file, with an optional log file named PASS_ or FAIL_ at the end.

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>

#include "panelwright.h"

namespace panelwright {
namespace {

constexpr std::uint8_t kReportFrame = 8;
constexpr std::uint8_t kReportSelfTest = 12;
constexpr std::size_t kLineMax = 1279;
constexpr std::size_t kMatrixMax = 16384;
constexpr const char* kLogPrefix = "orv_mp_test_log_";

const char* const kScalarKeys[] = {"RAW_BS_FRAME",        "NOISE_BS_FRAME",       "ACT_IDLE_BS_FRAME",
                                   "LP_BS_FRAME",         "LP_IDLE_BS_FRAME",     "NORMAL_N_FRAME",
                                   "IDLE_N_FRAME",        "LP_RAW_N_FRAME",       "LP_NOISE_N_FRAME",
                                   "LP_IDLE_RAW_N_FRAME", "LP_IDLE_NOISE_N_FRAME"};
const char* const kMatrixKeys[] = {"CRITERIA_RAW_BPN_MIN", "CRITERIA_RAW_BPN_MAX", "CRITERIA_NOISE_WT_MIN",
                                   "CRITERIA_NOISE_WT_MAX", "CRITERIA_RAW_MIN",    "CRITERIA_RAW_MAX",
                                   "CRITERIA_SHORT_MIN",    "CRITERIA_SHORT_MAX",  "CRITERIA_OPEN_MIN",
                                   "CRITERIA_OPEN_MAX",     "CRITERIA_MICRO_OPEN_MIN", "CRITERIA_MICRO_OPEN_MAX",
                                   "CRITERIA_NOISE"};

struct Item {
  const char* name;
  std::uint8_t code;
  const char* lower;
  const char* upper;
  bool is_signed;
  bool started = false, passed = false;
  int col = 0, row = 0, value = 0;
};

struct Matrix {
  std::vector<long> values;
  int cols = 0, rows = 0;
};

// The numbers of a line's fields after the first, up to the first that does not convert.
void numbers(const std::vector<std::string>& fields, std::vector<long>* out) {
  for (std::size_t i = 1; i < fields.size(); ++i) {
    char* end = nullptr;
    const long v = std::strtol(fields[i].c_str(), &end, 10);
    if (end == fields[i].c_str()) return;
    out->push_back(v);
  }
}

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = line.find(',', start);
    fields.push_back(line.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return fields;
}

class Log {
 public:
  explicit Log(Env& env) : env_(env) {}
  std::FILE* file = nullptr;
  // A debug line, also written to the log file.
  void both(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    env_.debug("%s", buf);
    if (file) std::fputs(buf, file);
  }
  void only(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (!file) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(file, format, args);
    va_end(args);
  }

 private:
  Env& env_;
};

}  // namespace

int hid_self_test(Env& env, OrvanOptions* opts) {
  std::tm tm{};
  int ms = 0;
  env.clock.local_time(&tm, &ms);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d%02d%02d%02d%02d%02d%03d.txt", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);

  std::FILE* criteria = std::fopen(opts->criteria_file, "r");
  if (!criteria) {
    env.debug("%s open failed!\n", opts->criteria_file);
    return kErrNoNode;
  }
  std::map<std::string, Matrix> matrices;
  std::map<std::string, long> scalars;
  {
    std::vector<std::string> lines;
    char buf[kLineMax + 1];
    while (std::fgets(buf, sizeof buf, criteria)) {
      std::string line = buf;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      lines.push_back(line);
    }
    std::fclose(criteria);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto fields = split(lines[i]);
      const std::string& key = fields[0];
      if (std::find(std::begin(kScalarKeys), std::end(kScalarKeys), key) != std::end(kScalarKeys)) {
        if (fields.size() < 2) {
          env.debug("Parsing parameter failed!\n");
          continue;
        }
        char* end = nullptr;
        const long v = std::strtol(fields[1].c_str(), &end, 10);
        if (end == fields[1].c_str())
          env.debug("Reading 1 parameter failed!\n");
        else
          scalars[key] = v;
        continue;
      }
      if (std::find(std::begin(kMatrixKeys), std::end(kMatrixKeys), key) == std::end(kMatrixKeys)) continue;
      Matrix m;
      numbers(fields, &m.values);
      m.cols = static_cast<int>(m.values.size());
      m.rows = 1;
      bool too_big = false;
      while (i + 1 < lines.size() && !lines[i + 1].empty() && lines[i + 1][0] == ',') {
        ++i;
        std::vector<long> row;
        numbers(split(lines[i]), &row);
        if (row.empty()) {
          env.debug("Warning : not value parsed!\n");
          continue;
        }
        if (static_cast<int>(row.size()) != m.cols)
          env.debug("Warning : rx count not equal!(%d != %d)\n", m.cols, static_cast<int>(row.size()));
        if (m.values.size() + row.size() > kMatrixMax) too_big = true;
        m.values.insert(m.values.end(), row.begin(), row.end());
        ++m.rows;
      }
      // A matrix without numbers, or beyond the size a matrix may have, is left unread.
      if (m.cols > 0 && !too_big && m.values.size() <= kMatrixMax) matrices[key] = m;
    }
  }

  if (orv_hid_open(env, opts) != 0) {
    env.debug("Failed to open HIDRAW!\n");
    return kErrNoDevice;
  }
  if (orv_hid_report_sizes(env) != 0) {
    env.debug("Id parsing failed, return!\n");
    orv_hid_close(env);
    return -61;
  }
  Item items[] = {{"Short", 0x11, "CRITERIA_SHORT_MIN", "CRITERIA_SHORT_MAX", false},
                  {"Open", 0x12, "CRITERIA_OPEN_MIN", "CRITERIA_OPEN_MAX", false},
                  {"Micro Open", 0x13, "CRITERIA_MICRO_OPEN_MIN", "CRITERIA_MICRO_OPEN_MAX", false},
                  {"Rawdata", 0x21, "CRITERIA_RAW_MIN", "CRITERIA_RAW_MAX", false},
                  {"Noise", 0x22, nullptr, "CRITERIA_NOISE", true}};
  Log log(env);
  int result = 0;
  const int info_size = orv_hid_report_size(env, 5);
  const int frame_size = orv_hid_report_size(env, kReportFrame);
  const int test_size = orv_hid_report_size(env, kReportSelfTest);
  std::vector<std::uint8_t> info(info_size > 0 ? info_size : 0);
  std::string log_path;
  if (info.size() >= 170 && orv_hid_get_feature(env, 5, info.data(), info.size()) == 0 && frame_size > 0 &&
      test_size > 0) {
    const int rx = info[168], tx = info[169];
    const std::size_t needed = 5 + 2 * static_cast<std::size_t>(rx * tx) + 2 * static_cast<std::size_t>(rx + tx);
    if (opts->flags & FLAG_LOG_PATH) {
      log_path = std::string(opts->criteria_log_dir) + "/" + kLogPrefix + stamp;
      const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) log.file = fdopen(fd, "w");
    }
    auto usable = [&](const char* key) {
      auto it = matrices.find(key);
      return it != matrices.end() && it->second.cols == rx && it->second.rows == tx;
    };
    std::vector<std::uint8_t> command(test_size, 0), finished(test_size, 0), got(test_size);
    finished[0] = 0xFF;
    std::vector<std::uint8_t> frame(frame_size);
    for (Item& item : items) {
      if (item.lower && !usable(item.lower)) {
        env.debug("%s: Required Lower Bond not found or channel not match(require rx:%d, tx:%d). Ignore!\n", item.name,
                  rx, tx);
        log.only("Required Lower Bond not found or channel not match(require rx:%d, tx:%d). Ignore!\n", rx, tx);
        continue;
      }
      if (!usable(item.upper)) {
        env.debug("%s: Required Upper Bond not found or channel not match(require rx:%d, tx:%d). Ignore!\n", item.name,
                  rx, tx);
        log.only("Required Upper Bond not found or channel not match(require rx:%d, tx:%d). Ignore!\n", rx, tx);
        continue;
      }
      item.started = true;
      log.both("start %s test(cmd : 0x%X):\n", item.name, item.code);
      command[0] = item.code;
      if (orv_hid_set_feature(env, kReportSelfTest, command.data(), command.size()) != 0) {
        log.both("Failed to issue self test command.\n");
        continue;
      }
      std::size_t got_len = 0;
      bool done = orv_hid_poll_feature(env, kReportSelfTest, finished.data(), finished.size(), 100, 7, got.data(),
                                       &got_len);
      bool abandon = false;
      int previous = -1;
      for (int poll = 0; !done && !abandon && poll < 499; ++poll) {
        if (got_len == 0) {
          log.both("polling result recv nothing.\n");
        } else if (got[0] >= 0xF0) {
          const int s = got[0];
          const char* stage = s == 0xF1 ? "self test init stage.\n"
                              : s == 0xF2 ? "self test started.\n"
                              : s == 0xF3 ? "self test on going.\n"
                              : s == 0xFF ? "self test finish.\n"
                                          : nullptr;
          if (!stage)
            log.both("self test undefined stage.(0x%02X)\n", s);
          else if (s != previous)
            log.both("%s", stage);
          previous = s;
          env.sleep_ms(16);
        } else {
          const int s = got[0];
          if (s == 0xEF)
            log.both("self test error!\n");
          else if (s == 0xE1)
            log.both("self test not support!\n");
          else if (s >= 0xE0)
            log.both("self test undefined error(%02X)!\n", s);
          else
            log.both("self test return undefined value!(0x%02X)\n", s);
          abandon = true;
          break;
        }
        done = orv_hid_poll_feature(env, kReportSelfTest, finished.data(), finished.size(), 100, 7, got.data(),
                                    &got_len);
      }
      if (abandon) continue;
      if (!done) {
        log.both("Couldn't get %s result, ignore this test item!\n", item.name);
        continue;
      }
      log.both("Self test completed.\n");
      int reads = 0;
      bool valid = false;
      while (reads < 500) {
        ++reads;
        if (orv_hid_get_feature(env, kReportFrame, frame.data(), frame.size()) == 0 && frame[1] == 0x5A &&
            frame[2] == 0xA5 && frame.size() >= needed) {
          valid = true;
          break;
        }
        env.sleep_ms(16);
      }
      if (!valid) {
        log.both("Test Item : %s, result %s!\n", item.name, "Failed");
        log.both("(rx:%d, tx:%d) : %d\n", item.col, item.row, item.value);
        continue;
      }
      item.passed = true;
      const Matrix* lower = item.lower ? &matrices[item.lower] : nullptr;
      const Matrix& upper = matrices[item.upper];
      env.debug("       ");
      for (int c = 1; c <= rx; ++c) log.both(" RX[%02d]", c);
      for (int j = 0; j < rx * tx; ++j) {
        const int col = j % rx, row = j / rx;
        if (col == 0) log.both("\nTX[%02d]:", row + 1);
        const std::uint16_t raw = static_cast<std::uint16_t>(frame[5 + 2 * j] | (frame[6 + 2 * j] << 8));
        const int value = item.is_signed ? static_cast<std::int16_t>(raw) : raw;
        if (value > upper.values[j] || (lower && value < lower->values[j])) {
          item.passed = false;
          item.col = col + 1, item.row = row + 1, item.value = value;
        }
        log.both(" %6d", value);
      }
      const std::size_t extra = 5 + 2 * static_cast<std::size_t>(rx * tx);
      for (int k = 0; k < rx + tx; ++k) {
        if (k % (rx ? rx : 1) == 0) log.both("\n DEBUG:");
        log.both(" %6d", frame[extra + 2 * k] | (frame[extra + 2 * k + 1] << 8));
      }
      log.both("\n");
      if (reads == 500) {
        log.both("Failed to get data for compare!\n");
        continue;
      }
      log.both("Test Item : %s, result %s!\n", item.name, item.passed ? "Succeed" : "Failed");
      if (!item.passed) log.both("(rx:%d, tx:%d) : %d\n", item.col, item.row, item.value);
    }
    command[0] = 0x01;
    result = orv_hid_set_feature(env, kReportSelfTest, command.data(), command.size());
    log.both(result == 0 ? "Reset self test....\n" : "Reset self test failed!\n");
  }

  bool pass = true;
  for (const Item& item : items) {
    if (!item.started) continue;
    pass = pass && item.passed;
    env.print("%s test result : %s! ", item.name, item.passed ? "Pass" : "Fail");
    log.only("%s test result : %s! ", item.name, item.passed ? "Pass" : "Fail");
    if (item.passed) {
      env.print("\n");
      log.only("\n");
    } else {
      env.print("fail sample (rx : %d, tx : %d) : %d\n", item.col, item.row, item.value);
      log.only("fail sample (rx : %d, tx : %d) : %d\n", item.col, item.row, item.value);
    }
  }
  // A failed item fails the run whatever the reset's answer.
  if (!pass) result = -1;
  if (log.file) {
    std::fclose(log.file);
    const std::string done_path =
        std::string(opts->criteria_log_dir) + "/" + (pass ? "PASS" : "FAIL") + "_" + kLogPrefix + stamp;
    if (std::rename(log_path.c_str(), done_path.c_str()) == 0)
      env.debug("Log file saved to %s\n", done_path.c_str());
    else
      env.debug("Failed to rename log file from %s to %s\n", log_path.c_str(), done_path.c_str());
  }
  orv_hid_close(env);
  return result;
}

}  // namespace panelwright
