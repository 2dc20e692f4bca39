#include "update/extract.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/paths.hpp"
#include "fixtures/zip_writer.hpp"

namespace fs = std::filesystem;
using kestrow::test::build_zip;
using kestrow::test::crc32_of;
using kestrow::test::read_file;
using kestrow::test::TempDir;
using kestrow::test::write_file;
using kestrow::test::ZipTestArchive;
using kestrow::test::ZipTestEntry;
using kestrow::update::extract_zip;
using kestrow::update::ExtractOptions;

namespace {

constexpr int64_t kFolder = -1;

struct Node {
  std::string path;  // relative, '/' after folders
  int64_t size;      // kFolder for a folder
  uint32_t crc;
  auto operator<=>(const Node&) const = default;
};

std::vector<Node> snapshot(const fs::path& root) {
  std::vector<Node> nodes;
  if (!fs::exists(root)) return nodes;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    const std::string rel = fs::relative(item.path(), root).string();
    if (item.is_directory()) {
      nodes.push_back({rel + "/", kFolder, 0});
    } else {
      const std::string data = read_file(item.path());
      nodes.push_back({rel, static_cast<int64_t>(data.size()), crc32_of(data)});
    }
  }
  std::sort(nodes.begin(), nodes.end());
  return nodes;
}

std::string result_text(const std::expected<void, std::string>& r) {
  return r ? std::string() : r.error();
}

// Real-world archives, read in place. Contents agree with Python's zipfile
// (and Debian's unzip where it reads them) except where noted.
struct CorpusCase {
  const char* file;
  const char* error;  // "" for success
  bool destination_exists;
  std::vector<Node> tree;  // what is on disk afterwards
};

void PrintTo(const CorpusCase& c, std::ostream* os) {
  *os << c.file;
}

const CorpusCase kCorpus[] = {
    {"cpython/zip_cp437_header.zip",
     "",
     true,
     {{"filename_with_\xc3\xa6o\xc3\xa5.txt", 5, 0xb42a0e6e},
      {"filename_without.txt", 5, 0xb42a0e6e}}},
    {"cpython/zipdir_backslash.zip",
     "",
     true,
     {{"a/", kFolder, 0},
      {"a/b/", kFolder, 0},
      {"a/b/c", 0, 0x00000000},
      {"d/", kFolder, 0},
      {"d/e/", kFolder, 0}}},
    {"generated/infozip-forced-zip64.zip", "", true, {{"hello.txt", 12, 0xed4fe3ea}}},
    {"generated/infozip-prefix-adjusted.zip", "", true, {{"hello.txt", 12, 0xed4fe3ea}}},
    {"generated/infozip-stdin-pipe-zip64.zip", "", true, {{"-", 24, 0x5b9224ae}}},
    {"generated/python-pipe-force-zip64.zip",
     "",
     true,
     {{"big/", kFolder, 0}, {"big/stream.bin", 3000, 0x87b99ce0}}},
    {"generated/unsafe-absolute.zip", "Archive contains an unsafe path", false, {}},
    {"generated/unsafe-backslash-dotdot.zip", "Archive contains an unsafe path", false, {}},
    {"generated/unsafe-dotdot-inner.zip", "Archive contains an unsafe path", false, {}},
    {"generated/unsafe-drive-letter.zip", "Archive contains an unsafe path", false, {}},
    // The last end record's comment runs past the end of the file; the
    // record before it is whole and wins (unzip and zipfile read FILE).
    {"go/comment-truncated.zip", "", true, {{"file", 4, 0xadf3f363}}},
    {"go/dd.zip", "", true, {{"filename", 25, 0xa2e3d6d3}}},
    // a/b as a file, then a/b/ as a folder.
    {"go/dupdir.zip",
     "File error: File exists (os error 17)",
     true,
     {{"a/", kFolder, 0}, {"a/b", 0, 0x00000000}}},
    {"go/go-no-datadesc-sig.zip",
     "",
     true,
     {{"bar.txt", 4, 0x04a2b3e9}, {"foo.txt", 4, 0x7e3265a8}}},
    {"go/go-with-datadesc-sig.zip",
     "",
     true,
     {{"bar.txt", 4, 0x04a2b3e9}, {"foo.txt", 4, 0x7e3265a8}}},
    {"go/readme.notzip", "Bad archive: invalid Zip archive: Could not find EOCD", false, {}},
    {"go/symlink.zip", "", true, {{"symlink", 9, 0x8e9efad1}}},
    {"go/test-baddirsz.zip",
     "",
     true,
     {{"gophercolor16x16.png", 785, 0x54d531fe}, {"test.txt", 26, 0xc3edd7c0}}},
    {"go/test-prefix.zip",
     "",
     true,
     {{"gophercolor16x16.png", 785, 0x54d531fe}, {"test.txt", 26, 0xc3edd7c0}}},
    {"go/test-trailing-junk.zip",
     "",
     true,
     {{"gophercolor16x16.png", 785, 0x54d531fe}, {"test.txt", 26, 0xc3edd7c0}}},
    {"go/test.zip",
     "",
     true,
     {{"gophercolor16x16.png", 785, 0x54d531fe}, {"test.txt", 26, 0xc3edd7c0}}},
    {"go/unix.zip",
     "",
     true,
     {{"dir/", kFolder, 0},
      {"dir/bar", 6, 0x7a7e9b9e},
      {"dir/empty/", kFolder, 0},
      {"hello", 8, 0x7d13fc8d},
      {"readonly", 12, 0xba6e115a}}},
    {"go/utf8-infozip.zip", "", true, {{"\xe4\xb8\x96\xe7\x95\x8c", 0, 0x00000000}}},
    {"go/utf8-osx.zip",
     "",
     true,
     {{"\xce\xa3\xe2\x95\x95\xc3\xbb\xcf\x84\xc3\xb2\xc3\xae", 0, 0x00000000}}},
    {"go/winxp.zip",
     "",
     true,
     {{"dir/", kFolder, 0},
      {"dir/bar", 6, 0x7a7e9b9e},
      {"dir/empty/", kFolder, 0},
      {"hello", 8, 0x7d13fc8d},
      {"readonly", 12, 0xba6e115a}}},
    {"go/zip64.zip", "", true, {{"README", 36, 0x69ffe77e}}},
    {"libzip/broken.zip",
     "File error: Invalid checksum",
     true,
     {{"storedcrcerror", 10240, 0xb71a694c}, {"storedok", 10240, 0xb71a694c}}},
    {"libzip/encrypt.zip",
     "Bad archive: unsupported Zip archive: Password required to decrypt file",
     false,
     {}},
    // An empty name is the destination itself, which cannot be opened as a file.
    {"libzip/filename_empty.zip", "File error: Is a directory (os error 21)", true, {}},
    {"libzip/junk-at-end.zip",
     "",
     true,
     {{"test", 5, 0x3bb935c6}, {"testdir/", kFolder, 0}, {"testdir/test2", 5, 0x3bb935c6}}},
    {"libzip/multidisk.zip", "", true, {{"testfile.txt", 0, 0x00000000}}},
    {"libzip/test-cp437.zip",
     "",
     true,
     {{"!\x22#$%&'()*+,-./", kFolder, 0},
      {"!\x22#$%&'()*+,-./0", 0, 0x00000000},
      {"123456789:;<=>?@", 0, 0x00000000},
      {"ABCDEFGHIJKLMNOP", 0, 0x00000000},
      {"QRSTUVWXYZ[/", kFolder, 0},
      {"QRSTUVWXYZ[/]^_`", 0, 0x00000000},
      {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 0, 0x00000000},
      {"\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f ", 0, 0x00000000},
      {"\xc2\xb1\xe2\x89\xa5\xe2\x89\xa4\xe2\x8c\xa0\xe2\x8c\xa1\xc3\xb7\xe2\x89\x88\xc2\xb0\xe2"
       "\x88\x99\xc2\xb7\xe2\x88\x9a\xe2\x81\xbf\xc2\xb2\xe2\x96\xa0\xc2\xa0\xc2\xa0",
       0, 0x00000000},
      {"\xc3\x9f\xce\x93\xcf\x80\xce\xa3\xcf\x83\xc2\xb5\xcf\x84\xce\xa6\xce\x98\xce\xa9\xce\xb4"
       "\xe2\x88\x9e\xcf\x86\xce\xb5\xe2\x88\xa9\xe2\x89\xa1",
       0, 0x00000000},
      {"\xc3\xa6\xc3\x86\xc3\xb4\xc3\xb6\xc3\xb2\xc3\xbb\xc3\xb9\xc3\xbf\xc3\x96\xc3\x9c\xc2\xa2"
       "\xc2\xa3\xc2\xa5\xe2\x82\xa7\xc6\x92\xc3\xa1",
       0, 0x00000000},
      {"\xc3\xad\xc3\xb3\xc3\xba\xc3\xb1\xc3\x91\xc2\xaa\xc2\xba\xc2\xbf\xe2\x8c\x90\xc2\xac\xc2"
       "\xbd\xc2\xbc\xc2\xa1\xc2\xab\xc2\xbb\xe2\x96\x91",
       0, 0x00000000},
      {"\xc3\xbc\xc3\xa9\xc3\xa2\xc3\xa4\xc3\xa0\xc3\xa5\xc3\xa7\xc3\xaa\xc3\xab\xc3\xa8\xc3\xaf"
       "\xc3\xae\xc3\xac\xc3\x84\xc3\x85\xc3\x89",
       0, 0x00000000},
      {"\xe2\x94\xb4\xe2\x94\xac\xe2\x94\x9c\xe2\x94\x80\xe2\x94\xbc\xe2\x95\x9e\xe2\x95\x9f\xe2"
       "\x95\x9a\xe2\x95\x94\xe2\x95\xa9\xe2\x95\xa6\xe2\x95\xa0\xe2\x95\x90\xe2\x95\xac\xe2\x95"
       "\xa7\xe2\x95\xa8",
       0, 0x00000000},
      {"\xe2\x95\xa4\xe2\x95\xa5\xe2\x95\x99\xe2\x95\x98\xe2\x95\x92\xe2\x95\x93\xe2\x95\xab\xe2"
       "\x95\xaa\xe2\x94\x98\xe2\x94\x8c\xe2\x96\x88\xe2\x96\x84\xe2\x96\x8c\xe2\x96\x90\xe2\x96"
       "\x80\xce\xb1",
       0, 0x00000000},
      {"\xe2\x96\x92\xe2\x96\x93\xe2\x94\x82\xe2\x94\xa4\xe2\x95\xa1\xe2\x95\xa2\xe2\x95\x96\xe2"
       "\x95\x95\xe2\x95\xa3\xe2\x95\x91\xe2\x95\x97\xe2\x95\x9d\xe2\x95\x9c\xe2\x95\x9b\xe2\x94"
       "\x90\xe2\x94\x94",
       0, 0x00000000},
      {"abcdefghijklmnop", 0, 0x00000000},
      {"qrstuvwxyz{|}~\x7f\xc3\x87", 0, 0x00000000}}},
    {"libzip/test-utf8-unmarked.zip",
     "",
     true,
     {{"\xe2\x94\x9c\xc3\xa4\xe2\x94\x9c\xc3\xbb\xe2\x94\x9c\xc2\xa3\xe2\x94\x9c\xc3\xb1\xe2\x94"
       "\x9c\xe2\x95\xa2\xe2\x94\x9c\xe2\x95\x9d\xe2\x94\x9c\xc6\x92\xe2\x94\x80\xc3\xa7\xe2\x94"
       "\x9c\xc2\xba\xe2\x94\x80\xc3\xab\xe2\x94\x9c\xe2\x8c\x90\xe2\x94\x9c\xc2\xbf\xe2\x94\x9c"
       "\xc2\xac\xe2\x94\x9c\xc2\xbd\xe2\x94\x80\xc3\xb4",
       0, 0x00000000}}},
    {"libzip/testbzip2.zip",
     "Bad archive: unsupported Zip archive: Compression method not supported",
     false,
     {}},
    {"libzip/testempty.zip", "", false, {}},
    {"libzip/testfile-lzma.zip",
     "Bad archive: unsupported Zip archive: Compression method not supported",
     false,
     {}},
    {"libzip/testfile-truncated.zip",
     "Bad archive: invalid Zip archive: Could not find EOCD",
     false,
     {}},
    // The comment holds a second archive whose end record is nearest the end;
    // its directory offset leads to the outer directory, whose entry then has
    // no local header at the shifted offset.
    {"libzip/zip-in-archive-comment.zip",
     "Bad archive: invalid Zip archive: Invalid local file header",
     false,
     {}},
    {"libzip/zip64-3mf.zip", "", true, {{"-", 2, 0xddeaa107}}},
    {"libzip/zip64-in-archive-comment.zip", "", true, {{"-", 2, 0xddeaa107}}},
};

class CorpusTest : public testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusTest, ExtractsAsExpected) {
  const CorpusCase& c = GetParam();
  TempDir tmp;
  const fs::path out = tmp.path() / "out";
  const auto result = extract_zip(kestrow::test::data_dir() / "zip" / c.file, out);
  EXPECT_EQ(result_text(result), c.error);
  EXPECT_EQ(fs::exists(out), c.destination_exists);
  std::vector<Node> expected = c.tree;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(snapshot(out), expected);
  // Nothing lands beside the destination.
  std::vector<fs::path> beside;
  for (const auto& item : fs::directory_iterator(tmp.path())) beside.push_back(item.path());
  EXPECT_LE(beside.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, testing::ValuesIn(kCorpus),
                         [](const testing::TestParamInfo<CorpusCase>& info) {
                           std::string name = info.param.file;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

class ExtractTest : public testing::Test {
 protected:
  // Writes the archive and extracts it into out().
  std::expected<void, std::string> extract(const ZipTestArchive& archive) {
    write_file(m_archive, build_zip(archive));
    return extract_zip(m_archive, out());
  }
  [[nodiscard]] fs::path out() const { return m_tmp.path() / "out"; }

  TempDir m_tmp;
  fs::path m_archive = m_tmp.path() / "build.zip";
};

ZipTestEntry file(std::string name, std::string data, uint16_t method = 0) {
  ZipTestEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

TEST_F(ExtractTest, MissingOrEmptyArchive) {
  EXPECT_EQ(result_text(extract_zip(m_tmp.path() / "missing.zip", out())),
            "File error: No such file or directory (os error 2)");
  write_file(m_archive, "");
  EXPECT_EQ(result_text(extract_zip(m_archive, out())),
            "Bad archive: invalid Zip archive: Could not find EOCD");
  write_file(m_archive, std::string(100000, 'x'));
  EXPECT_EQ(result_text(extract_zip(m_archive, out())),
            "Bad archive: invalid Zip archive: Could not find EOCD");
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(ExtractTest, EmptyArchiveCreatesNothing) {
  EXPECT_TRUE(extract({}));
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(ExtractTest, BytesAroundTheArchiveAreIgnored) {
  for (bool counted : {false, true}) {
    ZipTestArchive a;
    a.entries = {file("a.txt", "alpha", 8), file("d/b.txt", "beta")};
    a.prefix = std::string(777, 'P');
    a.offsets_count_prefix = counted;
    a.comment = "a comment";
    a.trailing = std::string(70000, '\0');
    ASSERT_EQ(result_text(extract(a)), "") << counted;
    EXPECT_EQ(read_file(out() / "a.txt"), "alpha");
    EXPECT_EQ(read_file(out() / "d/b.txt"), "beta");
  }
}

TEST_F(ExtractTest, UnsafeNamesStopBeforeTheEntry) {
  const std::string names[] = {"../a.txt",       "a/../../b.txt", "/a.txt",
                               "c:a.txt",        "C:/a.txt",      "\\\\server\\share\\a.txt",
                               "\\a.txt",        "..\\a.txt",     std::string("a\0b.txt", 7),
                               "a/b/../../../c/"};
  for (const std::string& name : names) {
    TempDir tmp;
    const fs::path dest = tmp.path() / "out";
    ZipTestArchive a;
    a.entries = {file("first.txt", "kept"), file(name, "evil")};
    write_file(tmp.path() / "x.zip", build_zip(a));
    EXPECT_EQ(result_text(extract_zip(tmp.path() / "x.zip", dest)),
              "Archive contains an unsafe path")
        << name;
    EXPECT_EQ(snapshot(dest), (std::vector<Node>{{"first.txt", 4, crc32_of("kept")}})) << name;
    EXPECT_EQ(snapshot(tmp.path()).size(), 3u) << name;  // x.zip, out/, out/first.txt
  }
}

TEST_F(ExtractTest, SafeNamesResolveInsideTheDestination) {
  ZipTestArchive a;
  a.entries = {file("a/../b.txt", "1"), file("./c.txt", "2"),     file("d//e.txt", "3"),
               file("f/./g.txt", "4"),  file("h\\i\\j.txt", "5"), file("k\\", ""),
               file("l/m/n.txt", "6")};
  ASSERT_EQ(result_text(extract(a)), "");
  EXPECT_EQ(snapshot(out()), (std::vector<Node>{{"b.txt", 1, crc32_of("1")},
                                                {"c.txt", 1, crc32_of("2")},
                                                {"d/", kFolder, 0},
                                                {"d/e.txt", 1, crc32_of("3")},
                                                {"f/", kFolder, 0},
                                                {"f/g.txt", 1, crc32_of("4")},
                                                {"h/", kFolder, 0},
                                                {"h/i/", kFolder, 0},
                                                {"h/i/j.txt", 1, crc32_of("5")},
                                                {"k/", kFolder, 0},
                                                {"l/", kFolder, 0},
                                                {"l/m/", kFolder, 0},
                                                {"l/m/n.txt", 1, crc32_of("6")}}));
}

TEST_F(ExtractTest, NamesOfTheDestinationItself) {
  ZipTestArchive folder;
  folder.entries = {file("./", "")};
  ASSERT_EQ(result_text(extract(folder)), "");
  EXPECT_TRUE(fs::is_directory(out()));
  EXPECT_TRUE(fs::is_empty(out()));
  for (const char* name : {".", "a/.."}) {
    ZipTestArchive a;
    a.entries = {file(name, "data")};
    EXPECT_EQ(result_text(extract(a)), "File error: Is a directory (os error 21)") << name;
    EXPECT_TRUE(fs::is_directory(out()));
  }
}

TEST_F(ExtractTest, FolderEntriesIgnoreTheirData) {
  ZipTestEntry folder = file("dir/", "never read");
  folder.crc = 1;                    // a file would fail its check
  folder.raw_data = "\xff\xff\xff";  // and its Deflate data is corrupt
  folder.method = 8;
  ZipTestArchive a;
  a.entries = {folder};
  ASSERT_EQ(result_text(extract(a)), "");
  EXPECT_EQ(snapshot(out()), (std::vector<Node>{{"dir/", kFolder, 0}}));
}

TEST_F(ExtractTest, ExistingFilesAreReplaced) {
  fs::create_directories(out() / "a");
  write_file(out() / "a/b.txt", std::string(5000, 'o'));
  write_file(out() / "other.txt", "untouched");
  ZipTestArchive a;
  a.entries = {file("a/b.txt", "new", 8)};
  ASSERT_EQ(result_text(extract(a)), "");
  EXPECT_EQ(read_file(out() / "a/b.txt"), "new");
  EXPECT_EQ(read_file(out() / "other.txt"), "untouched");
}

TEST_F(ExtractTest, ChecksumFailureLeavesTheWholeFile) {
  const std::string big(300000, 'z');  // more than one copy buffer
  for (uint16_t method : {0, 8}) {
    ZipTestEntry bad = file("bad.bin", big, method);
    bad.crc = crc32_of(big) ^ 1;
    ZipTestArchive a;
    a.entries = {file("ok.txt", "fine"), bad, file("after.txt", "never")};
    EXPECT_EQ(result_text(extract(a)), "File error: Invalid checksum") << method;
    EXPECT_EQ(read_file(out() / "bad.bin"), big);
    EXPECT_FALSE(fs::exists(out() / "after.txt"));
  }
}

TEST_F(ExtractTest, DeflateStreamFaults) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += std::to_string(i * 7919 % 100003);
  const std::string compressed = kestrow::test::deflate_raw(data);

  ZipTestEntry padded = file("padded.txt", data, 8);
  padded.raw_data = compressed + "trailing bytes after the stream";
  ZipTestArchive ok;
  ok.entries = {padded};
  ASSERT_EQ(result_text(extract(ok)), "");
  EXPECT_EQ(read_file(out() / "padded.txt"), data);

  ZipTestEntry cut = file("cut.txt", data, 8);
  cut.raw_data = compressed.substr(0, compressed.size() / 2);
  ZipTestArchive incomplete;
  incomplete.entries = {cut};
  EXPECT_EQ(result_text(extract(incomplete)), "File error: incomplete deflate stream");
  // What was decoded before the failure is on disk.
  const std::string partial = read_file(out() / "cut.txt");
  EXPECT_GT(partial.size(), 0u);
  EXPECT_EQ(partial, data.substr(0, partial.size()));

  ZipTestEntry corrupt = file("corrupt.txt", data, 8);
  corrupt.raw_data = std::string("\x07") + std::string(100, '\xff');  // reserved block type 3
  ZipTestArchive bad;
  bad.entries = {corrupt};
  EXPECT_EQ(result_text(extract(bad)), "File error: corrupt deflate stream");
  EXPECT_TRUE(fs::exists(out() / "corrupt.txt"));
}

TEST_F(ExtractTest, EntryChecksComeBeforeTheNameCheck) {
  struct Case {
    uint16_t flags;
    uint16_t method;
    std::string extra;
    const char* error;
  };
  const Case cases[] = {
      {1, 0, "", "Bad archive: unsupported Zip archive: Password required to decrypt file"},
      {1, 99, kestrow::test::aes_extra(8),
       "Bad archive: unsupported Zip archive: Password required to decrypt file"},
      {0, 12, "", "Bad archive: unsupported Zip archive: Compression method not supported"},
      {0, 14, "", "Bad archive: unsupported Zip archive: Compression method not supported"},
      {0, 93, "", "Bad archive: unsupported Zip archive: Compression method not supported"},
      {0, 99, kestrow::test::aes_extra(12),
       "Bad archive: unsupported Zip archive: Compression method not supported"},
      {0, 99, kestrow::test::aes_extra(8), "Bad archive: provided password is incorrect"},
      {0, 0, kestrow::test::aes_extra(0), "Bad archive: provided password is incorrect"},
  };
  for (const Case& c : cases) {
    for (const char* name : {"fine.txt", "../unsafe.txt"}) {
      ZipTestEntry e = file(name, "data");
      e.flags = c.flags;
      e.method = c.method;
      e.central_extra = c.extra;
      ZipTestArchive a;
      a.entries = {e};
      EXPECT_EQ(result_text(extract(a)), c.error) << c.method << " " << name;
      EXPECT_FALSE(fs::exists(out()));
    }
  }
  ZipTestEntry no_local = file("a.txt", "data");
  no_local.bad_local_signature = true;
  ZipTestArchive a;
  a.entries = {file("first/", ""), no_local};
  EXPECT_EQ(result_text(extract(a)), "Bad archive: invalid Zip archive: Invalid local file header");
  EXPECT_TRUE(fs::is_directory(out() / "first"));
}

TEST_F(ExtractTest, RepeatedNameTakesTheFirstPlaceAndTheLastData) {
  ZipTestArchive a;
  a.entries = {file("dup.txt", "first version"), file("../stop", "x"),
               file("dup.txt", "last version", 8)};
  // The merged entry is written before the unsafe one stops the run.
  EXPECT_EQ(result_text(extract(a)), "Archive contains an unsafe path");
  EXPECT_EQ(read_file(out() / "dup.txt"), "last version");
}

TEST_F(ExtractTest, Cp437NameIsDecoded) {
  ZipTestArchive a;
  a.entries = {file("gr\x81n.txt", "x")};
  ASSERT_EQ(result_text(extract(a)), "");
  EXPECT_TRUE(fs::exists(out() / "gr\xc3\xbcn.txt"));
}

TEST_F(ExtractTest, Zip64RecordsAndDataDescriptors) {
  ZipTestEntry big = file("z64.bin", std::string(100000, 'q'), 8);
  big.zip64 = true;
  ZipTestEntry described = file("dd.txt", "described", 8);
  described.data_descriptor = true;
  ZipTestEntry both = file("both.txt", "both ways");
  both.zip64 = true;
  both.data_descriptor = true;
  ZipTestArchive a;
  a.entries = {big, described, both};
  a.zip64_end = true;
  a.prefix = "stub";
  ASSERT_EQ(result_text(extract(a)), "");
  EXPECT_EQ(read_file(out() / "z64.bin"), std::string(100000, 'q'));
  EXPECT_EQ(read_file(out() / "dd.txt"), "described");
  EXPECT_EQ(read_file(out() / "both.txt"), "both ways");
}

TEST_F(ExtractTest, FileSystemFailures) {
  ZipTestArchive through_file;
  through_file.entries = {file("a", "plain file"), file("a/b/c.txt", "x")};
  EXPECT_EQ(result_text(extract(through_file)), "File error: Not a directory (os error 20)");

  ZipTestArchive folder_over_file;
  folder_over_file.entries = {file("a", "plain file"), file("a/", "")};
  EXPECT_EQ(result_text(extract(folder_over_file)), "File error: File exists (os error 17)");

  fs::remove_all(out());
  fs::create_directories(out() / "taken");
  ZipTestArchive file_over_folder;
  file_over_folder.entries = {file("taken", "x")};
  EXPECT_EQ(result_text(extract(file_over_folder)), "File error: Is a directory (os error 21)");

  // An existing link in the destination is followed; /dev/full refuses the data.
  fs::create_symlink("/dev/full", out() / "full");
  ZipTestArchive full;
  full.entries = {file("full", std::string(10000, 'f'))};
  EXPECT_EQ(result_text(extract(full)), "File error: No space left on device (os error 28)");
}

// Chunks are written behind the reading. A write that fails partway through
// a large entry is the failure reported, even though the data after it is
// damaged too; the file holds what was written before it, nothing after.
TEST_F(ExtractTest, WriteFailurePartwayComesFirst) {
  std::string data;
  for (std::uint64_t i = 0; data.size() < 4'000'000; ++i)
    data += std::to_string(i * 7919 % 100003) + ' ';
  const std::string compressed = kestrow::test::deflate_raw(data);
  ZipTestEntry cut = file("big.txt", data, 8);
  cut.raw_data = compressed.substr(0, compressed.size() * 3 / 4);
  ZipTestArchive a;
  a.entries = {cut, file("after.txt", "never")};
  write_file(m_archive, build_zip(a));

  struct Case {
    rlim_t limit;
    std::string error;
  };
  const Case cases[] = {
      {1'000'003, "File error: File too large (os error 27)"},  // within the first MiBs
      {100'000'000, "File error: incomplete deflate stream"},   // never reached
  };
  for (const Case& c : cases) {
    fs::remove_all(out());
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit limited = old;
    limited.rlim_cur = c.limit;
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string result = result_text(extract_zip(m_archive, out()));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(result, c.error);
    const std::string written = read_file(out() / "big.txt");
    if (c.limit < data.size()) {
      EXPECT_EQ(written.size(), c.limit);
    }
    EXPECT_GT(written.size(), 1'000'000u);
    EXPECT_EQ(written, data.substr(0, written.size()));
    EXPECT_FALSE(fs::exists(out() / "after.txt"));
  }
}

TEST_F(ExtractTest, OnlyExecuteBitsOfAUnixModeApply) {
  struct Case {
    const char* name;
    uint16_t made_by;
    uint32_t mode;
    bool executable;
  };
  const Case cases[] = {
      {"tool", 0x031E, 0100755, true},    {"setuid", 0x031E, 0104755, true},
      {"plain", 0x031E, 0100644, false},  {"readonly", 0x031E, 0100444, false},
      {"link", 0x031E, 0120777, false},   {"dos", 0x0014, 0100755, false},
      {"untyped", 0x031E, 0000755, true},
  };
  ZipTestArchive a;
  for (const Case& c : cases) {
    ZipTestEntry e = file(c.name, "#!/bin/sh\n");
    e.version_made_by = c.made_by;
    e.external_attributes = c.mode << 16;
    a.entries.push_back(e);
  }
  ASSERT_EQ(result_text(extract(a)), "");
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const Case& c : cases) {
    struct stat st{};
    ASSERT_EQ(::stat((out() / c.name).c_str(), &st), 0);
    const mode_t expected = (c.executable ? 0777 : 0666) & ~mask;
    EXPECT_EQ(st.st_mode & 07777, expected) << c.name;
  }
}

TEST_F(ExtractTest, ClosesEveryFileOnEveryPath) {
  auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = open_fds();
  ZipTestEntry bad = file("bad.txt", "data");
  bad.crc = 7;
  ZipTestArchive archives[4];
  archives[0].entries = {file("ok.txt", "data", 8)};
  archives[1].entries = {bad};
  archives[2].entries = {file("../x", "data")};
  archives[3].entries = {file("x", "data", 14)};
  for (const auto& a : archives) (void)extract(a);
  write_file(m_archive, "not a zip");
  (void)extract_zip(m_archive, out());
  EXPECT_EQ(open_fds(), before);
}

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
    a.entries.push_back(file("earlier/d" + std::to_string(i % 3) + "/f" + std::to_string(i),
                             patterned(i % 2 ? 200000 : 300, i), i % 2 ? 8 : 0));
  }
  a.entries.push_back(file("earlier/empty/", ""));
  for (ZipTestEntry& e : middle) a.entries.push_back(std::move(e));
  for (int i = 0; i < 16; ++i) {
    a.entries.push_back(file("later/d" + std::to_string(i) + "/f" + std::to_string(i),
                             patterned(400000, i + 50), i % 2 ? 8 : 0));
  }
  a.entries.push_back(file("later/empty/", ""));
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

const std::string kBig = patterned(3'000'000, 7);

const TwoWaysCase kTwoWays[] = {
    {"Whole", [] { return std::vector{file("mid/a.bin", kBig, 8)}; }, ""},
    {"CorruptDeflate",
     [] {
       // Stored blocks, then a block of the reserved type 3.
       std::string raw;
       for (size_t at = 0; at < kBig.size(); at += 65535) {
         const auto n = static_cast<uint16_t>(std::min<size_t>(65535, kBig.size() - at));
         raw += '\0' + kestrow::test::le16(n) + kestrow::test::le16(static_cast<uint16_t>(~n));
         raw += kBig.substr(at, n);
       }
       return std::vector{with_raw(file("mid/bad.bin", kBig, 8), raw + "\x07\xff\xff")};
     },
     "File error: corrupt deflate stream"},
    {"IncompleteDeflate",
     [] {
       const std::string good = kestrow::test::deflate_raw(kBig);
       return std::vector{with_raw(file("mid/cut.bin", kBig, 8), good.substr(0, good.size() / 2))};
     },
     "File error: incomplete deflate stream"},
    {"StoredChecksum",
     [] { return std::vector{with_crc(file("mid/bad.bin", kBig), crc32_of(kBig) ^ 1)}; },
     "File error: Invalid checksum"},
    {"DeflatedChecksum",
     [] { return std::vector{with_crc(file("mid/bad.bin", kBig, 8), crc32_of(kBig) ^ 1)}; },
     "File error: Invalid checksum"},
    {"UnsafeName", [] { return std::vector{file("mid/../../evil", "x")}; },
     "Archive contains an unsafe path"},
    {"NoLocalHeader",
     [] {
       ZipTestEntry e = file("mid/a.txt", "data");
       e.bad_local_signature = true;
       return std::vector{e};
     },
     "Bad archive: invalid Zip archive: Invalid local file header"},
    {"UnknownMethod", [] { return std::vector{file("mid/a.txt", "data", 14)}; },
     "Bad archive: unsupported Zip archive: Compression method not supported"},
    {"NoSpace", [] { return std::vector{file("mid/new/full.bin", kBig, 8)}; },
     "File error: No space left on device (os error 28)", true},
    {"ZeroWrite", [] { return std::vector{file("mid/zero.bin", kBig)}; },
     "File error: failed to write whole buffer"},
    {"NoSpacePartway", [] { return std::vector{file("mid/limit.bin", kBig, 8)}; },
     "File error: No space left on device (os error 28)"},
    {"FileOnAFolderPath",
     [] { return std::vector{file("mid/x", "plain"), file("mid/x/y.txt", "under")}; },
     "File error: File exists (os error 17)"},
    {"FolderOnAFilePath", [] { return std::vector{file("mid/x", "plain"), file("mid/x/", "")}; },
     "File error: File exists (os error 17)"},
    {"OnePathTwice",
     [] { return std::vector{file("mid/a.txt", "first"), file("mid/sub/../a.txt", kBig, 8)}; }, ""},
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

INSTANTIATE_TEST_SUITE_P(Faults, TwoWaysTest, testing::ValuesIn(kTwoWays),
                         [](const testing::TestParamInfo<TwoWaysCase>& info) {
                           return std::string(info.param.name);
                         });

// The first entry failing takes back the destination folder that the later
// ones made.
TEST_F(ExtractTest, FirstEntryFailingLeavesOnlyItsOwn) {
  ZipTestArchive a = around({});
  a.entries.insert(a.entries.begin(), with_crc(file("first/bad.bin", kBig, 8), 1));
  write_file(m_archive, build_zip(a));
  for (unsigned workers : {1u, 4u}) {
    ExtractOptions options;
    options.workers = workers;
    const fs::path out = m_tmp.path() / ("out" + std::to_string(workers));
    EXPECT_EQ(result_text(extract_zip(m_archive, out, options)), "File error: Invalid checksum");
    EXPECT_EQ(
        snapshot(out),
        (std::vector<Node>{{"first/", kFolder, 0},
                           {"first/bad.bin", static_cast<int64_t>(kBig.size()), crc32_of(kBig)}}))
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
  a.entries = {file(top + "/a.txt", "here"), file(top + "/sub/b.txt", big, 8),
               with_crc(file(top + "/bad.txt", "x"), 1), file(top + "/later.txt", "never")};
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
                                                       {"sub/", kFolder, 0},
                                                       {"sub/b.txt", 300000, crc32_of(big)}}))
        << workers;
  }
}

}  // namespace
