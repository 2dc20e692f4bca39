#pragma once
// What a window does when the web engine's process behind its page ends (a
// crash, an out-of-memory kill): before the page ever loaded that is a
// start-up failure; after it the page is loaded again, which checks again,
// unless the process keeps dying. Work on the native side goes on either way.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace kestrow::shell {

enum class WebProcessEnd { crashed, out_of_memory, ended_on_request, ended_while_starting };

// Whether a fatal log message of the web engine is its report that a process
// it was starting ended before it told the engine its id (killed in its
// first second, a sandbox or driver that fails at launch). The engine aborts
// right after such a message.
[[nodiscard]] bool is_web_process_start_failure(std::string_view domain, std::string_view message);

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  // The third end within a minute ends the program.
  static constexpr int k_ends_allowed = 3;
  static constexpr std::chrono::seconds k_window{60};

  struct Decision {
    enum class Action { reload, fail };
    Action action;
    std::string line;  // for standard error when failing
    bool operator==(const Decision&) const = default;
  };

  void page_loaded() { m_loaded = true; }

  [[nodiscard]] Decision web_process_ended(WebProcessEnd why, Clock::time_point now);

  // The engine does not survive a process that ends while it starts: this
  // end counts like any other, but always fails, with its own line when the
  // other rules would have reloaded.
  [[nodiscard]] Decision web_process_failed_to_start(Clock::time_point now);

  // Numbers the page's lives: it changes whenever the page's process ended,
  // so an answer to a call made by an earlier page is told apart.
  [[nodiscard]] std::uint64_t page() const { return m_page; }

 private:
  bool m_loaded = false;
  std::uint64_t m_page = 0;
  std::deque<Clock::time_point> m_ends;
};

}  // namespace kestrow::shell
