#pragma once
// One producer hands owned buffers to a consumer thread and gets them back:
// a fixed pool of buffers moves to the consumer and returns, so nothing is
// copied on the way and memory stays bounded by the pool.
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread.hpp"

namespace kestrow::update {

// Every buffer taken goes back by hand_over, consume_here or give_back.
// Buffers are consumed in the order they are handed over. After the
// consumer's first failure no later buffer is consumed (each goes straight
// back to the pool) until drain() reports the failure, so the outcome is that
// of producing and consuming in turn. Without a thread to spare, buffers are
// consumed on the producer's thread.
template <class Buffer>
class Handoff {
 public:
  using Consume = std::function<std::expected<void, std::string>(Buffer&)>;

  Handoff(std::vector<Buffer> pool, Consume consume)
      : m_consume(std::move(consume)), m_free(std::move(pool)) {
    // No thread to spare: every buffer is consumed on the producer's thread.
    if (auto thread = platform::start_thread([this] { run(); })) m_thread = std::move(*thread);
  }
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;
  // Consumes what is still queued, then ends the thread.
  ~Handoff() {
    if (!m_thread.joinable()) return;
    {
      std::scoped_lock lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
  }

  // A free buffer, once one is back; none after a failure not yet drained.
  [[nodiscard]] std::optional<Buffer> take() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_free.empty() || m_error; });
    if (m_error) return std::nullopt;
    Buffer buffer = std::move(m_free.back());
    m_free.pop_back();
    return buffer;
  }

  // Returns a buffer from take() unused.
  void give_back(Buffer buffer) {
    {
      std::scoped_lock lock(m_mutex);
      m_free.push_back(std::move(buffer));
    }
    m_changed.notify_all();
  }

  // Queues a buffer from take() for the consumer thread.
  void hand_over(Buffer buffer) {
    if (!m_thread.joinable()) return consume_here(std::move(buffer));
    {
      std::scoped_lock lock(m_mutex);
      m_queue.push_back(std::move(buffer));
    }
    m_changed.notify_all();
  }

  // Consumes a buffer from take() on the calling thread, after every queued
  // one: cheaper than a round trip to the thread when little is queued.
  void consume_here(Buffer buffer) {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_queue.empty() && !m_busy; });
    if (!m_error) {
      lock.unlock();
      auto done = m_consume(buffer);
      lock.lock();
      if (!done) m_error = std::move(done.error());
    }
    m_free.push_back(std::move(buffer));
    m_changed.notify_all();
  }

  // Waits until every buffer handed over is consumed; the first failure
  // since the last drain.
  [[nodiscard]] std::expected<void, std::string> drain() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_queue.empty() && !m_busy; });
    if (!m_error) return {};
    std::string error = std::move(*m_error);
    m_error.reset();
    return std::unexpected(std::move(error));
  }

 private:
  void run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
      if (m_queue.empty()) return;
      Buffer buffer = std::move(m_queue.front());
      m_queue.pop_front();
      m_busy = true;
      if (!m_error) {
        lock.unlock();
        auto done = m_consume(buffer);
        lock.lock();
        if (!done) m_error = std::move(done.error());
      }
      m_busy = false;
      m_free.push_back(std::move(buffer));
      m_changed.notify_all();
    }
  }

  Consume m_consume;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Buffer> m_free;
  std::deque<Buffer> m_queue;
  bool m_busy = false;  // the consumer holds a buffer
  bool m_stopping = false;
  std::optional<std::string> m_error;
  std::thread m_thread;
};

}  // namespace kestrow::update
