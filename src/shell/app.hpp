#pragma once
// The application handle: what a command reaches through its call.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/state.hpp"

namespace kestrow::shell {

// Delivers one application event (name, JSON payload) to every web view.
// The front end provides it; a failure is reported to the emitter, who may
// ignore it.
using EventSink = std::function<std::expected<void, std::string>(std::string_view name,
                                                                 std::string_view payload)>;

class App {
 public:
  App(std::string identifier, EventSink events);

  [[nodiscard]] const std::string& identifier() const { return m_identifier; }
  [[nodiscard]] StateRegistry& state() { return m_state; }
  [[nodiscard]] const StateRegistry& state() const { return m_state; }

  // The application's local data folder: the user's local data folder
  // joined with the identifier. Neither creates nor checks it; "unknown path"
  // when the user's folder cannot be determined.
  [[nodiscard]] std::expected<std::filesystem::path, std::string> app_local_data_dir() const;

  // Emits an application-wide event to every web view.
  std::expected<void, std::string> emit(std::string_view name, std::string_view payload_json) const;

 private:
  std::string m_identifier;
  EventSink m_events;
  StateRegistry m_state;
};

using AppHandle = std::shared_ptr<App>;

}  // namespace kestrow::shell
