// Times one extract_zip of an archive into a fresh folder.
// Usage: extract_bench ARCHIVE DESTINATION (the destination is removed first).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "update/extract.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ARCHIVE DESTINATION\n", argv[0]);
    return 2;
  }
  const std::filesystem::path archive = argv[1];
  const std::filesystem::path destination = argv[2];
  std::error_code ec;
  std::filesystem::remove_all(destination, ec);

  const auto start = std::chrono::steady_clock::now();
  auto result = kestrow::update::extract_zip(archive, destination);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "extract failed: %s\n", result.error().c_str());
    return 1;
  }
  uintmax_t bytes = 0;
  for (const auto& item : std::filesystem::recursive_directory_iterator(destination)) {
    if (item.is_regular_file()) bytes += item.file_size();
  }
  std::printf("extract_zip: %.3f s, %.0f MB/s out\n", seconds, bytes / 1e6 / seconds);
  return 0;
}
