#include "vantle/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "base/logging.h"

namespace vantle {

namespace {

// In the child: report errno to the parent through the status pipe and end.
[[noreturn]] void ChildFailed(int status_fd) {
  const int err = errno;
  (void)!write(status_fd, &err, sizeof(err));
  _exit(127);
}

}  // namespace

ProcessImpl::ProcessImpl() = default;

ProcessImpl::~ProcessImpl() {
  // A started child that nobody waited for is reaped here, so that it leaves no zombie.
  if (pid_ > 0) Wait();
}

void ProcessImpl::AddArg(const std::string& arg) { args_.push_back(arg); }

void ProcessImpl::BindFd(int parent_fd, int child_fd) {
  Redirect redirect(Kind::kBound);
  redirect.parent_fd = parent_fd;
  redirects_[child_fd] = std::move(redirect);
}

void ProcessImpl::RedirectUsingPipe(int child_fd, bool is_input) {
  redirects_[child_fd] = Redirect(is_input ? Kind::kPipeIn : Kind::kPipeOut);
}

int ProcessImpl::GetPipe(int child_fd) {
  const auto it = redirects_.find(child_fd);
  if (it == redirects_.end() ||
      (it->second.kind != Kind::kPipeIn && it->second.kind != Kind::kPipeOut)) {
    return -1;
  }
  return it->second.parent_end.get();
}

void ProcessImpl::RedirectUsingMemory(int child_fd) {
  redirects_[child_fd] = Redirect(Kind::kMemory);
}

std::string ProcessImpl::GetOutputString(int child_fd) {
  const auto it = redirects_.find(child_fd);
  if (it == redirects_.end() || it->second.kind != Kind::kMemory ||
      !it->second.parent_end.is_valid()) {
    return std::string();
  }
  const int fd = it->second.parent_end.get();
  std::string output;
  char buffer[16384];
  for (off_t offset = 0;;) {
    const ssize_t n = HANDLE_EINTR(pread(fd, buffer, sizeof(buffer), offset));
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return output;
}

void ProcessImpl::SetSearchPath(bool search_path) { search_path_ = search_path; }

bool ProcessImpl::Start() {
  if (args_.empty() || pid_ > 0) return false;
  // Prepare every redirection in the parent.
  for (auto& [child_fd, redirect] : redirects_) {
    if (redirect.kind == Kind::kPipeIn || redirect.kind == Kind::kPipeOut) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) {
        PLOG(ERROR) << "Failed to create a pipe";
        return false;
      }
      const bool child_reads = redirect.kind == Kind::kPipeIn;
      redirect.child_end.reset(child_reads ? fds[0] : fds[1]);
      redirect.parent_end.reset(child_reads ? fds[1] : fds[0]);
    } else if (redirect.kind == Kind::kMemory) {
      // A memory file, not a pipe: the child can write any amount without a reader, and the
      // output is read after it ends.
      const int fd = memfd_create("process-output", MFD_CLOEXEC);
      if (fd < 0) {
        PLOG(ERROR) << "Failed to create a memory file";
        return false;
      }
      redirect.parent_end.reset(fd);
      redirect.child_end.reset(fcntl(fd, F_DUPFD_CLOEXEC, 0));
    }
  }

  int status_pipe[2];
  if (pipe2(status_pipe, O_CLOEXEC) != 0) {
    PLOG(ERROR) << "Failed to create a pipe";
    return false;
  }
  base::ScopedFD status_read(status_pipe[0]);
  base::ScopedFD status_write(status_pipe[1]);

  std::vector<char*> argv;
  for (const std::string& arg : args_) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  // Sources of the child's descriptors, and the highest descriptor number the child gets.
  std::vector<std::pair<int, int>> moves;  // (source in the parent, target in the child)
  int highest_target = 2;
  for (auto& [child_fd, redirect] : redirects_) {
    const int source =
        redirect.kind == Kind::kBound ? redirect.parent_fd : redirect.child_end.get();
    moves.emplace_back(source, child_fd);
    highest_target = std::max(highest_target, child_fd);
  }
  const int spare_base = std::max(highest_target, status_pipe[1]) + 1;

  const pid_t pid = fork();
  if (pid < 0) {
    PLOG(ERROR) << "Failed to fork";
    return false;
  }
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);
    // Move the status pipe and every source above the targets first, so that no dup2 below
    // overwrites a source still needed.
    const int status_fd = fcntl(status_pipe[1], F_DUPFD_CLOEXEC, spare_base);
    if (status_fd < 0) _exit(127);
    for (auto& [source, target] : moves) {
      source = fcntl(source, F_DUPFD_CLOEXEC, spare_base);
      if (source < 0) ChildFailed(status_fd);
    }
    for (const auto& [source, target] : moves) {
      if (dup2(source, target) < 0) ChildFailed(status_fd);
    }
    // Close everything else but the standard descriptors.
    for (int fd = 3; fd <= highest_target; ++fd) {
      if (!redirects_.count(fd)) close(fd);
    }
    if (status_fd > highest_target + 1) close_range(highest_target + 1, status_fd - 1, 0);
    close_range(status_fd + 1, ~0U, 0);
    if (search_path_) {
      execvp(argv[0], argv.data());
    } else {
      execv(argv[0], argv.data());
    }
    ChildFailed(status_fd);
  }
  pid_ = pid;
  status_write.reset();
  for (auto& [child_fd, redirect] : redirects_) redirect.child_end.reset();
  int child_errno = 0;
  if (HANDLE_EINTR(read(status_read.get(), &child_errno, sizeof(child_errno))) > 0) {
    // The program could not be started: collect the child and report the failure.
    HANDLE_EINTR(waitpid(pid_, nullptr, 0));
    pid_ = -1;
    errno = child_errno;
    PLOG(ERROR) << "Failed to start " << args_[0];
    errno = child_errno;
    return false;
  }
  return true;
}

int ProcessImpl::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t result = HANDLE_EINTR(waitpid(pid_, &status, 0));
  pid_ = -1;
  if (result < 0) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int ProcessImpl::Run() {
  if (!Start()) return -1;
  return Wait();
}

bool ProcessImpl::Kill(int signal) { return pid_ > 0 && kill(pid_, signal) == 0; }

}  // namespace vantle
