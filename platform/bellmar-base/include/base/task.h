// Tasks on one thread. A SingleThreadTaskExecutor gives the thread that creates it a task runner
// (SingleThreadTaskRunner::GetCurrentDefault()); any thread may post to that runner, and the tasks
// run on the executor's thread, in posting order, when that thread runs a RunLoop:
//
//   base::SingleThreadTaskExecutor executor;
//   executor.task_runner()->PostTask(FROM_HERE, base::BindOnce(...));
//   base::RunLoop().RunUntilIdle();
//
// PostTask never runs the task itself. Tasks still queued when the executor goes are dropped
// without running.
#ifndef BASE_TASK_H_
#define BASE_TASK_H_

#include <deque>
#include <mutex>
#include <thread>

#include "base/callback.h"
#include "base/location.h"
#include "base/ref_counted.h"

namespace base {

enum class MessagePumpType { DEFAULT, IO };

class SingleThreadTaskRunner : public RefCountedThreadSafe<SingleThreadTaskRunner> {
 public:
  SingleThreadTaskRunner(const SingleThreadTaskRunner&) = delete;
  SingleThreadTaskRunner& operator=(const SingleThreadTaskRunner&) = delete;

  // Queues the task; false (and the task dropped) once the runner's executor is gone.
  bool PostTask(const Location& from_here, OnceClosure task);
  // True on the thread whose executor owns this runner.
  bool RunsTasksInCurrentSequence() const;

  // The runner of the calling thread's executor; there must be one.
  static scoped_refptr<SingleThreadTaskRunner> GetCurrentDefault();
  static bool HasCurrentDefault();

 private:
  friend class RefCountedThreadSafe<SingleThreadTaskRunner>;
  friend class SingleThreadTaskExecutor;
  friend class RunLoop;

  struct PendingTask {
    Location from_here;
    OnceClosure task;
  };

  SingleThreadTaskRunner();
  ~SingleThreadTaskRunner();
  // Runs the oldest queued task; false when none is queued.
  bool RunOneTask();
  // Refuses further tasks and drops the queued ones.
  void Stop();

  mutable std::mutex mutex_;
  std::deque<PendingTask> queue_;
  bool accepting_ = true;
  const std::thread::id thread_;
};

// Makes a task runner for the current thread; one per thread at a time.
class SingleThreadTaskExecutor {
 public:
  explicit SingleThreadTaskExecutor(MessagePumpType type = MessagePumpType::DEFAULT);
  SingleThreadTaskExecutor(const SingleThreadTaskExecutor&) = delete;
  SingleThreadTaskExecutor& operator=(const SingleThreadTaskExecutor&) = delete;
  ~SingleThreadTaskExecutor();

  const scoped_refptr<SingleThreadTaskRunner>& task_runner() const { return runner_; }

 private:
  scoped_refptr<SingleThreadTaskRunner> runner_;
};

// Runs the tasks of the current thread's runner.
class RunLoop {
 public:
  RunLoop();
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Runs queued tasks, and the tasks they post, until the queue is empty.
  void RunUntilIdle();

 private:
  scoped_refptr<SingleThreadTaskRunner> runner_;
};

}  // namespace base

#endif  // BASE_TASK_H_
