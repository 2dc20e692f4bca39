#pragma once
// The desktop front of the shell: GTK 3 windows hosting WebKitGTK web views
// that show the asset table under the shell's own scheme. GTK types stay out
// of this header.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/command.hpp"
#include "shell/context.hpp"
#include "shell/state.hpp"

namespace kestrow::shell::gtk {

// The origin every page of the application is served from.
inline constexpr std::string_view k_asset_scheme = "kestrow";
inline constexpr std::string_view k_asset_origin = "kestrow://app";

struct Host;

class Application {
 public:
  Application(Application&&) noexcept;
  Application& operator=(Application&&) noexcept;
  ~Application();

  // Runs the window event loop on the calling thread (the process's main
  // thread). Creates the configured windows once the loop runs; closing the
  // last one ends the process with status 0. A window that cannot be made
  // ends it with status 101 after "Failed to setup app: " on stderr.
  [[noreturn]] void run();

 private:
  friend class Builder;
  explicit Application(std::unique_ptr<Host> host);
  std::unique_ptr<Host> m_host;
};

class Builder {
 public:
  // The shell's defaults, among them a fresh per-run invoke key.
  [[nodiscard]] static std::expected<Builder, std::string> create_default();

  // Registers managed state; a second value of one type is a fatal error.
  template <class T>
  Builder& manage(std::shared_ptr<T> value) {
    m_state.push_back([value = std::move(value)](StateRegistry& r) { return r.manage(value); });
    return *this;
  }

  Builder& invoke_handler(CommandHandler handler);

  // Sets up GTK (fails without a display) and the shell's commands; no
  // window exists yet.
  [[nodiscard]] std::expected<Application, std::string> build(Context context) &&;

 private:
  explicit Builder(std::string key) : m_invoke_key(std::move(key)) {}
  std::string m_invoke_key;
  CommandHandler m_handler;
  std::vector<std::function<bool(StateRegistry&)>> m_state;
};

}  // namespace kestrow::shell::gtk
