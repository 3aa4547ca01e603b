/*
 * Covers callbacks, reference counting, the single-thread task loop and locks. A callback is bound
 * first and run later, either directly or by being posted to a runner. Posting only queues the
 * work; it runs on the executor's thread once a RunLoop is driven there. Tests that capture locals
 * by reference therefore run or drop their tasks before those locals go away.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/callback.h"
#include "base/location.h"
#include "base/lock.h"
#include "base/ref_counted.h"
#include "base/task.h"

namespace {

int Add(int a, int b) { return a + b; }

struct Counter {
  int total = 0;
  void Bump(int by) { total += by; }
};

TEST(BaseCallback, BindsLeadingArgumentsOfEveryKindOfFunctor) {
  // Bound arguments come first and those given to Run follow, so this calls Add(2, 3).
  EXPECT_EQ(base::BindOnce(&Add, 2).Run(3), 5);
  EXPECT_EQ(
      base::BindOnce([](const std::string& a, int n) { return a + std::to_string(n); }).Run("x", 7),
      "x7");

  Counter counter;
  // For a method, the first bound argument is the object. It is a plain pointer, so counter has to
  // outlive the callback.
  base::RepeatingCallback<void(int)> bump = base::BindRepeating(&Counter::Bump, &counter);
  bump.Run(2);
  bump.Run(3);
  EXPECT_EQ(counter.total, 5);

  // A once callback bound again, a move-only bound argument, a repeating callback used as once.
  base::OnceCallback<int(int)> add_one = base::BindOnce(&Add, 1);
  // Binding moves the inner callback in and leaves add_one null. The run computes 1 + 41.
  base::OnceCallback<int()> later = base::BindOnce(std::move(add_one), 41);
  EXPECT_TRUE(add_one.is_null());
  // A once callback is consumed by running it, hence the std::move and the null state afterwards.
  EXPECT_EQ(std::move(later).Run(), 42);
  EXPECT_TRUE(later.is_null());
  auto owned = std::make_unique<int>(9);
  // The pointer moves into the callback and from there into the parameter, which a copy could not
  // do.
  EXPECT_EQ(base::BindOnce([](std::unique_ptr<int> p) { return *p; }, std::move(owned)).Run(), 9);
  // Converting from bump makes a copy that shares the same counter, so the total goes from 5 to
  // 15.
  base::OnceCallback<void(int)> as_once = bump;
  std::move(as_once).Run(10);
  EXPECT_EQ(counter.total, 15);
}

TEST(BaseRefCounted, DeletesWithTheLastReference) {
  // The flag lives outside the object, so it can still be read after the destructor has set it.
  struct Tracked : base::RefCountedThreadSafe<Tracked> {
    explicit Tracked(bool* gone) : gone(gone) {}
    ~Tracked() { *gone = true; }
    bool* gone;
  };
  bool gone = false;
  {
    scoped_refptr<Tracked> first = base::MakeRefCounted<Tracked>(&gone);
    scoped_refptr<Tracked> second = first;
    EXPECT_FALSE(first->HasOneRef());
    first.reset();
    EXPECT_FALSE(gone);
    EXPECT_TRUE(second->HasOneRef());
  }
  EXPECT_TRUE(gone);
}

TEST(BaseTask, PostedTasksRunInOrderOnlyWhenTheLoopRuns) {
  base::SingleThreadTaskExecutor executor;
  // The executor registers its runner as the current default for this thread, so it has to exist
  // first.
  scoped_refptr<base::SingleThreadTaskRunner> runner =
      base::SingleThreadTaskRunner::GetCurrentDefault();
  EXPECT_EQ(runner, executor.task_runner());
  std::vector<std::string> ran;
  runner->PostTask(FROM_HERE, base::BindOnce([&] {
                     ran.push_back("first");
                     // Posted while running: still run by the same RunUntilIdle.
                     runner->PostTask(FROM_HERE, base::BindOnce([&] { ran.push_back("third"); }));
                   }));
  runner->PostTask(FROM_HERE, base::BindOnce([&] { ran.push_back("second"); }));
  // Nothing may have run yet, since no loop has been driven. "second" is already queued when the
  // first task posts "third", which fixes the final order.
  EXPECT_TRUE(ran.empty());
  base::RunLoop().RunUntilIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(BaseTask, OtherThreadsPostToTheExecutorsThread) {
  base::SingleThreadTaskExecutor executor;
  scoped_refptr<base::SingleThreadTaskRunner> runner = executor.task_runner();
  const std::thread::id main_thread = std::this_thread::get_id();
  int ran_on_main = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      EXPECT_FALSE(runner->RunsTasksInCurrentSequence());
      // The default runner belongs to a thread, so the new threads have none and use the captured
      // one.
      EXPECT_FALSE(base::SingleThreadTaskRunner::HasCurrentDefault());
      for (int j = 0; j < 50; ++j)
        runner->PostTask(FROM_HERE, base::BindOnce([&] {
                           // The counter needs no lock, because the tasks that change it all run
                           // on the main thread.
                           if (std::this_thread::get_id() == main_thread) ++ran_on_main;
                         }));
    });
  }
  // Joining first guarantees that all 4 * 50 tasks are queued before the loop starts; otherwise
  // RunUntilIdle could find the queue empty and return early.
  for (std::thread& thread : threads) thread.join();
  base::RunLoop().RunUntilIdle();
  EXPECT_EQ(ran_on_main, 200);
}

TEST(BaseTask, TasksLeftWhenTheExecutorGoesAreDroppedUnrun) {
  bool ran = false;
  // Declared outside the block so that the runner outlives its executor.
  scoped_refptr<base::SingleThreadTaskRunner> runner;
  {
    base::SingleThreadTaskExecutor executor;
    runner = executor.task_runner();
    EXPECT_TRUE(runner->PostTask(FROM_HERE, base::BindOnce([&] { ran = true; })));
  }
  EXPECT_FALSE(base::SingleThreadTaskRunner::HasCurrentDefault());
  // With the executor gone, posting reports false and the task is not kept.
  EXPECT_FALSE(runner->PostTask(FROM_HERE, base::BindOnce([&] { ran = true; })));
  EXPECT_FALSE(ran);
}

TEST(BaseTask, LocationNamesTheFunction) {
  const base::Location here = FROM_HERE;
  // GoogleTest turns the body of a test into a method named TestBody.
  EXPECT_STREQ(here.function_name(), "TestBody");
  EXPECT_GT(here.line_number(), 0);
}

TEST(BaseLock, AutoLockHoldsForItsScope) {
  base::Lock lock;
  {
    base::AutoLock hold(lock);
    // The attempt comes from another thread because the lock is held by this one. The join keeps
    // it inside the scope of hold.
    std::thread([&] { EXPECT_FALSE(lock.Try()); }).join();
  }
  // A successful Try takes the lock, so it has to be released before the Lock is destroyed.
  EXPECT_TRUE(lock.Try());
  lock.Release();
}

}  // namespace
