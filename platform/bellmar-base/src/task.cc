/*
 * Keeps a queue of tasks for one thread: other threads may post, and a RunLoop on the owning
 * thread takes tasks in posting order. A thread-local pointer leads to the thread's runner, so a
 * SingleThreadTaskExecutor must exist there before a RunLoop is made. Destroying the executor
 * drops waiting tasks and makes later posts return false.
 */
#include "base/task.h"

#include <utility>

#include "base/logging.h"

namespace base {

namespace {

// Does not own the runner; the executor's runner_ keeps it alive while this is set.
thread_local SingleThreadTaskRunner* g_current_runner = nullptr;

}  // namespace

SingleThreadTaskRunner::SingleThreadTaskRunner() : thread_(std::this_thread::get_id()) {}

SingleThreadTaskRunner::~SingleThreadTaskRunner() = default;

bool SingleThreadTaskRunner::PostTask(const Location& from_here, OnceClosure task) {
  CHECK(!task.is_null()) << "null task posted from " << from_here.ToString();
  std::lock_guard<std::mutex> hold(mutex_);
  if (!accepting_) return false;
  queue_.push_back(PendingTask{from_here, std::move(task)});
  return true;
}

bool SingleThreadTaskRunner::RunsTasksInCurrentSequence() const {
  return std::this_thread::get_id() == thread_;
}

scoped_refptr<SingleThreadTaskRunner> SingleThreadTaskRunner::GetCurrentDefault() {
  CHECK(g_current_runner) << "this thread has no task executor";
  return scoped_refptr<SingleThreadTaskRunner>(g_current_runner);
}

bool SingleThreadTaskRunner::HasCurrentDefault() { return g_current_runner != nullptr; }

bool SingleThreadTaskRunner::RunOneTask() {
  PendingTask pending;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (queue_.empty()) return false;
    pending = std::move(queue_.front());
    queue_.pop_front();
  }
  // Runs outside the lock, so the task can itself post to this runner.
  std::move(pending.task).Run();
  return true;
}

void SingleThreadTaskRunner::Stop() {
  std::deque<PendingTask> dropped;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    accepting_ = false;
    dropped.swap(queue_);
  }
  // The dropped tasks are destroyed here, outside the lock: what they own may post again.
}

SingleThreadTaskExecutor::SingleThreadTaskExecutor(MessagePumpType /*type*/) {
  CHECK(!g_current_runner) << "this thread already has a task executor";
  runner_ = scoped_refptr<SingleThreadTaskRunner>(new SingleThreadTaskRunner());
  g_current_runner = runner_.get();
}

SingleThreadTaskExecutor::~SingleThreadTaskExecutor() {
  // Cleared before Stop(), so dropped tasks find no current runner while they are destroyed.
  g_current_runner = nullptr;
  runner_->Stop();
}

RunLoop::RunLoop() : runner_(SingleThreadTaskRunner::GetCurrentDefault()) {}

void RunLoop::RunUntilIdle() {
  // Tasks posted by running tasks are run too, so a task that always posts another keeps this from
  // returning.
  while (runner_->RunOneTask()) {
  }
}

}  // namespace base
