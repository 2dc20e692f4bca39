// Extracts arbitrary bytes as an archive into a scratch folder, on one thread
// and on several, and checks that nothing appears outside the destinations
// and that both give the same answer and the same tree.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "update/extract.hpp"

namespace fs = std::filesystem;

namespace {

// Removed at a normal exit, so replaying inputs leaves nothing behind.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "extract-fuzz-XXXXXX").string();
    // mkdtemp rewrites the X's in place, so pattern then holds the created folder's name.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() {
    // The error code absorbs any failure to remove, so the destructor never throws.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& scratch() {
  // A function-local static is created on the first call and destroyed at a normal exit. One
  // folder is shared by every input in the process.
  static const Scratch k_root;
  return k_root.path;
}

// Every path under `root` with "/" for a folder or the file's bytes.
std::vector<std::pair<std::string, std::string>> tree_of(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> nodes;
  std::error_code ec;
  // A destination that was never created yields an empty list, so two such destinations compare
  // equal.
  if (!fs::exists(root, ec)) return nodes;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(item.path(), root).string();
    if (item.is_directory()) {
      nodes.emplace_back(rel, "/");
    } else {
      std::ifstream in(item.path(), std::ios::binary);
      nodes.emplace_back(rel, std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  // Directory iteration order is unspecified, so sorting is needed for equal trees to compare
  // equal.
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = scratch() / "in.zip";
  const fs::path jail = scratch() / "jail";
  const fs::path one = jail / "one";
  const fs::path several = jail / "several";
  {
    // The block closes the stream, so the archive is fully written before either extraction reads
    // it. trunc drops the previous input's bytes.
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::error_code ec;
  // jail must exist because the directory_iterator below throws on a missing folder, and
  // extraction may create neither destination.
  fs::create_directories(jail, ec);

  kestrow::update::ExtractOptions in_turn;
  in_turn.workers = 1;
  kestrow::update::ExtractOptions parallel;
  parallel.workers = 4;
  const auto first = kestrow::update::extract_zip(archive, one, in_turn);
  // Both runs read the same archive. Only the worker count differs, one against four.
  const auto second = kestrow::update::extract_zip(archive, several, parallel);

  // jail may hold only the two destinations. An entry such as "../x" that escaped "one" would show
  // up here as jail/x and abort.
  for (const auto& item : fs::directory_iterator(jail)) {
    if (item.path() != one && item.path() != several) {
      std::fprintf(stderr, "written outside the destination: %s\n", item.path().c_str());
      std::abort();
    }
  }
  // The scratch root itself must hold only the archive and jail.
  for (const auto& item : fs::directory_iterator(scratch())) {
    if (item.path() != archive && item.path() != jail) {
      std::fprintf(stderr, "written outside the destination: %s\n", item.path().c_str());
      std::abort();
    }
  }
  // Success maps to empty text, so the outcomes can be compared as strings.
  const std::string text_one = first ? "" : first.error();
  const std::string text_several = second ? "" : second.error();
  // Both the refusal text and the extracted tree must match exactly between one thread and four.
  if (text_one != text_several || tree_of(one) != tree_of(several)) {
    std::fprintf(stderr, "one thread: \"%s\", four: \"%s\", trees %s\n", text_one.c_str(),
                 text_several.c_str(), tree_of(one) == tree_of(several) ? "same" : "differ");
    std::abort();
  }
  // Both destinations are cleared so the next input starts from missing folders.
  fs::remove_all(one, ec);
  fs::remove_all(several, ec);
  return 0;
}
