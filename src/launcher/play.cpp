#include <algorithm>
#include <expected>
#include <string>
#include <vector>

#include "launcher/commands.hpp"
#include "launcher/data_dir.hpp"
#include "launcher/launcher.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "shell/app.hpp"
#include "update/folders.hpp"
#include "update/installed.hpp"

namespace kestrow::launcher {

// Starts what "installed.json" records; the stored manifest only names the
// game server.
CommandResult play_body(const shell::AppHandle& app) {
  auto state = launcher_state(*app, "play");
  if (!state) return std::unexpected(state.error());
  auto manifest = copy_stored_manifest(**state);
  if (!manifest) return std::unexpected(manifest.error());

  auto data = data_dir(*app);
  if (!data) return std::unexpected(Failure::message(data.error()));
  const auto installed = update::read_installed(*data);
  if (!installed) return std::unexpected(Failure::message("The game isn't installed yet."));

  const auto version_dir = update::client_dir(*data, installed->version);
  // An install stopped inside its swap may have left the build set aside.
  update::restore_set_aside(version_dir);
  // Builds are made for Windows: a backslash in exe separates folders, as it
  // does in the archive's entry names. An absolute exe replaces the folder.
  std::string exe = installed->exe;
  std::ranges::replace(exe, '\\', '/');
  const auto program = version_dir / exe;
  const std::vector<std::string> arguments{"--", manifest->server.host,
                                           std::to_string(manifest->server.port)};
  auto started = platform::start_process(program, version_dir, arguments);
  if (!started) {
    return std::unexpected(
        Failure::message("Could not start the game: " + platform::os_error_text(started.error())));
  }
  return "null";
}

}  // namespace kestrow::launcher
