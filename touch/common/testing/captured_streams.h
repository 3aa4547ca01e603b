#pragma once
// Captures what a piece of a tool prints on its two streams, for tests that run the tool in-process.

#include <cstdio>
#include <cstdlib>
#include <string>

namespace touch::testing {

struct RunResult {
  int status = 0;
  std::string out;
  std::string err;
};

class CapturedStreams {
 public:
  CapturedStreams()
      : out_(open_memstream(&out_buf_, &out_len_)), err_(open_memstream(&err_buf_, &err_len_)) {}
  ~CapturedStreams() {
    if (out_) std::fclose(out_);
    if (err_) std::fclose(err_);
    std::free(out_buf_);
    std::free(err_buf_);
  }
  CapturedStreams(const CapturedStreams&) = delete;
  CapturedStreams& operator=(const CapturedStreams&) = delete;

  std::FILE* out() { return out_; }
  std::FILE* err() { return err_; }

  // What the streams hold so far; they stay open.
  std::string out_text() {
    std::fflush(out_);
    return std::string(out_buf_, out_len_);
  }
  std::string err_text() {
    std::fflush(err_);
    return std::string(err_buf_, err_len_);
  }

  // Closes the streams and returns what they hold.
  RunResult finish(int status) {
    std::fclose(out_);
    std::fclose(err_);
    out_ = err_ = nullptr;
    return RunResult{status, std::string(out_buf_, out_len_), std::string(err_buf_, err_len_)};
  }

 private:
  char* out_buf_ = nullptr;
  char* err_buf_ = nullptr;
  std::size_t out_len_ = 0;
  std::size_t err_len_ = 0;
  std::FILE* out_;
  std::FILE* err_;
};

}  // namespace touch::testing
