/*
 * Holds the application's identifier, event sink and state registry. The data folder is the user's
 * local data home with the identifier appended, and events go to the sink only when one is set.
 */
#include "shell/app.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "platform/data_home.hpp"
#include "platform/os_error.hpp"

namespace kestrow::shell {

App::App(std::string identifier, EventSink events)
    : m_identifier(std::move(identifier)), m_events(std::move(events)) {}

std::expected<std::filesystem::path, std::string> App::app_local_data_dir() const {
  auto home = platform::local_data_home();
  // A failed home lookup becomes its error text.
  if (!home) return std::unexpected(platform::os_error_text(home.error()));
  return *home / m_identifier;
}

std::expected<void, std::string> App::emit(std::string_view name,
                                           std::string_view payload_json) const {
  // No front end attached means no web view to deliver to.
  if (!m_events) return {};
  // The sink's own failure goes back to the emitter unchanged.
  return m_events(name, payload_json);
}

}  // namespace kestrow::shell
