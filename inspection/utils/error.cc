/*
 * Keeps an error as a chain of messages, outermost context first and root cause last, and formats
 * it as a report. context inserts at the front, so each caller's message ends up above the earlier
 * ones. The constructor supplies the first message, and report relies on there being one.
 */
#include "utils/error.h"

#include <cerrno>
#include <cstring>
#include <algorithm>

namespace inspection {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error Error::from_errno(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns the message, which need not be in the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

// Must be called right after the failing call, before anything else can change errno.
Error Error::last_os_error() { return from_errno(errno); }

Error Error::context(std::string message) && {
  chain_.insert(chain_.begin(), std::move(message));
  return std::move(*this);
}

// The temporary copy selects the rvalue overload and leaves this error's chain unchanged.
Error Error::context(std::string message) const& { return Error(*this).context(std::move(message)); }

namespace {

// Writes a cause: its first line after `first_prefix`, every further line after `continuation`.
void append_cause(std::string& out, const std::string& text, const std::string& first_prefix,
                  const std::string& continuation) {
  out += first_prefix;
  for (char c : text) {
    out += c;
    if (c == '\n') out += continuation;
  }
}

}  // namespace

std::string Error::report() const {
  std::string out = "Error: " + chain_.front();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    const bool numbered = chain_.size() > 2;
    for (size_t i = 1; i < chain_.size(); ++i) {
      out += '\n';
      if (numbered) {
        std::string index = std::to_string(i - 1);
        // Right-aligns the number in five columns; with ": " that makes seven, matching the
        // continuation indent. The min prevents wrap-around for longer numbers.
        index.insert(0, 5 - std::min<size_t>(5, index.size()), ' ');
        append_cause(out, chain_[i], index + ": ", std::string(7, ' '));
      } else
        append_cause(out, chain_[i], std::string(4, ' '), std::string(4, ' '));
    }
  }
  out += '\n';
  return out;
}

}  // namespace inspection
