/*
 * Passes the app's local data folder through unchanged, failure text included.
 */
#include "launcher/data_dir.hpp"

#include <expected>
#include <filesystem>
#include <string>

#include "shell/app.hpp"

namespace kestrow::launcher {

std::expected<std::filesystem::path, std::string> data_dir(const shell::App& app) {
  return app.app_local_data_dir();
}

}  // namespace kestrow::launcher
