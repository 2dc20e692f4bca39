#pragma once
// Where the release manifest is.
#include <filesystem>
#include <optional>
#include <string>

namespace kestrow::update {

// KESTROW_MANIFEST_URL, else "launcher.json" beside the executable, else the
// built-in default. Never fails.
[[nodiscard]] std::string resolve_manifest_url();

// The "manifest_url" string of "launcher.json" in `folder`, if the file is
// usable; nothing otherwise.
[[nodiscard]] std::optional<std::string> launcher_json_manifest_url(
    const std::filesystem::path& folder);

}  // namespace kestrow::update
