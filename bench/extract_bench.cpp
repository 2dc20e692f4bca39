// Times one extract_zip of an archive into a fresh folder.
// Usage: extract_bench [--workers N] [--discard] [--refused] ARCHIVE DESTINATION
// (the destination is removed first). --workers 0, the default, is one per
// processor; --discard makes every write succeed without writing, which
// leaves the reading, decoding and file creation. With --refused, the
// archive must be refused (a hostile file): prints the time to the refusal
// and its text.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "update/extract.hpp"

int main(int argc, char** argv) {
  kestrow::update::ExtractOptions options;
  bool discard = false;
  bool refused = false;
  int arg = 1;
  for (; arg < argc; ++arg) {
    const std::string_view flag = argv[arg];
    if (flag == "--workers" && arg + 1 < argc) {
      options.workers = static_cast<unsigned>(std::strtoul(argv[++arg], nullptr, 10));
    } else if (flag == "--discard") {
      discard = true;
    } else if (flag == "--refused") {
      refused = true;
    } else {
      break;
    }
  }
  if (argc - arg != 2) {
    std::fprintf(stderr, "usage: %s [--workers N] [--discard] [--refused] ARCHIVE DESTINATION\n",
                 argv[0]);
    return 2;
  }
  const std::filesystem::path archive = argv[arg];
  const std::filesystem::path destination = argv[arg + 1];
  std::error_code ec;
  std::filesystem::remove_all(destination, ec);

  std::atomic<uint64_t> discarded{0};
  if (discard) {
    options.write = [&](int, const void*, size_t size) {
      discarded += size;
      return static_cast<ssize_t>(size);
    };
  }
  const auto start = std::chrono::steady_clock::now();
  auto result = kestrow::update::extract_zip(archive, destination, options);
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
  uintmax_t bytes = discarded.load();
  for (const auto& item : std::filesystem::recursive_directory_iterator(destination)) {
    if (item.is_regular_file()) bytes += item.file_size();
  }
  std::printf("extract_zip: %.3f s, %.0f MB/s out\n", seconds,
              static_cast<double>(bytes) / 1e6 / seconds);
  return 0;
}
