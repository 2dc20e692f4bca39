#pragma once
// The user's local data folder (XDG Base Directory: $XDG_DATA_HOME, else
// $HOME/.local/share). Neither creates nor checks it.
#include <expected>
#include <filesystem>
#include <string>

namespace kestrow::platform {

// "unknown path" when neither variable gives an absolute path.
[[nodiscard]] std::expected<std::filesystem::path, std::string> local_data_home();

}  // namespace kestrow::platform
