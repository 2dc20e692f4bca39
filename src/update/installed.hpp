#pragma once
// The installed-version record, "installed.json" in the data folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace kestrow::update {

struct Installed {
  std::string version;  // as the manifest published it
  std::string exe;      // relative to the version folder
  bool operator==(const Installed&) const = default;
};

// Never fails: any problem with the file means "not installed".
[[nodiscard]] std::optional<Installed> read_installed(const std::filesystem::path& data_dir);

// The whole content of "installed.json": four lines, two-space indent, no
// final line break.
[[nodiscard]] std::string installed_to_pretty_json(const Installed& record);

// Appends the compact form to `out`.
void installed_to_json(const Installed& record, std::string& out);

// Replaces "installed.json" whole by a rename, so that a crash or a full
// disk leaves the previous record intact rather than a half-written one.
// The record's bytes are durable before the rename, and the rename before
// it returns; the build it names must be durable already. Failure:
// "File error: " and the cause; before the rename, the temporary file is
// removed.
[[nodiscard]] std::expected<void, std::string> write_installed(
    const std::filesystem::path& data_dir, const Installed& record,
    const platform::FileCalls& calls = {});

}  // namespace kestrow::update

namespace kestrow::update {

// The reading of "installed.json" from its bytes.
[[nodiscard]] std::optional<Installed> parse_installed(std::string_view text);

}  // namespace kestrow::update
