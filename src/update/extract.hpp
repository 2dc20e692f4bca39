#pragma once
// Unpacks a ZIP archive into a folder, refusing unsafe entry names.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/files.hpp"

namespace kestrow::update {

struct ExtractOptions {
  // Threads that decode entries at once; 0 for one per processor. Any count
  // gives the same files, the same answer and, after a failure, the same
  // tree as one thread.
  unsigned workers = 0;
  // Each write of an output file, in the write system call's shape; where
  // tests make the disk fail. Called from several threads at once.
  platform::WriteCall write = platform::system_write;
  // Each file synced before it is closed, while its data is fresh, and every
  // folder once complete: for file systems where syncfs does not reach the
  // disk.
  bool sync_each = false;
};

// Failure texts: "File error: ...", "Bad archive: ...", or
// "Archive contains an unsafe path".
[[nodiscard]] std::expected<void, std::string> extract_zip(const std::filesystem::path& archive,
                                                           const std::filesystem::path& destination,
                                                           const ExtractOptions& options = {});

}  // namespace kestrow::update
