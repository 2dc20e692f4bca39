// The "check" command: fetch the release manifest, compare it with the
// installed build and remember it for "install" and "play".
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrow/version.hpp"
#include "launcher/commands.hpp"
#include "launcher/data_dir.hpp"
#include "launcher/http.hpp"
#include "launcher/launcher.hpp"
#include "launcher/update_status.hpp"
#include "shell/app.hpp"
#include "update/download_url.hpp"
#include "update/http_client.hpp"
#include "update/installed.hpp"
#include "update/manifest_location.hpp"
#include "update/records.hpp"

namespace kestrow::launcher {
namespace {

// A newer launcher's download address, or nothing (no failure: an
// unresolvable address only drops the notice).
std::optional<std::string> launcher_update(const update::Manifest& manifest,
                                           std::string_view manifest_url) {
  if (!manifest.launcher) return std::nullopt;
  const update::LauncherRelease& release = *manifest.launcher;
  if (release.version == k_launcher_version) return std::nullopt;
  auto it = release.downloads.find(std::string(update::k_platform_key));
  if (it == release.downloads.end()) return std::nullopt;
  auto url = update::resolve_download_url(manifest_url, it->second);
  if (!url) return std::nullopt;
  return std::move(*url);
}

}  // namespace

CommandResult check_body(const shell::AppHandle& app) {
  auto state = launcher_state(*app, "check");
  if (!state) return std::unexpected(std::move(state.error()));
  // An install that a page loaded again did not start may be running: the
  // answer says what that install leaves, fetched and read after it. Only
  // this process's installs are waited for; another launcher's install on
  // the same data folder is not ours to wait for. The wait holds this
  // worker only: the task runtime adds one for any task that finds none
  // idle, and an install counts only once it runs.
  (*state)->wait_for_installs();

  std::string manifest_url = update::resolve_manifest_url();
  auto client = http_client(*app, "check");
  if (!client) return std::unexpected(Failure::fatal("HTTP client: " + client.error()));

  auto response = client->get(manifest_url);
  if (!response) {
    return std::unexpected(
        Failure::message("Could not reach the update server: " + response.error()));
  }
  const auto invalid = [] {
    return std::unexpected(Failure::message(
        "The update server sent an invalid manifest: error decoding response body"));
  };
  auto body = response->text();
  if (!body) return invalid();
  auto manifest = update::read_manifest(*body);
  if (!manifest) return invalid();

  if (!manifest->client.builds.contains(std::string(update::k_platform_key))) {
    return std::unexpected(Failure::message("No client build is published for " +
                                            std::string(update::k_platform_key) + " yet."));
  }

  auto folder = data_dir(*app);
  if (!folder) return std::unexpected(Failure::message(std::move(folder.error())));
  std::optional<update::Installed> installed = update::read_installed(*folder);

  // Byte-for-byte equality: no trimming, case folding or version ordering.
  const bool needs_update = !installed || installed->version != manifest->client.version;
  std::optional<std::string> launcher_url = launcher_update(*manifest, manifest_url);
  const UpdateStatus status{
      .manifest_url = std::move(manifest_url),
      .installed = std::move(installed),
      .latest_version = manifest->client.version,
      .notes = manifest->client.notes,
      .needs_update = needs_update,
      .server = manifest->server.host + ':' + std::to_string(manifest->server.port),
      .launcher_update = std::move(launcher_url),
  };

  // Only a check that got this far replaces the stored manifest; nothing
  // after it can fail.
  if (auto stored = store_manifest(**state, std::move(*manifest)); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return update_status_to_json(status);
}

}  // namespace kestrow::launcher
