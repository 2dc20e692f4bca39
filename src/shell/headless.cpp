#include "shell/headless.hpp"

#include <condition_variable>
#include <mutex>

namespace kestrow::shell {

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

HeadlessHost::HeadlessHost(CommandHandler handler, std::string identifier,
                           std::function<void(const RecordedEvent&)> on_event)
    : m_handler(std::move(handler)), m_log(std::make_shared<EventLog>()) {
  m_log->on_event = std::move(on_event);
  EventSink sink = [log = m_log](std::string_view name,
                                 std::string_view payload) -> std::expected<void, std::string> {
    RecordedEvent event{std::string(name), std::string(payload)};
    if (log->on_event) {
      log->on_event(event);
      return {};
    }
    std::scoped_lock lock(log->mutex);
    log->events.push_back(std::move(event));
    return {};
  };
  m_app = std::make_shared<App>(std::move(identifier), std::move(sink));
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
  notice.reset();
  route_to_handler(m_handler,
                   CommandCall{name, arguments, "main", m_app, Responder(std::move(sink))});

  std::unique_lock lock(promise->mutex);
  promise->changed.wait_for(lock, wait,
                            [&] { return promise->answer.has_value() || promise->released; });
  return promise->answer;
}

std::vector<RecordedEvent> HeadlessHost::events() const {
  std::scoped_lock lock(m_log->mutex);
  return m_log->events;
}

}  // namespace kestrow::shell
