#pragma once
// A front end without a display: the real command handler on an App whose
// events are recorded instead of shown. Serves tests, benchmarks and the
// development host.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/command.hpp"

namespace kestrow::shell {

struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text
};

class HeadlessHost {
 public:
  // `on_event`, when given, sees every event as it is emitted (any thread)
  // instead of it being recorded.
  explicit HeadlessHost(CommandHandler handler, std::string identifier = "com.kestrow.launcher",
                        std::function<void(const RecordedEvent&)> on_event = {});

  [[nodiscard]] const AppHandle& app() const { return m_app; }

  // Calls a command as the window "main" would and waits for its answer;
  // nothing when it stays unsettled for `wait`.
  [[nodiscard]] std::optional<Answer> invoke(const std::string& name,
                                             std::chrono::milliseconds wait = std::chrono::seconds(120),
                                             const std::string& arguments = "{}");

  // Events recorded so far, in emission order (when no on_event was given).
  [[nodiscard]] std::vector<RecordedEvent> events() const;

 private:
  CommandHandler m_handler;
  AppHandle m_app;
  std::function<void(const RecordedEvent&)> m_on_event;
  mutable std::mutex m_mutex;
  std::vector<RecordedEvent> m_events;
};

}  // namespace kestrow::shell
