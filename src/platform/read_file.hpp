#pragma once
// Reading a small file whole, for the launcher's optional JSON files.
#include <filesystem>
#include <optional>
#include <string>

namespace kestrow::platform {

// The whole content; nothing when the file cannot be opened or read.
[[nodiscard]] std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace kestrow::platform
