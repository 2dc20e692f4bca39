// Times the parallel plan's clash check over 100,000 output paths of a few
// shapes, hostile ones included: every name through the Unicode fold, long
// near-twins that differ in their last byte, and deep folders.
// Usage: path_clash_bench [ENTRIES]
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "update/path_clash.hpp"

namespace {

std::vector<std::string_view> split(std::string_view name) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = name.find('/', start);
    parts.push_back(name.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::string repeated(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

void run(const char* shape, size_t entries, const std::function<std::string(size_t)>& name_of) {
  std::vector<std::string> names;
  names.reserve(entries);
  size_t bytes = 0;
  for (size_t i = 0; i < entries; ++i) {
    names.push_back(name_of(i));
    bytes += names.back().size();
  }
  std::vector<std::vector<std::string_view>> parts;
  parts.reserve(entries);
  for (const std::string& name : names) parts.push_back(split(name));

  const auto start = std::chrono::steady_clock::now();
  kestrow::update::PathClashes paths;
  bool clash = false;
  for (const auto& p : parts) clash = !paths.add(p, false) || clash;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf(
      "%-22s %zu entries, %6.1f MB of names: %.3f s (%.0f ns a byte), clash %s, peak RSS %ld MiB\n",
      shape, entries, static_cast<double>(bytes) / 1e6, took.count(),
      took.count() * 1e9 / static_cast<double>(bytes), clash ? "yes" : "no",
      usage.ru_maxrss / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  // A build as builds are: a few folders deep, ASCII.
  run("ascii build", entries, [](size_t i) {
    return "Game/Data/d" + std::to_string(i % 100) + "/asset_" + std::to_string(i) + ".bin";
  });
  // Every component outside ASCII, so every one goes through ICU.
  run("non-ascii build", entries, [](size_t i) {
    return "Spi\xC3\xABl/D\xC3\xA4ten/\xC3\x84rger" + std::to_string(i % 100) +
           "/Stra\xC3\x9F"
           "e_" +
           std::to_string(i) + ".bin";
  });
  // Near-twins: 1,000 bytes of "Ä" in front of a number, so that nothing
  // folds alike but the fold reads every byte.
  run("long near-twins", entries,
      [](size_t i) { return repeated("\xC3\x84", 500) + std::to_string(i) + (i % 2 ? "a" : "b"); });
  // Deep folders: 200 levels shared by all, a file of its own at the bottom.
  const std::string deep = repeated("Dir/", 200);
  run("200 folders deep", entries, [&](size_t i) { return deep + std::to_string(i); });
  return 0;
}
