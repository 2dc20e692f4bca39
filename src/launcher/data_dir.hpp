#pragma once
// The data folder: the user's local data folder joined with the application
// identifier. Neither creates nor checks it.
#include <expected>
#include <filesystem>
#include <string>

#include "shell/app.hpp"

namespace kestrow::launcher {

// On failure, the path service's text unchanged ("unknown path").
[[nodiscard]] std::expected<std::filesystem::path, std::string> data_dir(const shell::App& app);

}  // namespace kestrow::launcher
