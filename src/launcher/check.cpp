// The "check" command: fetch the release manifest, compare it with the
// installed build and remember it for "install" and "play".
#include <cstddef>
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

// Far beyond any real manifest, which is held whole in memory: a server
// that sends without end must not exhaust it.
constexpr std::size_t k_max_manifest_bytes = std::size_t{128} << 20;
constexpr char k_invalid_manifest[] = "The update server sent an invalid manifest: ";
constexpr char k_undecodable[] = "error decoding response body";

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

// The answer for `manifest` as the installed record now stands.
UpdateStatus status_of(const update::Manifest& manifest, std::string manifest_url,
                       std::optional<update::Installed> installed) {
  // Byte-for-byte equality: no trimming, case folding or version ordering.
  const bool needs_update = !installed || installed->version != manifest.client.version;
  std::optional<std::string> launcher_url = launcher_update(manifest, manifest_url);
  return UpdateStatus{
      .manifest_url = std::move(manifest_url),
      .installed = std::move(installed),
      .latest_version = manifest.client.version,
      .notes = manifest.client.notes,
      .needs_update = needs_update,
      .server = manifest.server.host + ':' + std::to_string(manifest.server.port),
      .launcher_update = std::move(launcher_url),
  };
}

// What a page loaded again during an install shows beside it: the stored
// manifest, which the install started from, as its page was shown it.
// Empty when there is nothing to show.
std::string running_status(const shell::App& app, Launcher& state) {
  auto stored = copy_stored_manifest(state);
  if (!stored) return {};
  auto folder = data_dir(app);
  if (!folder) return {};
  return update_status_to_json(
      status_of(*stored, update::resolve_manifest_url(), update::read_installed(*folder)));
}

}  // namespace

CommandResult check_body(const shell::AppHandle& app) {
  auto state = launcher_state(*app, "check");
  if (!state) return std::unexpected(std::move(state.error()));
  // An install that a page loaded again did not start may be running: the
  // answer says what that install leaves, fetched and read after it, or is
  // that install's failure, as its own page would have shown it. Only this
  // process's installs are waited for; another launcher's install on the
  // same data folder is not ours to wait for. The wait holds this worker
  // only: the task runtime adds one for any task that finds none idle, and
  // an install counts only once it runs.
  const std::string running = (*state)->installs_running() ? running_status(*app, **state) : "";
  if (auto failed = (*state)->wait_for_installs(*app, running)) {
    return std::unexpected(Failure::message(std::move(*failed)));
  }

  std::string manifest_url = update::resolve_manifest_url();
  auto client = http_client(*app, "check");
  if (!client) return std::unexpected(Failure::fatal("HTTP client: " + client.error()));

  // Over plain HTTP anyone on the path could choose the build and its digest.
  auto response = client->get(manifest_url, update::Redirects::keep_tls);
  if (!response) {
    return std::unexpected(
        Failure::message("Could not reach the update server: " + response.error()));
  }
  auto body = response->text(k_max_manifest_bytes);
  if (!body) {
    return std::unexpected(
        Failure::message(std::string(k_invalid_manifest) +
                         (body.error() == update::k_body_past_limit
                              ? "larger than " + std::to_string(k_max_manifest_bytes >> 20) + " MiB"
                              : k_undecodable)));
  }
  auto manifest = update::read_manifest(*body);
  if (!manifest) {
    return std::unexpected(Failure::message(std::string(k_invalid_manifest) + k_undecodable));
  }

  if (!manifest->client.builds.contains(std::string(update::k_platform_key))) {
    return std::unexpected(Failure::message("No client build is published for " +
                                            std::string(update::k_platform_key) + " yet."));
  }

  auto folder = data_dir(*app);
  if (!folder) return std::unexpected(Failure::message(std::move(folder.error())));
  const UpdateStatus status =
      status_of(*manifest, std::move(manifest_url), update::read_installed(*folder));

  // Only a check that got this far replaces the stored manifest; nothing
  // after it can fail.
  if (auto stored = store_manifest(**state, std::move(*manifest)); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return update_status_to_json(status);
}

}  // namespace kestrow::launcher
