// The self test: the controller's five built-in tests, each frame judged against per-channel bounds
// from a criteria file, with an optional log file named PASS_ or FAIL_ at the end.

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <string_view>

#include "panelwright.h"
#include "regular_file.h"

namespace panelwright {
namespace {

constexpr std::uint8_t kReportFrame = 8;
constexpr std::uint8_t kReportSelfTest = 12;
constexpr std::size_t kLineMax = 1279;
// The most numbers one matrix may hold, for example 128 x 128. A larger one is counted to its end
// but left unread.
constexpr std::size_t kMatrixMax = 16384;
// A criteria file is read up to this size: thirteen full matrices of 20-digit numbers, and room for
// the scalars and lines of other keys.
constexpr std::size_t kCriteriaMax = 8 << 20;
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

// One built-in test and its outcome. `code` is the first byte of the command, and a null `lower`
// means there is no lower bound to check. `started` is set once the bounds are found usable,
// `passed` only after a valid frame. An item that starts but gets no frame therefore counts as
// failed, with a sample of zeros.
struct Item {
  const char* name;
  std::uint8_t code;
  const char* lower;
  const char* upper;
  bool is_signed;
  bool started = false, passed = false;
  int col = 0, row = 0, value = 0;
};

// The bounds of one key, row after row. `cols` comes from the key line alone, and `rows` counts
// that line and each later row that held a number. `count` may exceed the room in `values`, which
// is how an oversized matrix is noticed.
struct Matrix {
  std::vector<long> values;  // room for kMatrixMax numbers
  std::size_t count = 0;     // numbers met; those past the room are not kept
  int cols = 0, rows = 0;
  bool read = false;
  // Bound j; rows shorter than the first leave bounds past the numbers kept at 0.
  long bound(std::size_t j) const { return j < values.size() ? values[j] : 0; }
};

// Adds the numbers of comma-separated fields to the matrix, up to the first field that does not
// convert; returns how many converted.
int numbers(const char* text, Matrix& m) {
  int n = 0;
  // Text between a number and the next comma is ignored, so "5ab,6" gives 5 and 6. An empty or
  // non-numeric field stops the scan: "1,2," returns 2, and "1,x,3" returns 1 without looking at
  // the 3.
  for (const char* field = text;;) {
    char* end = nullptr;
    const long v = std::strtol(field, &end, 10);
    if (end == field) return n;
    if (m.count < m.values.size()) m.values[m.count] = v;
    ++m.count, ++n;
    field = std::strchr(end, ',');
    if (!field) return n;
    ++field;
  }
}

// The match is exact, so a key with a space before or after it is not found. Callers must check
// for -1 before they use the result as an index.
template <std::size_t N>
int index_of(const char* const (&keys)[N], std::string_view key) {
  for (std::size_t i = 0; i < N; ++i)
    if (key == keys[i]) return static_cast<int>(i);
  return -1;
}

// Sends test output to the debug lines and, while `file` is set, to the log. It does not own the
// file: hid_self_test opens, closes and renames it.
class Log {
 public:
  explicit Log(Env& env) : env_(env) {}
  std::FILE* file = nullptr;
  // A debug line, also written to the log file.
  void both(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // Longer text is cut to 1023 characters in both outputs.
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

// Parses the criteria first, so an unreadable file ends the run before the controller is touched.
// It then runs the items one after another, sends the reset command, sums up the items that
// started and renames the log. The result is 0 only if at least one item ran, all that ran passed
// and the reset was accepted.
int hid_self_test(Env& env, OrvanOptions* opts) {
  std::tm tm{};
  int ms = 0;
  // Taken once, so the log keeps the same stamp when it is renamed at the end.
  env.clock.local_time(&tm, &ms);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%d%02d%02d%02d%02d%02d%03d.txt", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms);

  // Only a regular file is read, and no more of it than a criteria file can hold.
  const int criteria_fd = touch::open_regular_file(opts->criteria_file);
  std::FILE* criteria = criteria_fd >= 0 ? fdopen(criteria_fd, "r") : nullptr;
  if (!criteria) {
    // A successful fdopen takes the descriptor over, and fclose then closes it. If fdopen fails,
    // the descriptor is still held here and has to be closed.
    if (criteria_fd >= 0) ::close(criteria_fd);
    env.debug("%s open failed!\n", opts->criteria_file);
    return kErrNoNode;
  }
  // The criteria, line by line; the rows of a matrix follow its key line and begin with ",".
  Matrix matrices[std::size(kMatrixKeys)];
  {
    Matrix* rows_of = nullptr;  // the matrix whose rows may follow
    // The only place that sets `read`, since the size of a matrix is known only after its last
    // row.
    auto end_matrix = [&] {
      // A matrix without numbers, or beyond the size a matrix may have, is left unread.
      if (rows_of) rows_of->read = rows_of->cols > 0 && rows_of->count <= kMatrixMax;
      rows_of = nullptr;
    };
    char buf[kLineMax + 1];
    while (ftello(criteria) < static_cast<off_t>(kCriteriaMax) && std::fgets(buf, sizeof buf, criteria)) {
      std::size_t len = std::strlen(buf);
      while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) buf[--len] = '\0';
      if (buf[0] == ',' && rows_of) {
        const int n = numbers(buf + 1, *rows_of);
        if (n == 0) {
          env.debug("Warning : not value parsed!\n");
          continue;
        }
        // Numbers are stored back to back, so bound j belongs to row j / cols only while all rows
        // have equal length. An uneven row is warned about but still counted.
        if (n != rows_of->cols) env.debug("Warning : rx count not equal!(%d != %d)\n", rows_of->cols, n);
        ++rows_of->rows;
        continue;
      }
      // Any line that is not a row ends the current matrix, even one with an unknown key. The rows
      // below an unknown key are thus not added to the matrix before it.
      end_matrix();
      const char* comma = std::strchr(buf, ',');
      const std::string_view key(buf, comma ? static_cast<std::size_t>(comma - buf) : len);
      // Scalars are checked; no test uses them.
      if (index_of(kScalarKeys, key) >= 0) {
        char* end = nullptr;
        if (!comma)
          env.debug("Parsing parameter failed!\n");
        else if (std::strtol(comma + 1, &end, 10), end == comma + 1)
          env.debug("Reading 1 parameter failed!\n");
        continue;
      }
      const int k = index_of(kMatrixKeys, key);
      if (k < 0) continue;
      Matrix& m = matrices[k];
      // A key that appears again starts afresh, so the last one in the file counts. If its storage
      // cannot be had, `rows_of` stays null and its rows are skipped.
      m = Matrix{};
      if (!env.obtain(m.values, kMatrixMax)) {
        env.debug("Memoey insufficient!\n");
        continue;
      }
      // The key line carries the first row: "CRITERIA_OPEN_MIN,10,20" gives 2 columns and 1 row,
      // and a following ",30,40" makes it 2 rows. Without a number here, `cols` is 0 and the
      // matrix stays unread.
      m.cols = comma ? numbers(comma + 1, m) : 0;
      m.rows = 1;
      rows_of = &m;
    }
    // The file may end within a matrix, which no later key line has closed.
    end_matrix();
    std::fclose(criteria);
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
  // The buffers of the run are had before anything is sent; a storage failure ends it with -12.
  std::vector<std::uint8_t> info, command, finished, got, frame;
  bool ready = false;
  // The panel's dimensions are at bytes 168 and 169, hence the minimum of 170 below. If the report
  // is shorter or cannot be read, `ready` stays false while `result` stays 0, and the end of the
  // function turns that into -61.
  if (!env.obtain(info, info_size > 0 ? info_size : 0)) {
    result = kErrNoMemory;
  } else if (info.size() >= 170 && orv_hid_get_feature(env, 5, info.data(), info.size()) == 0 && frame_size > 0 &&
             test_size > 0) {
    ready = env.obtain(command, test_size) && env.obtain(finished, test_size) && env.obtain(got, test_size) &&
            env.obtain(frame, frame_size);
    if (!ready) result = kErrNoMemory;
  }
  std::string log_path;
  if (ready) {
    const int rx = info[168], tx = info[169];
    if (opts->flags & FLAG_LOG_PATH) {
      // The log has neither PASS_ nor FAIL_ in its name while tests run, so a run that is cut
      // short leaves it without a verdict. O_EXCL refuses a file that already exists. If the open
      // fails, the tests go on without a log.
      log_path = std::string(opts->criteria_log_dir) + "/" + kLogPrefix + stamp;
      const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd >= 0) log.file = fdopen(fd, "w");
    }
    // The key must be one of kMatrixKeys, because the index is used unchecked. The names in
    // `items` all are.
    auto matrix = [&](const char* key) -> const Matrix& { return matrices[index_of(kMatrixKeys, key)]; };
    // The shape has to match, not just the count: for rx 18 and tx 36, a matrix of 36 columns and
    // 18 rows is refused although it also has 648 numbers.
    auto usable = [&](const char* key) {
      const Matrix& m = matrix(key);
      return m.read && m.cols == rx && m.rows == tx;
    };
    // The answer that means finished is 0xFF followed by zeros over the whole report. An answer
    // that begins with 0xFF but differs later is handled as a stage in the loop below.
    finished[0] = 0xFF;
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
      // Set before the command goes out, so a failed send counts against the run. Items skipped
      // above for want of bounds are left out of the verdict.
      item.started = true;
      log.both("start %s test(cmd : 0x%X):\n", item.name, item.code);
      command[0] = item.code;
      if (orv_hid_set_feature(env, kReportSelfTest, command.data(), command.size()) != 0) {
        log.both("Failed to issue self test command.\n");
        continue;
      }
      std::size_t got_len = 0;
      // Once a poll has timed out, each further poll is one read: the wait for an item stays within
      // the first poll's time-out and the further polls' own intervals.
      unsigned timeout_s = 7;
      bool done = orv_hid_poll_feature(env, kReportSelfTest, finished.data(), finished.size(), 100, timeout_s,
                                       got.data(), &got_len);
      bool abandon = false;
      // No byte equals -1, so the first stage is logged, and after that only a change of stage is.
      int previous = -1;
      for (int poll = 0; !done && !abandon && poll < 499; ++poll) {
        if (got_len == 0) {
          timeout_s = 0;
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
          // Answers below 0xF0 are final: the item is given up at once and stays failed, and the
          // next item gets its turn.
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
        done = orv_hid_poll_feature(env, kReportSelfTest, finished.data(), finished.size(), 100, timeout_s,
                                    got.data(), &got_len);
      }
      if (abandon) continue;
      if (!done) {
        log.both("Couldn't get %s result, ignore this test item!\n", item.name);
        continue;
      }
      log.both("Self test completed.\n");
      int reads = 0;
      bool valid = false;
      // Up to 500 reads with 16 ms between them, so about 8 seconds of waiting before the item
      // fails.
      while (reads < 500) {
        ++reads;
        std::size_t frame_len = 0;
        if (orv_hid_get_feature(env, kReportFrame, frame.data(), frame.size(), &frame_len) == 0 &&
            orv_frame_valid(frame, frame_len, rx, tx)) {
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
      // Assumed passed until a channel is out of bounds. Each such channel overwrites the sample,
      // so the last one in the frame is reported.
      item.passed = true;
      const Matrix* lower = item.lower ? &matrix(item.lower) : nullptr;
      const Matrix& upper = matrix(item.upper);
      env.debug("       ");
      for (int c = 1; c <= rx; ++c) log.both(" RX[%02d]", c);
      // Channels come row by row: with rx 18, j = 20 is column 2 of row 1, logged under RX[03] and
      // TX[02]. The same j finds the bound, because `usable` required the matrix to have rx
      // columns. It also rules out rx 0, so the division is defined.
      for (int j = 0; j < rx * tx; ++j) {
        const int col = j % rx, row = j / rx;
        if (col == 0) log.both("\nTX[%02d]:", row + 1);
        // Values start at byte 5, low byte first: for j = 2, bytes 9 and 10 holding 0x34 and 0x12
        // give 0x1234.
        const std::uint16_t raw = static_cast<std::uint16_t>(frame[5 + 2 * j] | (frame[6 + 2 * j] << 8));
        // For a signed item 0xFFFE is -2 and lies under an upper bound of 5. Read as unsigned it
        // would be 65534 and fail.
        const int value = item.is_signed ? static_cast<std::int16_t>(raw) : raw;
        if (value > upper.bound(j) || (lower && value < lower->bound(j))) {
          item.passed = false;
          item.col = col + 1, item.row = row + 1, item.value = value;
        }
        log.both(" %6d", value);
      }
      // The rx + tx values after the matrix are logged but not judged. For rx 18 and tx 36 they
      // start at byte 5 + 2 * 648 = 1301.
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
    // Sent once after the last item, even if items failed or were skipped. Its result becomes the
    // run's unless an item failed.
    command[0] = 0x01;
    result = orv_hid_set_feature(env, kReportSelfTest, command.data(), command.size());
    log.both(result == 0 ? "Reset self test....\n" : "Reset self test failed!\n");
  }

  bool pass = true, started = false;
  for (const Item& item : items) {
    if (!item.started) continue;
    started = true;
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
  // A failed item fails the run whatever the reset's answer; a run that tested nothing (no
  // information report, no frame or self-test report, no usable bounds) does not pass.
  if (!pass) result = -1;
  if (!started && result == 0) {
    env.print("No self test item was run!\n");
    log.only("No self test item was run!\n");
    // -5 means the reports were there but no item had usable bounds, -61 that the controller's
    // reports were missing or unreadable.
    result = ready ? -5 : -61;
    pass = false;
  }
  if (log.file) {
    // Closing first writes out the buffered text, so the file is complete when it gets its final
    // name.
    std::fclose(log.file);
    const std::string done_path =
        std::string(opts->criteria_log_dir) + "/" + (pass ? "PASS" : "FAIL") + "_" + kLogPrefix + stamp;
    if (std::rename(log_path.c_str(), done_path.c_str()) == 0)
      env.debug("Log file saved to %s\n", done_path.c_str());
    else
      env.debug("Failed to rename log file from %s to %s\n", log_path.c_str(), done_path.c_str());
  }
  // Every path past the report-size check ends here, so the node is also closed when nothing was
  // tested.
  orv_hid_close(env);
  return result;
}

}  // namespace panelwright
