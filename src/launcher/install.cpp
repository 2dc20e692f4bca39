// The "install" command: download the published build, verify it, extract
// it beside the version folder, swap it into place and record it.
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "launcher/commands.hpp"
#include "launcher/data_dir.hpp"
#include "launcher/http.hpp"
#include "launcher/launcher.hpp"
#include "platform/files.hpp"
#include "shell/app.hpp"
#include "update/download.hpp"
#include "update/download_url.hpp"
#include "update/extract.hpp"
#include "update/file_error.hpp"
#include "update/folders.hpp"
#include "update/http_client.hpp"
#include "update/installed.hpp"
#include "update/manifest_location.hpp"
#include "update/records.hpp"

namespace kestrow::launcher {

namespace {

constexpr char k_corrupted[] = "The download was corrupted (checksum mismatch). Please try again.";

std::unexpected<Failure> refuse(std::string text) {
  return std::unexpected(Failure::message(std::move(text)));
}

// Tests manage their own calls to make the disk fail.
platform::FileCalls file_calls(const shell::App& app) {
  auto managed = app.state().get<platform::FileCalls>("files", "install");
  return managed ? **managed : platform::FileCalls{};
}

// The install's steps once it counts as running.
CommandResult install_steps(const shell::AppHandle& app, Launcher& state,
                            Launcher::InstallRun& running) {
  auto manifest = copy_stored_manifest(state);
  if (!manifest) return std::unexpected(manifest.error());
  const auto found = manifest->client.builds.find(std::string(update::k_platform_key));
  if (found == manifest->client.builds.end()) return refuse("No build for this platform.");
  const update::Build& build = found->second;
  const std::string& version = manifest->client.version;

  auto client = http_client(*app, "install");
  if (!client) return std::unexpected(Failure::fatal("HTTP client: " + client.error()));
  const std::string manifest_url = update::resolve_manifest_url();
  auto data = data_dir(*app);
  if (!data) return refuse(data.error());
  auto download_url = update::resolve_download_url(manifest_url, build.url);
  if (!download_url) return refuse(download_url.error());
  // Such a version would name "client" itself or the data folder, which the
  // swap and the pruning would then wipe.
  if (update::names_no_folder(version)) {
    return refuse("This version cannot be installed: its name gives no folder name.");
  }

  if (const auto err = platform::create_folders(data->native())) {
    return refuse(update::file_error(err));
  }
  // Locked before the request, so that a refused second install opens no
  // connection; the file itself stays as it is until the response is there.
  const platform::FileCalls calls = file_calls(*app);
  auto archive = update::DownloadFile::lock(*data / "download.zip", calls);
  if (!archive) return refuse(archive.error());
  running.holds_download();

  auto response = client->get(*download_url);
  if (!response) return refuse("Download failed: " + response.error());

  if (auto started = archive->start(); !started) return refuse(started.error());
  auto received =
      update::receive_body(*response, *archive, build.size, [&](std::uint64_t downloaded) {
        running.progress(*app, "{\"downloaded\":" + std::to_string(downloaded) +
                                   ",\"total\":" + std::to_string(build.size) + '}');
      });
  if (!received) return refuse(received.error());
  if (received->beyond_limit || received->size != build.size ||
      !update::same_digest(received->sha256, build.sha256)) {
    archive->remove_at_end();
    return refuse(k_corrupted);
  }

  const auto version_dir = update::client_dir(*data, version);
  const auto staging = update::staging_dir(version_dir);
  if (auto cleared = update::clear_staging_dir(staging); !cleared) return refuse(cleared.error());
  update::ExtractOptions extract_options;
  extract_options.write = calls.write;
  // One syncfs makes the new build durable where the file system passes it
  // on to the disk; elsewhere (FUSE) the extraction syncs each file and
  // folder.
  const bool sync_whole = platform::sync_file_system_reaches_disk(staging);
  extract_options.sync_each = !sync_whole;
  if (auto extracted = update::extract_zip(archive->path(), staging, extract_options); !extracted) {
    return refuse(extracted.error());
  }

  // From here on the archive goes, whatever happens; it is unlinked while
  // still locked, when the install ends. Cutting it now drops its pages not
  // yet written, so the disk never gets them: the sync below does not wait
  // behind them.
  archive->remove_at_end();
  archive->discard_contents();
  // The new build is on disk before any name leads to it, so that a power
  // cut after the swap finds it whole; the old one stays until the swap is.
  // The staging folder's own file system, should "client" lie on another.
  if (sync_whole) {
    if (const auto err = calls.sync_file_system(staging)) return refuse(update::file_error(err));
  }
  if (auto swapped = update::swap_into_place(staging, version_dir, calls); !swapped) {
    return refuse(swapped.error());
  }

  const update::Installed record{version, build.exe};
  if (auto written = update::write_installed(*data, record, calls); !written) {
    return refuse(written.error());
  }
  (void)update::prune_client_dirs(*data, version_dir);

  std::string answer;
  update::installed_to_json(record, answer);
  return answer;
}

}  // namespace

CommandResult install_body(const shell::AppHandle& app) {
  auto state = launcher_state(*app, "install");
  if (!state) return std::unexpected(state.error());
  // Ends before the answer is sent, so the page's own check after it never
  // waits.
  Launcher::InstallRun running = (*state)->install_running();
  CommandResult result = install_steps(app, **state, running);
  if (!result && result.error().kind == Failure::Kind::message) running.failed(result.error().text);
  return result;
}

}  // namespace kestrow::launcher
