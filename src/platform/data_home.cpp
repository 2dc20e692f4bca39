#include "platform/data_home.hpp"

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <system_error>

#include "platform/os_error.hpp"

namespace kestrow::platform {

std::expected<std::filesystem::path, std::error_code> local_data_home() {
  // Relative values are ignored, as the XDG Base Directory rules require.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::unexpected(make_error_code(Errc::unknown_path));
}

}  // namespace kestrow::platform
