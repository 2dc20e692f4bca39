#pragma once
// The steps of resolve_manifest_url() (http_client.hpp), open to tests.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kestrow::update::detail {

// The "manifest_url" string of "launcher.json" in `folder`, if the file is
// usable; nothing otherwise.
[[nodiscard]] std::optional<std::string> launcher_json_manifest_url(
    const std::filesystem::path& folder);

}  // namespace kestrow::update::detail
