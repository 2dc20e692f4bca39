#pragma once
// The event side of the page bridge, without a display: which listeners each
// window's page has registered, and the events waiting to be handed over.
// A front drains the queue once per loop turn into one delivery script per
// window. Every member may be called from any thread.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::shell {

struct PendingEvent {
  std::string name;
  std::string payload;  // JSON text
  std::string target;   // a window label; empty for every window
  bool operator==(const PendingEvent&) const = default;
};

// One window's share of a drained queue: the script that hands it its events.
struct Delivery {
  std::string label;
  std::string script;
  bool operator==(const Delivery&) const = default;
};

class EventHub {
 public:
  // Windows get their deliveries in the order they were added.
  void add_window(std::string_view label);

  void add_listener(std::string_view label, std::uint64_t id, std::string event);
  // Dropping an id the page never registered changes nothing.
  void drop_listener(std::string_view label, std::uint64_t id);
  // A new document in the window starts without listeners.
  void clear_listeners(std::string_view label);
  [[nodiscard]] std::vector<std::string> listened_events(std::string_view label) const;

  // True when the queue was empty: the caller schedules one drain.
  [[nodiscard]] bool queue(std::string_view name, std::string_view payload,
                           std::string_view target = {});

  // Empties the queue. Each window gets the events that its listeners asked
  // for and that were sent to it or to every window, in emission order; a
  // window with none gets no delivery.
  [[nodiscard]] std::vector<Delivery> drain();

 private:
  struct Window {
    std::string label;
    std::map<std::uint64_t, std::string> listeners;  // listener id -> event name
  };
  Window* find(std::string_view label);
  const Window* find(std::string_view label) const;

  mutable std::mutex m_mutex;
  std::vector<Window> m_windows;
  std::vector<PendingEvent> m_queue;
};

// The page-side function each delivery script calls.
inline constexpr std::string_view k_delivery_function = "window.__kestrow_deliver";

}  // namespace kestrow::shell
