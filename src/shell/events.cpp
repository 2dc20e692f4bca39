/*
 * EventHub keeps each window's listeners and a queue of pending events behind one mutex. Pages
 * register and drop listeners by id. queue reports the empty-to-non-empty change so that one drain
 * gets scheduled. drain then matches the whole batch against every window's listeners.
 */
#include "shell/events.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/json_writer.hpp"

namespace kestrow::shell {

EventHub::Window* EventHub::find(std::string_view label) {
  for (auto& w : m_windows)
    if (w.label == label) return &w;
  return nullptr;
}

const EventHub::Window* EventHub::find(std::string_view label) const {
  for (const auto& w : m_windows)
    if (w.label == label) return &w;
  return nullptr;
}

void EventHub::add_window(std::string_view label) {
  std::scoped_lock lock(m_mutex);
  // A label already known is not added twice, so its position and listeners stay.
  if (!find(label)) m_windows.push_back({std::string(label), {}});
}

void EventHub::add_listener(std::string_view label, std::uint64_t id, std::string event) {
  std::scoped_lock lock(m_mutex);
  Window* w = find(label);
  if (!w) {
    // Listening before add_window registers the window, placed last in the delivery order.
    m_windows.push_back({std::string(label), {}});
    w = &m_windows.back();
  }
  // Reusing an id replaces the event name it listened for.
  w->listeners[id] = std::move(event);
}

void EventHub::drop_listener(std::string_view label, std::uint64_t id) {
  std::scoped_lock lock(m_mutex);
  if (Window* w = find(label)) w->listeners.erase(id);
}

void EventHub::clear_listeners(std::string_view label) {
  std::scoped_lock lock(m_mutex);
  if (Window* w = find(label)) w->listeners.clear();
}

std::vector<std::string> EventHub::listened_events(std::string_view label) const {
  std::scoped_lock lock(m_mutex);
  std::vector<std::string> out;
  if (const Window* w = find(label))
    for (const auto& [id, name] : w->listeners) out.push_back(name);
  return out;
}

bool EventHub::queue(std::string_view name, std::string_view payload, std::string_view target) {
  std::scoped_lock lock(m_mutex);
  m_queue.push_back({std::string(name), std::string(payload), std::string(target)});
  // Later calls return false until drain swaps the queue out.
  return m_queue.size() == 1;
}

std::vector<Delivery> EventHub::drain() {
  std::scoped_lock lock(m_mutex);
  std::vector<PendingEvent> batch;
  // An event that no window listens for is dropped with the batch. For example, a batch of A
  // (every window) and B (target "main") gives window "side", which listens to both, a script with
  // A alone.
  batch.swap(m_queue);
  std::vector<Delivery> out;
  for (const auto& w : m_windows) {
    if (w.listeners.empty()) continue;
    std::string script = std::string(k_delivery_function) + "([";
    bool any = false;
    for (const auto& e : batch) {
      if (!e.target.empty() && e.target != w.label) continue;
      bool wanted = false;
      // Several listeners of one name still add the event only once to this window's script.
      for (const auto& [id, name] : w.listeners) wanted = wanted || name == e.name;
      if (!wanted) continue;
      if (any) script += ',';
      // The name is escaped as text, while the payload goes in raw since it is already JSON.
      script += "[" + text::page_text_json(e.name) + "," + e.payload + "]";
      any = true;
    }
    if (!any) continue;
    script += "]);";
    out.push_back({w.label, std::move(script)});
  }
  return out;
}

}  // namespace kestrow::shell
