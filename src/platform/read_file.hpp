#pragma once
// Reading a small file whole, for the launcher's optional JSON files.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace kestrow::platform {

// The whole content, or the system's error when the file cannot be opened or
// read.
[[nodiscard]] std::expected<std::string, std::error_code> read_whole_file(
    const std::filesystem::path& path);

}  // namespace kestrow::platform
