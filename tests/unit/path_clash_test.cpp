// When two output paths of one archive may land on one file: on a file system
// that folds case (ext4 casefold, SMB, vfat, exFAT), names that differ only in
// case or in the composition of their letters name one file.
#include "update/path_clash.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kestrow::update::fold_name;
using kestrow::update::PathClashes;

// Components as the extraction resolves them; a trailing '/' marks a folder.
bool add(PathClashes& paths, std::string_view name) {
  const bool folder = !name.empty() && name.back() == '/';
  if (folder) name.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (size_t start = 0; !name.empty();) {
    const size_t end = name.find('/', start);
    parts.push_back(name.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return paths.add(parts, folder);
}

struct PairCase {
  const char* first;
  const char* second;
};

TEST(PathClashes, FoldingTwinsClash) {
  const PairCase twins[] = {
      {"Game.exe", "GAME.EXE"},
      {"Z", "z"},  // the ends of the letters
      {"a", "A"},
      {"bin/Game.exe", "bin/game.EXE"},
      {"\xC3\x84.txt", "\xC3\xA4.txt"},  // Ä, ä
      {"caf\xC3\xA9", "cafe\xCC\x81"},   // é composed, e + U+0301
      {"CAF\xC3\x89", "cafe\xCC\x81"},   // É against e + U+0301
      {"stra\xC3\x9F"
       "e",
       "STRASSE"},  // ß folds to ss
      {"\xE2\x84\xAA"
       "ey",
       "key"},                                   // KELVIN SIGN
      {"\xCE\xA3\xCE\xB1", "\xCF\x83\xCE\xB1"},  // Σα, σα
      {"Data/x", "DATA"},                        // a file where a folder stands
      {"DATA", "Data/x"},
      {"Data/x", "DATA/"},
      {"DATA/", "data"},
      {"data/x", "Data/y"},  // one folder spelt two ways
      {"a/B/c", "a/b/d"},
      {"\xC3\x84/x", "a\xCC\x88/y"},  // Ä composed, A + U+0308
      {"x", "x"},                     // without folding too
      {"x", "x/"},
      {"x", "x/y"},
  };
  for (const PairCase& c : twins) {
    SCOPED_TRACE(std::string(c.first) + " | " + c.second);
    PathClashes paths;
    EXPECT_TRUE(add(paths, c.first));
    EXPECT_FALSE(add(paths, c.second));
  }
}

TEST(PathClashes, DistinctPathsDoNot) {
  const PairCase distinct[] = {
      {"Data/x", "Data/y"},
      {"Data/", "Data/x"},
      {"Data/x/", "Data/"},
      {"a/x", "b/x"},
      {"x", "x1"},
      {"caf\xC3\xA9", "cafe"},  // an accent is no case
      {"a/b", "ab"},
      {"\xC3\x84/x", "\xC3\x84/y"},
      // The neighbours of the letters, 0x20 apart like upper and lower case.
      {"@", "`"},
      {"[", "{"},
  };
  for (const PairCase& c : distinct) {
    SCOPED_TRACE(std::string(c.first) + " | " + c.second);
    PathClashes paths;
    EXPECT_TRUE(add(paths, c.first));
    EXPECT_TRUE(add(paths, c.second));
  }
}

// A file that resolves to the destination itself stands where a folder is;
// a name that is no UTF-8 cannot be folded, so it may meet any other.
TEST(PathClashes, DestinationItselfAndNamesOfNoUtf8) {
  PathClashes paths;
  EXPECT_TRUE(add(paths, "/"));
  EXPECT_FALSE(add(paths, ""));
  EXPECT_FALSE(add(paths, "bad\xFF"));
  EXPECT_FALSE(add(paths, "ok/\xC3"));
  EXPECT_EQ(fold_name("bad\xFF"), std::nullopt);
}

}  // namespace
