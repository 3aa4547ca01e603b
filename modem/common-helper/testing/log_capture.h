// Captures what a test's code logs: the messages go to a temporary file through the logging
// layer's system-log test hook, and nowhere else.
#ifndef MODEM_COMMON_HELPER_TESTING_LOG_CAPTURE_H_
#define MODEM_COMMON_HELPER_TESTING_LOG_CAPTURE_H_

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/logging.h"

namespace modem_testing {

class LogCapture {
 public:
  LogCapture() : saved_(logging::GetLogSettings()) {
    char pattern[] = "/tmp/modem_log.XXXXXX";
    close(mkstemp(pattern));
    path_ = pattern;
    setenv("PLATFORM_LOG_FILE", path_.c_str(), 1);
    logging::LogSettings settings;
    settings.to_system_log = true;
    settings.to_stderr = false;
    logging::SetLogSettings(settings);
  }
  ~LogCapture() {
    logging::SetLogSettings(saved_);
    unsetenv("PLATFORM_LOG_FILE");
    unlink(path_.c_str());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, each "<program>[<pid>]: <LEVEL>: <message>".
  std::string Text() const {
    std::string text;
    base::ReadFileToString(base::FilePath(path_), &text);
    return text;
  }
  // True when some line holds "<LEVEL>: <message>" exactly.
  bool Has(const std::string& level, const std::string& message) const {
    const std::string wanted = "]: " + level + ": " + message + "\n";
    return Text().find(wanted) != std::string::npos;
  }
  // How many lines end with the message at that level.
  int Count(const std::string& level, const std::string& message) const {
    const std::string text = Text();
    const std::string wanted = "]: " + level + ": " + message + "\n";
    int count = 0;
    for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) {
      ++count;
    }
    return count;
  }

 private:
  logging::LogSettings saved_;
  std::string path_;
};

}  // namespace modem_testing

#endif  // MODEM_COMMON_HELPER_TESTING_LOG_CAPTURE_H_
