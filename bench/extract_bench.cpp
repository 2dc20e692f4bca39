// Times one extract_zip of an archive into a fresh folder.
// Usage: extract_bench ARCHIVE DESTINATION (the destination is removed first).
// With --refused, the archive must be refused (a hostile file): prints the
// time to the refusal and its text.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "update/extract.hpp"

int main(int argc, char** argv) {
  const bool refused = argc == 4 && std::string_view(argv[1]) == "--refused";
  if (argc != 3 && !refused) {
    std::fprintf(stderr, "usage: %s [--refused] ARCHIVE DESTINATION\n", argv[0]);
    return 2;
  }
  const std::filesystem::path archive = argv[argc - 2];
  const std::filesystem::path destination = argv[argc - 1];
  std::error_code ec;
  std::filesystem::remove_all(destination, ec);

  const auto start = std::chrono::steady_clock::now();
  auto result = kestrow::update::extract_zip(archive, destination);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (refused) {
    if (result) {
      std::fprintf(stderr, "extract succeeded, a refusal was expected\n");
      return 1;
    }
    std::printf("extract_zip: %.3f s, refused: %s\n", seconds, result.error().c_str());
    return 0;
  }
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
