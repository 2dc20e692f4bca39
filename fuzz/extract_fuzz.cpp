// Extracts arbitrary bytes as an archive into a scratch folder and checks
// that nothing appears outside the destination.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "update/extract.hpp"

namespace fs = std::filesystem;

namespace {

// Removed at a normal exit, so replaying inputs leaves nothing behind.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "extract-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& scratch() {
  static const Scratch root;
  return root.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = scratch() / "in.zip";
  const fs::path jail = scratch() / "jail";
  const fs::path destination = jail / "dest";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  fs::create_directories(jail, ec);

  (void)kestrow::update::extract_zip(archive, destination);

  for (const auto& item : fs::directory_iterator(jail)) {
    if (item.path() != destination) {
      std::fprintf(stderr, "written outside the destination: %s\n", item.path().c_str());
      std::abort();
    }
  }
  for (const auto& item : fs::directory_iterator(scratch())) {
    if (item.path() != archive && item.path() != jail) {
      std::fprintf(stderr, "written outside the destination: %s\n", item.path().c_str());
      std::abort();
    }
  }
  fs::remove_all(destination, ec);
  return 0;
}
