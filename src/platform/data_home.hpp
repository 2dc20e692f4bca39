#pragma once
// The user's local data folder (XDG Base Directory: $XDG_DATA_HOME, else
// $HOME/.local/share). Neither creates nor checks it.
#include <expected>
#include <filesystem>
#include <system_error>

namespace kestrow::platform {

// Errc::unknown_path when neither variable gives an absolute path.
[[nodiscard]] std::expected<std::filesystem::path, std::error_code> local_data_home();

}  // namespace kestrow::platform
