#pragma once
// The release manifest as the update server publishes it, and its reader.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kestrow::update {

// The key of the builds this launcher installs, in `ClientRelease::builds`
// and `LauncherRelease::downloads`. The page and the stored manifest speak of
// it, so it stays the publisher's name for the platform.
inline constexpr std::string_view k_platform_key = "windows";

struct Build {
  std::string url;     // absolute, or relative to the manifest URL
  std::string sha256;  // hexadecimal, compared without regard to case
  std::uint64_t size = 0;
  std::string exe;  // the game executable, relative to the version folder
  bool operator==(const Build&) const = default;
};

struct ClientRelease {
  std::string version;
  std::optional<std::string> notes;
  std::map<std::string, Build> builds;  // keyed by platform key
  bool operator==(const ClientRelease&) const = default;
};

struct ServerAddress {
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const ServerAddress&) const = default;
};

struct LauncherRelease {
  std::string version;
  std::map<std::string, std::string> downloads;  // platform key -> URL text
  bool operator==(const LauncherRelease&) const = default;
};

struct Manifest {
  ClientRelease client;
  ServerAddress server;
  std::optional<LauncherRelease> launcher;
  bool operator==(const Manifest&) const = default;
};

// The whole response body. A refusal carries a diagnostic text
// ("missing field `version` at line 1 column 40" and the like); nobody
// shows it to the user.
[[nodiscard]] std::expected<Manifest, std::string> read_manifest(std::string_view body);

}  // namespace kestrow::update
