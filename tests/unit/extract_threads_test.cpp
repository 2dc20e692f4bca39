// Extraction on several threads: the outcome of one thread, whatever fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fixtures/address_space.hpp"
#include "fixtures/extract_tree.hpp"
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/zip_writer.hpp"
#include "update/extract.hpp"

namespace fs = std::filesystem;
using kestrow::test::build_zip;
using kestrow::test::crc32_of;
using kestrow::test::ExtractTest;
using kestrow::test::k_folder;
using kestrow::test::Node;
using kestrow::test::result_text;
using kestrow::test::snapshot;
using kestrow::test::TempDir;
using kestrow::test::write_file;
using kestrow::test::zip_entry;
using kestrow::test::ZipTestArchive;
using kestrow::test::ZipTestEntry;
using kestrow::update::extract_zip;
using kestrow::update::ExtractOptions;

namespace {

// A disk that fails for files of certain names, whatever the thread: no
// space for full.bin, a write that takes nothing for zero.bin, and room for
// 300,000 bytes of limit.bin. With `hold_later`, writes of files under later/
// wait until full.bin has failed, so that later entries are under way when
// the failure comes.
class DiskSeam {
 public:
  explicit DiskSeam(bool hold_later) : m_hold_later(hold_later) {}

  ssize_t write(int fd, const void* data, size_t size) {
    std::array<char, 4096> link{};
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link.data(), link.size() - 1);
    const std::string path(link.data(), n > 0 ? static_cast<size_t>(n) : 0);
    const std::string name = fs::path(path).filename().string();
    if (name == "full.bin") {
      {
        std::scoped_lock lock(m_mutex);
        m_full_failed = true;
      }
      m_changed.notify_all();
      errno = ENOSPC;
      return -1;
    }
    if (name == "zero.bin") return 0;
    if (name == "limit.bin") {
      struct stat st{};
      if (::fstat(fd, &st) != 0) return -1;
      const size_t room = 300000 - std::min<size_t>(300000, static_cast<size_t>(st.st_size));
      if (room == 0) {
        errno = ENOSPC;
        return -1;
      }
      size = std::min(size, room);
    }
    if (m_hold_later && path.find("/later/") != std::string::npos) {
      std::unique_lock lock(m_mutex);
      m_changed.wait(lock, [&] { return m_full_failed; });
    }
    return ::write(fd, data, size);
  }

 private:
  bool m_hold_later;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_full_failed = false;
};

std::string patterned(size_t size, int seed) {
  std::string data;
  for (std::uint64_t i = 0; data.size() < size; ++i)
    data += std::to_string(i * 7919 % (seed + 1000)) + ' ';
  data.resize(size);
  return data;
}

// A build: earlier entries, then the entries of the case, then later ones in
// folders of their own, big enough that several are under way at once.
ZipTestArchive around(std::vector<ZipTestEntry> middle) {
  ZipTestArchive a;
  for (int i = 0; i < 12; ++i) {
    a.entries.push_back(zip_entry("earlier/d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                                  patterned(i % 2 ? 200000 : 300, i), i % 2 ? 8 : 0));
  }
  a.entries.push_back(zip_entry("earlier/empty/", ""));
  for (ZipTestEntry& e : middle) a.entries.push_back(std::move(e));
  for (int i = 0; i < 16; ++i) {
    a.entries.push_back(zip_entry("later/d" + std::to_string(i) + "/f" + std::to_string(i),
                                  patterned(400000, i + 50), i % 2 ? 8 : 0));
  }
  a.entries.push_back(zip_entry("later/empty/", ""));
  return a;
}

struct TwoWaysCase {
  const char* name;
  std::function<std::vector<ZipTestEntry>()> middle;
  const char* error;
  bool hold_later = false;
};

ZipTestEntry with_raw(ZipTestEntry e, std::string raw) {
  e.raw_data = std::move(raw);
  return e;
}

ZipTestEntry with_crc(ZipTestEntry e, uint32_t crc) {
  e.crc = crc;
  return e;
}

// A name in UTF-8 (general purpose bit 11).
ZipTestEntry utf8_entry(ZipTestEntry e) {
  e.flags |= 0x800;
  return e;
}

const std::string k_big = patterned(3'000'000, 7);

const TwoWaysCase k_two_ways[] = {
    {"Whole", [] { return std::vector{zip_entry("mid/a.bin", k_big, 8)}; }, ""},
    {"CorruptDeflate",
     [] {
       // Stored blocks, then a block of the reserved type 3.
       std::string raw;
       for (size_t at = 0; at < k_big.size(); at += 65535) {
         const auto n = static_cast<uint16_t>(std::min<size_t>(65535, k_big.size() - at));
         raw += '\0' + kestrow::test::le16(n) + kestrow::test::le16(static_cast<uint16_t>(~n));
         raw += k_big.substr(at, n);
       }
       return std::vector{with_raw(zip_entry("mid/bad.bin", k_big, 8), raw + "\x07\xff\xff")};
     },
     "File error: corrupt deflate stream"},
    {"IncompleteDeflate",
     [] {
       const std::string good = kestrow::test::deflate_raw(k_big);
       return std::vector{
           with_raw(zip_entry("mid/cut.bin", k_big, 8), good.substr(0, good.size() / 2))};
     },
     "File error: incomplete deflate stream"},
    {"StoredChecksum",
     [] { return std::vector{with_crc(zip_entry("mid/bad.bin", k_big), crc32_of(k_big) ^ 1)}; },
     "File error: Invalid checksum"},
    {"DeflatedChecksum",
     [] { return std::vector{with_crc(zip_entry("mid/bad.bin", k_big, 8), crc32_of(k_big) ^ 1)}; },
     "File error: Invalid checksum"},
    {"UnsafeName", [] { return std::vector{zip_entry("mid/../../evil", "x")}; },
     "Archive contains an unsafe path"},
    {"NoLocalHeader",
     [] {
       ZipTestEntry e = zip_entry("mid/a.txt", "data");
       e.bad_local_signature = true;
       return std::vector{e};
     },
     "Bad archive: invalid Zip archive: Invalid local file header"},
    {"UnknownMethod", [] { return std::vector{zip_entry("mid/a.txt", "data", 14)}; },
     "Bad archive: unsupported Zip archive: Compression method not supported"},
    // Deep folders that only entries after the failure need are taken back;
    // the part an earlier entry needs stays.
    {"DeepFolders",
     [] {
       std::string chain = "mid/deep";
       for (int i = 0; i < 120; ++i) chain += "/x";
       std::string deeper = chain + "/deeper";
       for (int i = 0; i < 40; ++i) deeper += "/y";
       return std::vector{zip_entry(chain + "/early.txt", "early"),
                          with_crc(zip_entry("mid/bad.bin", k_big, 8), crc32_of(k_big) ^ 1),
                          zip_entry(deeper + "/z.bin", patterned(400000, 9), 8),
                          zip_entry(deeper + "/empty/", "")};
     },
     "File error: Invalid checksum"},
    {"NoSpace", [] { return std::vector{zip_entry("mid/new/full.bin", k_big, 8)}; },
     "File error: No space left on device (os error 28)", true},
    {"ZeroWrite", [] { return std::vector{zip_entry("mid/zero.bin", k_big)}; },
     "File error: failed to write whole buffer"},
    {"NoSpacePartway", [] { return std::vector{zip_entry("mid/limit.bin", k_big, 8)}; },
     "File error: No space left on device (os error 28)"},
    {"FileOnAFolderPath",
     [] { return std::vector{zip_entry("mid/x", "plain"), zip_entry("mid/x/y.txt", "under")}; },
     "File error: File exists (os error 17)"},
    {"FolderOnAFilePath",
     [] { return std::vector{zip_entry("mid/x", "plain"), zip_entry("mid/x/", "")}; },
     "File error: File exists (os error 17)"},
    {"OnePathTwice",
     [] {
       return std::vector{zip_entry("mid/a.txt", "first"), zip_entry("mid/sub/../a.txt", k_big, 8)};
     },
     ""},
    // Names that a file system folding case takes for one: there the later
    // entry's data, in the first one's spelling.
    {"CaseTwins",
     [] {
       return std::vector{zip_entry("mid/Game.exe", k_big, 8),
                          zip_entry("mid/GAME.EXE", patterned(2'000'000, 3))};
     },
     ""},
    {"ComposedTwins",
     [] {
       return std::vector{
           utf8_entry(zip_entry("mid/caf\xC3\xA9.bin", k_big)),
           utf8_entry(zip_entry("mid/CAFE\xCC\x81.bin", patterned(2'000'000, 3), 8))};
     },
     ""},
    {"FolderSpeltTwoWays",
     [] {
       return std::vector{zip_entry("mid/Data/a.bin", k_big, 8),
                          zip_entry("mid/DATA/b.bin", k_big)};
     },
     ""},
};

class TwoWaysTest : public testing::TestWithParam<TwoWaysCase> {};

// Every thread count gives the answer, the files and, after a failure, the
// tree of extracting in turn.
TEST_P(TwoWaysTest, SameOutcomeOnEveryThreadCount) {
  const TwoWaysCase& c = GetParam();
  TempDir tmp;
  write_file(tmp.path() / "build.zip", build_zip(around(c.middle())));
  std::vector<Node> in_turn;
  for (unsigned workers : {1u, 2u, 4u, 8u}) {
    DiskSeam disk(c.hold_later);
    ExtractOptions options;
    options.workers = workers;
    options.write = [&](int fd, const void* data, size_t size) {
      return disk.write(fd, data, size);
    };
    const fs::path out = tmp.path() / ("out" + std::to_string(workers));
    EXPECT_EQ(result_text(extract_zip(tmp.path() / "build.zip", out, options)), c.error) << workers;
    const std::vector<Node> tree = snapshot(out);
    if (workers == 1) {
      in_turn = tree;
      // Nothing after the failing entry.
      const bool failed = *c.error != '\0';
      EXPECT_EQ(fs::exists(out / "later"), !failed);
    } else {
      EXPECT_EQ(tree, in_turn) << workers;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, TwoWaysTest, testing::ValuesIn(k_two_ways),
                         [](const testing::TestParamInfo<TwoWaysCase>& info) {
                           return std::string(info.param.name);
                         });

// The first entry failing takes back the destination folder that the later
// ones made.
TEST_F(ExtractTest, FirstEntryFailingLeavesOnlyItsOwn) {
  ZipTestArchive a = around({});
  a.entries.insert(a.entries.begin(), with_crc(zip_entry("first/bad.bin", k_big, 8), 1));
  write_file(m_archive, build_zip(a));
  for (unsigned workers : {1u, 4u}) {
    ExtractOptions options;
    options.workers = workers;
    const fs::path out = m_tmp.path() / ("out" + std::to_string(workers));
    EXPECT_EQ(result_text(extract_zip(m_archive, out, options)), "File error: Invalid checksum");
    EXPECT_EQ(
        snapshot(out),
        (std::vector<Node>{{"first/", k_folder, 0},
                           {"first/bad.bin", static_cast<int64_t>(k_big.size()), crc32_of(k_big)}}))
        << workers;
  }
}

// An empty destination is the current folder, as the platform joins paths;
// never the root. The current folder holds files of its own, which a
// stopped parallel run must not take for its own.
TEST_F(ExtractTest, EmptyDestinationIsTheCurrentFolder) {
  const std::string top = "kestrow-extract-empty-destination";
  const std::string big(300000, 'b');
  ZipTestArchive a;
  a.entries = {zip_entry(top + "/a.txt", "here"), zip_entry(top + "/sub/b.txt", big, 8),
               with_crc(zip_entry(top + "/bad.txt", "x"), 1),
               zip_entry(top + "/later.txt", "never")};
  write_file(m_archive, build_zip(a));
  const fs::path previous = fs::current_path();
  for (unsigned workers : {1u, 4u}) {
    const fs::path here = m_tmp.path() / ("cwd" + std::to_string(workers));
    fs::create_directories(here / top);
    write_file(here / top / "later.txt", "mine");
    fs::current_path(here);
    ExtractOptions options;
    options.workers = workers;
    const std::string result = result_text(extract_zip(m_archive, "", options));
    fs::current_path(previous);
    std::error_code ec;
    EXPECT_EQ(fs::remove_all(fs::path("/") / top, ec), 0u) << workers;
    EXPECT_EQ(result, "File error: Invalid checksum") << workers;
    EXPECT_EQ(snapshot(here / top), (std::vector<Node>{{"a.txt", 4, crc32_of("here")},
                                                       {"bad.txt", 1, crc32_of("x")},
                                                       {"later.txt", 4, crc32_of("mine")},
                                                       {"sub/", k_folder, 0},
                                                       {"sub/b.txt", 300000, crc32_of(big)}}))
        << workers;
  }
}

// "TOP/a/a/…/f" as long as a name can be: 32,766 folder levels.
std::string deep_name(const std::string& top) {
  std::string name = top;
  while (name.size() + 4 <= 0xFFFF) name += "/a";
  return name + "/f";
}

// Planning the threads' work costs what the names' length costs, however
// deep they go: names too long for any path give one thread a file error in
// little memory, and several threads must answer the same within a bound.
TEST_F(ExtractTest, DeepNamesCostTheThreadsNoMore) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory fills any address space bound";
#endif
  ZipTestArchive a;
  a.entries = {zip_entry("top.txt", "first"), zip_entry(deep_name("d0"), "deep"),
               zip_entry(deep_name("d1"), "deeper")};
  write_file(m_archive, build_zip(a));
  const fs::path one = m_tmp.path() / "one";
  const std::string in_turn = result_text(extract_zip(m_archive, one, {.workers = 1}));
  ASSERT_EQ(in_turn, "File error: File name too long (os error 36)");

  const fs::path four = m_tmp.path() / "four";
  const auto bounded = [&] {
    // Room for the threads' stacks and heaps, not for a path per level.
    if (!kestrow::test::cap_address_space(std::uint64_t{512} << 20)) std::_Exit(2);
    const std::string got = result_text(extract_zip(m_archive, four, {.workers = 4}));
    std::_Exit(got == in_turn ? 0 : 1);
  };
  EXPECT_EXIT(bounded(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(snapshot(four), snapshot(one));
}

// Output paths just below, at and just above the system's path limit
// (PATH_MAX counts the terminating NUL): the same answer and tree on four
// threads as on one.
TEST_F(ExtractTest, NamesAtThePathLimit) {
  for (const size_t length : {size_t{4094}, size_t{4095}, size_t{4096}}) {
    std::vector<std::vector<Node>> trees;
    std::vector<std::string> answers;
    for (unsigned workers : {1u, 4u}) {
      const fs::path out = m_tmp.path() / ("out" + std::to_string(workers));
      // Folders of 100 bytes, then the file's name.
      std::string name;
      size_t left = length - out.string().size() - 1;
      for (; left > 200; left -= 101) name += std::string(100, 'a') + '/';
      name += std::string(left, 'f');
      ZipTestArchive a;
      a.entries = {zip_entry("top.txt", "first"), zip_entry(name, "deep"),
                   zip_entry("b/" + name.substr(0, name.size() - 2), "sibling"),
                   zip_entry("last.txt", "last")};
      write_file(m_archive, build_zip(a));
      answers.push_back(result_text(extract_zip(m_archive, out, {.workers = workers})));
      trees.push_back(snapshot(out));
      fs::remove_all(out);
    }
    EXPECT_EQ(answers[0], length < PATH_MAX ? "" : "File error: File name too long (os error 36)")
        << length;
    EXPECT_EQ(answers[1], answers[0]) << length;
    EXPECT_EQ(trees[1], trees[0]) << length;
  }
}

}  // namespace
