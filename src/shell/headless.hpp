#pragma once
// A front end without a display: the shell's own commands and the real
// command handler on an App whose events are recorded instead of shown.
// Serves tests, benchmarks and the development host.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/command.hpp"
#include "shell/context.hpp"

namespace kestrow::shell {

struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text
};

// What the shell's commands of a headless host report and allow.
struct HeadlessSetup {
  ShellInfo info;
  std::vector<WindowConfig> windows;  // invoke() calls from the first one's page
  CapabilitySet capabilities;
};

class HeadlessHost {
 public:
  // `on_event`, when given, sees every event as it is emitted (any thread)
  // instead of it being recorded.
  HeadlessHost(CommandHandler handler, HeadlessSetup setup,
               std::function<void(const RecordedEvent&)> on_event = {});
  // The shell's commands report what `context` says.
  HeadlessHost(CommandHandler handler, const Context& context,
               std::function<void(const RecordedEvent&)> on_event = {});

  [[nodiscard]] const AppHandle& app() const { return m_app; }

  // Calls a command as the own page of the first window would and waits for
  // its answer; page-emitted events are recorded like the application's.
  // Nothing when the responder was released unused (a fatal failure) or the
  // call stayed unsettled for `wait`.
  [[nodiscard]] std::optional<Answer> invoke(
      const std::string& name, std::chrono::milliseconds wait = std::chrono::seconds(120),
      const std::string& arguments = "{}");

  // Events recorded so far, in emission order (when no on_event was given).
  // An event a page sent to one window is recorded like any other.
  [[nodiscard]] std::vector<RecordedEvent> events() const;

  struct EventLog;

 private:
  // Shared with the App's event sink, so tasks that outlive the host stay safe.
  std::shared_ptr<EventLog> m_log;
  AppHandle m_app;
  std::string m_window;  // the label invoke() calls from
  std::unique_ptr<Bridge> m_bridge;
};

}  // namespace kestrow::shell
