#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "shell/runtime.hpp"

namespace kestrow::shell {
namespace {

// Spawns `n` tasks that each wait until all `n` are running at once; true when
// they all met before the deadline.
bool all_run_together(unsigned n) {
  struct Meeting {
    std::mutex mutex;
    std::condition_variable cv;
    unsigned arrived = 0;
    unsigned left = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  for (unsigned i = 0; i < n; ++i) {
    TaskRuntime::shared().spawn([meeting, n] {
      std::unique_lock lock(meeting->mutex);
      ++meeting->arrived;
      meeting->cv.notify_all();
      meeting->cv.wait_for(lock, std::chrono::seconds(30), [&] { return meeting->arrived >= n; });
      ++meeting->left;
      meeting->cv.notify_all();
    });
  }
  std::unique_lock lock(meeting->mutex);
  return meeting->cv.wait_for(lock, std::chrono::seconds(60), [&] { return meeting->left == n; }) &&
         meeting->arrived == n;
}

unsigned logical_processors() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

// The threads of this process, as the kernel counts them.
std::size_t thread_count() {
  std::error_code ec;
  auto tasks = std::filesystem::directory_iterator("/proc/self/task", ec);
  return ec ? 0 : static_cast<std::size_t>(std::distance(tasks, {}));
}

TEST(TaskRuntime, SharedPoolHasOneWorkerPerLogicalProcessor) {
  // The pool also grows on demand, so running tasks alone cannot tell its
  // size: count the threads that making it starts. This case comes first in
  // its file and ctest runs each case in a process of its own.
  const std::size_t before = thread_count();
  ASSERT_EQ(before, 1u) << "the shared pool is already made";
  EXPECT_EQ(&TaskRuntime::shared(), &TaskRuntime::shared());
  EXPECT_EQ(thread_count() - before, logical_processors());
  // As many tasks as workers run side by side without a worker added.
  EXPECT_TRUE(all_run_together(logical_processors()));
  EXPECT_EQ(thread_count() - before, logical_processors());
}

TEST(TaskRuntime, BlockedTasksNeverHoldBackNewOnes) {
  // Commands block their worker while they wait on the network; more of them
  // than processors must still all run side by side.
  EXPECT_TRUE(all_run_together(2 * logical_processors() + 1));
}

TEST(TaskRuntime, ATaskSpawnedWhileEveryWorkerIsBlockedRunsAtOnce) {
  struct Hold {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t running = 0;
    bool released = false;
    bool ran = false;
  };
  auto hold = std::make_shared<Hold>();
  (void)TaskRuntime::shared();
  // Every worker the pool has, whatever it grew to before.
  const std::size_t workers = thread_count() - 1;
  for (std::size_t i = 0; i < workers; ++i) {
    TaskRuntime::shared().spawn([hold] {
      std::unique_lock lock(hold->mutex);
      ++hold->running;
      hold->cv.notify_all();
      hold->cv.wait_for(lock, std::chrono::seconds(60), [&] { return hold->released; });
    });
  }
  std::unique_lock lock(hold->mutex);
  const bool all_held =
      hold->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hold->running == workers; });
  TaskRuntime::shared().spawn([hold] {
    const std::scoped_lock ran_lock(hold->mutex);
    hold->ran = true;
    hold->cv.notify_all();
  });
  const bool ran = hold->cv.wait_for(lock, std::chrono::seconds(30), [&] { return hold->ran; });
  hold->released = true;
  hold->cv.notify_all();
  EXPECT_TRUE(all_held);
  EXPECT_TRUE(ran);
}

TEST(TaskRuntime, ThrowingTaskEndsOnlyItself) {
  for (unsigned i = 0; i < 2 * logical_processors(); ++i) {
    TaskRuntime::shared().spawn([] { throw std::runtime_error("boom"); });
  }
  // Every worker must still be there.
  EXPECT_TRUE(all_run_together(logical_processors()));
}

}  // namespace
}  // namespace kestrow::shell
