/*
 * Runs the shell's bridge and an App with no display. The constructor builds one recording
 * function over a shared EventLog and hands it to both the App's event sink and the bridge's
 * page-event callback, then registers every configured window label with the bridge. invoke sends
 * one call through the bridge as the first window's own page would, then blocks on a Promise until
 * an answer arrives, the responder is dropped unanswered, or the wait runs out. The log is held by
 * shared pointer, so sinks that outlive the host still have it to write to.
 */
#include "shell/headless.hpp"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/capabilities.hpp"
#include "shell/command.hpp"
#include "shell/context.hpp"

namespace kestrow::shell {

// on_event is set once in the constructor, before the App or bridge exist, so it is not read under
// the mutex.
struct HeadlessHost::EventLog {
  std::function<void(const RecordedEvent&)> on_event;
  std::mutex mutex;
  std::vector<RecordedEvent> events;
};

namespace {

// One call's promise: settled by the responder, or abandoned when the
// responder's sink is destroyed unused.
struct Promise {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Answer> answer;
  bool released = false;
};

// Captured by the answer sink; its destruction means the responder is gone.
struct ReleaseNotice {
  std::shared_ptr<Promise> promise;
  explicit ReleaseNotice(std::shared_ptr<Promise> p) : promise(std::move(p)) {}
  ReleaseNotice(const ReleaseNotice&) = delete;
  ReleaseNotice& operator=(const ReleaseNotice&) = delete;
  ~ReleaseNotice() {
    {
      std::scoped_lock lock(promise->mutex);
      promise->released = true;
    }
    promise->changed.notify_all();
  }
};

}  // namespace

// Builds the setup from the Context: package name, version text and identifier become the
// ShellInfo.
HeadlessHost::HeadlessHost(CommandHandler handler, const Context& context,
                           std::function<void(const RecordedEvent&)> on_event)
    : HeadlessHost(
          std::move(handler),
          HeadlessSetup{ShellInfo{context.package.name, context.package.version.to_string(),
                                  context.config.identifier},
                        context.config.windows, context.capabilities},
          std::move(on_event)) {}

HeadlessHost::HeadlessHost(CommandHandler handler, HeadlessSetup setup,
                           std::function<void(const RecordedEvent&)> on_event)
    : m_log(std::make_shared<EventLog>()) {
  // With no windows the label stays empty and invoke calls from an empty label.
  if (!setup.windows.empty()) m_window = setup.windows.front().label;
  m_log->on_event = std::move(on_event);
  // With on_event, the callback runs on the emitting thread with no lock and nothing is kept;
  // otherwise the event is appended under the mutex, so events() returns the order in which
  // threads took the lock.
  auto record = [log = m_log](std::string_view name, std::string_view payload) {
    RecordedEvent event{std::string(name), std::string(payload)};
    if (log->on_event) {
      log->on_event(event);
      return;
    }
    std::scoped_lock lock(log->mutex);
    log->events.push_back(std::move(event));
  };
  EventSink sink = [record](std::string_view name,
                            std::string_view payload) -> std::expected<void, std::string> {
    record(name, payload);
    return {};
  };
  m_app = std::make_shared<App>(setup.info.identifier, std::move(sink));
  std::vector<std::string> labels;
  labels.reserve(setup.windows.size());
  for (const auto& w : setup.windows) labels.push_back(w.label);
  m_bridge = std::make_unique<Bridge>(
      std::string(), std::move(setup.info), std::move(setup.capabilities), std::move(handler),
      [windows = std::move(setup.windows)](std::string_view label) -> std::optional<std::string> {
        for (const auto& w : windows)
          if (w.label == label) return w.title;
        return std::nullopt;
      },
      [record](std::string_view name, std::string_view payload, std::string_view) {
        record(name, payload);
      });
  for (const auto& label : labels) m_bridge->events().add_window(label);
}

std::optional<Answer> HeadlessHost::invoke(const std::string& name, std::chrono::milliseconds wait,
                                           const std::string& arguments) {
  auto promise = std::make_shared<Promise>();
  auto notice = std::make_shared<ReleaseNotice>(promise);
  AnswerSink sink = [promise, notice](Answer answer) {
    {
      std::scoped_lock lock(promise->mutex);
      promise->answer = std::move(answer);
    }
    promise->changed.notify_all();
  };
  // Drops the local reference so the sink holds the only one: when the bridge destroys the sink
  // without calling it, ~ReleaseNotice sets released and wakes the waiter.
  notice.reset();
  m_bridge->call(name, arguments, m_window, ExecutionContext::local, m_app,
                 Responder(std::move(sink)));

  std::unique_lock lock(promise->mutex);
  // The predicate guards against spurious wakeups. An answer that arrives after the timeout is not
  // returned; a released promise with no answer returns nothing.
  promise->changed.wait_for(lock, wait,
                            [&] { return promise->answer.has_value() || promise->released; });
  return promise->answer;
}

std::vector<RecordedEvent> HeadlessHost::events() const {
  // Copies under the lock; the list stays empty when on_event was given.
  std::scoped_lock lock(m_log->mutex);
  return m_log->events;
}

}  // namespace kestrow::shell
