// Real-world archives from other projects' test suites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/extract_tree.hpp"
#include "fixtures/paths.hpp"
#include "update/extract.hpp"

namespace fs = std::filesystem;
using kestrow::test::k_folder;
using kestrow::test::Node;
using kestrow::test::result_text;
using kestrow::test::snapshot;
using kestrow::test::TempDir;
using kestrow::update::extract_zip;

namespace {

// Real-world archives, read in place. Contents agree with Python's zipfile
// (and Debian's unzip where it reads them) except where noted.
struct CorpusCase {
  // Path under the zip folder of the test data directory; it is also the printed name and, once
  // sanitised, the gtest instance name.
  const char* file;
  // Compared with result_text of the extraction, so it holds the exact message, including its
  // category prefix such as "File error:" or "Bad archive:".
  const char* error;  // "" for success
  // False for archives rejected before any entry is written, and for libzip/testempty.zip, whose
  // successful extraction creates nothing.
  bool destination_exists;
  // Each Node is a relative path, then a size or k_folder, then the CRC-32 of the contents;
  // folders end in "/" and carry 0. The order here is free, because the test sorts a copy.
  std::vector<Node> tree;  // what is on disk afterwards
};

// gtest calls this to print a failing parameter, so a failure names the archive path instead of
// dumping the struct's bytes.
void PrintTo(const CorpusCase& c, std::ostream* os) {
  *os << c.file;
}

// Each row pairs one archive with its exact outcome. A failing row may still list files: these are
// what earlier entries wrote before the error, as in go/dupdir.zip, where a/ and a/b are left on
// disk when the folder entry a/b/ fails. Names are listed as bytes on disk, so names stored in
// another encoding appear in the UTF-8 form the extractor writes.
const CorpusCase k_corpus[] = {
    {"cpython/zip_cp437_header.zip",
     "",
     true,
     {{"filename_with_\xc3\xa6o\xc3\xa5.txt", 5, 0xb42a0e6e},
      {"filename_without.txt", 5, 0xb42a0e6e}}},
    {"cpython/zipdir_backslash.zip",
     "",
     true,
     {{"a/", k_folder, 0},
      {"a/b/", k_folder, 0},
      {"a/b/c", 0, 0x00000000},
      {"d/", k_folder, 0},
      {"d/e/", k_folder, 0}}},
    {"generated/infozip-forced-zip64.zip", "", true, {{"hello.txt", 12, 0xed4fe3ea}}},
    {"generated/infozip-prefix-adjusted.zip", "", true, {{"hello.txt", 12, 0xed4fe3ea}}},
    {"generated/infozip-stdin-pipe-zip64.zip", "", true, {{"-", 24, 0x5b9224ae}}},
    {"generated/python-pipe-force-zip64.zip",
     "",
     true,
     {{"big/", k_folder, 0}, {"big/stream.bin", 3000, 0x87b99ce0}}},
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
     {{"a/", k_folder, 0}, {"a/b", 0, 0x00000000}}},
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
     {{"dir/", k_folder, 0},
      {"dir/bar", 6, 0x7a7e9b9e},
      {"dir/empty/", k_folder, 0},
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
     {{"dir/", k_folder, 0},
      {"dir/bar", 6, 0x7a7e9b9e},
      {"dir/empty/", k_folder, 0},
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
     {{"test", 5, 0x3bb935c6}, {"testdir/", k_folder, 0}, {"testdir/test2", 5, 0x3bb935c6}}},
    {"libzip/multidisk.zip", "", true, {{"testfile.txt", 0, 0x00000000}}},
    {"libzip/test-cp437.zip",
     "",
     true,
     {{"!\x22#$%&'()*+,-./", k_folder, 0},
      {"!\x22#$%&'()*+,-./0", 0, 0x00000000},
      {"123456789:;<=>?@", 0, 0x00000000},
      {"ABCDEFGHIJKLMNOP", 0, 0x00000000},
      {"QRSTUVWXYZ[/", k_folder, 0},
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

// Empty fixture; each instance receives one CorpusCase through GetParam.
class CorpusTest : public testing::TestWithParam<CorpusCase> {};

TEST_P(CorpusTest, ExtractsAsExpected) {
  const CorpusCase& c = GetParam();
  // A fresh temporary folder per case, so out starts absent and the existence check really shows
  // whether extraction created it.
  TempDir tmp;
  const fs::path out = tmp.path() / "out";
  // The archive is read where it lies in the test data tree, never copied into tmp, so tmp holds
  // nothing but what extraction makes.
  const auto result = extract_zip(kestrow::test::data_dir() / "zip" / c.file, out);
  EXPECT_EQ(result_text(result), c.error);
  // Checked apart from the tree because a missing folder and an empty one could give the same
  // snapshot.
  EXPECT_EQ(fs::exists(out), c.destination_exists);
  std::vector<Node> expected = c.tree;
  // Sorted with Node's ordering so the table need not follow the order in which snapshot reports
  // the tree.
  std::sort(expected.begin(), expected.end());
  // For rows whose destination was never made, the expected tree is empty, so a missing folder
  // must snapshot as no nodes.
  EXPECT_EQ(snapshot(out), expected);
  // Nothing lands beside the destination.
  std::vector<fs::path> beside;
  // Anything extraction leaves beside out, such as a temporary file or an entry that escaped the
  // destination, would show up in this listing.
  for (const auto& item : fs::directory_iterator(tmp.path())) beside.push_back(item.path());
  // At most one item, out itself; zero is allowed for rows where the destination is never created.
  EXPECT_LE(beside.size(), 1u);
}

// Instantiates ExtractsAsExpected once per row of k_corpus.
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, testing::ValuesIn(k_corpus),
                         [](const testing::TestParamInfo<CorpusCase>& info) {
                           // gtest names may only hold letters, digits and underscores, so every
                           // other byte of the path becomes '_'; for example "go/test.zip" becomes
                           // "go_test_zip".
                           std::string name = info.param.file;
                           for (char& ch : name) {
                             // The cast keeps isalnum's argument within unsigned char range, which
                             // the function requires and which a signed char byte above 0x7f would
                             // leave.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
