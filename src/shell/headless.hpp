#pragma once
// A front end without a display: the real command handler on an App whose
// events are recorded instead of shown. Serves tests, benchmarks and the
// development host.
#include <chrono>
#include <functional>
#include <memory>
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

  // Calls a command as the window "main" would and waits for its answer.
  // Nothing when the responder was released unused (a fatal failure) or the
  // call stayed unsettled for `wait`.
  [[nodiscard]] std::optional<Answer> invoke(
      const std::string& name, std::chrono::milliseconds wait = std::chrono::seconds(120),
      const std::string& arguments = "{}");

  // Events recorded so far, in emission order (when no on_event was given).
  [[nodiscard]] std::vector<RecordedEvent> events() const;

  struct EventLog;

 private:
  CommandHandler m_handler;
  // Shared with the App's event sink, so tasks that outlive the host stay safe.
  std::shared_ptr<EventLog> m_log;
  AppHandle m_app;
};

}  // namespace kestrow::shell
