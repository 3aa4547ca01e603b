// Child processes with redirected descriptors.
#ifndef VANTLE_PROCESS_H_
#define VANTLE_PROCESS_H_

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"

namespace vantle {

class Process {
 public:
  virtual ~Process() = default;

  virtual void AddArg(const std::string& arg) = 0;
  // The child gets parent_fd (kept open by the caller) as child_fd.
  virtual void BindFd(int parent_fd, int child_fd) = 0;
  // Connects child_fd to a pipe; the parent's end is GetPipe(child_fd) after Start(). is_input:
  // the child reads from it.
  virtual void RedirectUsingPipe(int child_fd, bool is_input) = 0;
  virtual int GetPipe(int child_fd) = 0;
  // Collects what the child writes to child_fd; GetOutputString(child_fd) after Wait().
  virtual void RedirectUsingMemory(int child_fd) = 0;
  virtual std::string GetOutputString(int child_fd) = 0;
  // Search PATH for the program (off by default: the first argument is a path).
  virtual void SetSearchPath(bool search_path) = 0;

  // Starts the child; false when it cannot be started (the program cannot be executed, say).
  virtual bool Start() = 0;
  // Waits for the child: its exit status, 128 plus the signal number when a signal ended it, -1
  // when there is no child.
  virtual int Wait() = 0;
  // Start() then Wait(); -1 when the child cannot be started.
  virtual int Run() = 0;
  virtual pid_t pid() const = 0;
  virtual bool Kill(int signal) = 0;
};

class ProcessImpl : public Process {
 public:
  ProcessImpl();
  ~ProcessImpl() override;

  void AddArg(const std::string& arg) override;
  void BindFd(int parent_fd, int child_fd) override;
  void RedirectUsingPipe(int child_fd, bool is_input) override;
  int GetPipe(int child_fd) override;
  void RedirectUsingMemory(int child_fd) override;
  std::string GetOutputString(int child_fd) override;
  void SetSearchPath(bool search_path) override;
  bool Start() override;
  int Wait() override;
  int Run() override;
  pid_t pid() const override { return pid_; }
  bool Kill(int signal) override;

 private:
  enum class Kind { kBound, kPipeIn, kPipeOut, kMemory };
  struct Redirect {
    explicit Redirect(Kind k = Kind::kBound) : kind(k) {}
    Kind kind;
    int parent_fd = -1;          // kBound: the caller's descriptor
    base::ScopedFD parent_end;   // pipes: the parent's end; memory: the memory file
    base::ScopedFD child_end;    // what the child gets, until Start() hands it over
  };

  std::vector<std::string> args_;
  std::map<int, Redirect> redirects_;  // by child descriptor
  bool search_path_ = false;
  pid_t pid_ = -1;
};

}  // namespace vantle

#endif  // VANTLE_PROCESS_H_
