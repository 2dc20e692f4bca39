#pragma once
// Unpacks a ZIP archive into a folder, refusing unsafe entry names.
#include <expected>
#include <filesystem>
#include <string>

namespace kestrow::update {

// Failure texts: "File error: ...", "Bad archive: ...", or
// "Archive contains an unsafe path".
[[nodiscard]] std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                                           const std::filesystem::path& destination);

}  // namespace kestrow::update
