#include "shell/runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kestrow::shell {
namespace {

class ThreadPool final : public TaskRuntime {
 public:
  explicit ThreadPool(unsigned workers) {
    for (unsigned i = 0; i < workers; ++i) std::thread([this] { work(); }).detach();
  }

  void spawn(std::function<void()> task) override {
    {
      std::scoped_lock lock(m_mutex);
      m_tasks.push_back(std::move(task));
    }
    m_ready.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [this] { return !m_tasks.empty(); });
        task = std::move(m_tasks.front());
        m_tasks.pop_front();
      }
      // A task that throws ends only itself; the worker carries on.
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task ended by an exception: %s\n", e.what());
      } catch (...) {
        std::fputs("task ended by an exception\n", stderr);
      }
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_tasks;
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
