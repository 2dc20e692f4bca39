#include "shell/runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/thread.hpp"

namespace kestrow::shell {
namespace {

class ThreadPool final : public TaskRuntime {
 public:
  explicit ThreadPool(unsigned workers) {
    std::scoped_lock lock(m_mutex);
    for (unsigned i = 0; i < workers; ++i) add_worker();
  }

  void spawn(std::function<void()> task) override {
    {
      std::scoped_lock lock(m_mutex);
      m_tasks.push_back(std::move(task));
      // Tasks block their worker while they wait on the network; one more
      // worker keeps a new command from queueing behind them.
      if (m_tasks.size() > m_idle) add_worker();
    }
    m_ready.notify_one();
  }

 private:
  // Called with m_mutex held.
  void add_worker() {
    auto thread = platform::start_thread([this] { work(); });
    // No thread to spare: the queued task waits for a busy worker.
    if (!thread) return;
    thread->detach();
    ++m_idle;
  }

  void work() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_ready.wait(lock, [this] { return !m_tasks.empty(); });
      std::function<void()> task = std::move(m_tasks.front());
      m_tasks.pop_front();
      --m_idle;
      lock.unlock();
      // A task that throws ends only itself; the worker carries on.
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task ended by an exception: %s\n", e.what());
      } catch (...) {
        std::fputs("task ended by an exception\n", stderr);
      }
      task = nullptr;
      lock.lock();
      ++m_idle;
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_tasks;
  std::size_t m_idle = 0;  // workers not running a task
};

}  // namespace

TaskRuntime& TaskRuntime::shared() {
  // Never destroyed: detached workers may still run when the process exits.
  static TaskRuntime* runtime = [] {
    unsigned n = std::thread::hardware_concurrency();
    return new ThreadPool(n == 0 ? 1 : n);
  }();
  return *runtime;
}

}  // namespace kestrow::shell
