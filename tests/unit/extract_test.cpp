/*
 * Tests extract_zip on archives built in memory by build_zip, mostly through the ExtractTest
 * fixture's extract helper, m_archive and out(). Each test checks the exact result_text first and
 * then the tree on disk, which shows how far extraction got: an error stops the run at the failing
 * entry, and what earlier entries wrote stays. The cases cover framing bytes, unsafe and odd
 * names, Deflate faults, checksum and write failures, ZIP64 and data descriptors, Unix mode bits
 * and file descriptor leaks.
 */
#include "update/extract.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/extract_tree.hpp"
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/zip_writer.hpp"

namespace fs = std::filesystem;
using kestrow::test::build_zip;
using kestrow::test::crc32_of;
using kestrow::test::ExtractTest;
using kestrow::test::k_folder;
using kestrow::test::Node;
using kestrow::test::read_file;
using kestrow::test::result_text;
using kestrow::test::snapshot;
using kestrow::test::TempDir;
using kestrow::test::write_file;
using kestrow::test::zip_entry;
using kestrow::test::ZipTestArchive;
using kestrow::test::ZipTestEntry;
using kestrow::update::extract_zip;

namespace {

// A missing archive reports the OS error, while an empty file and 100,000 bytes of junk both fail
// the search for the end record; none of the three creates the destination.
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

// Success with no entries leaves no destination folder, so the folder is not made ahead of the
// entries.
TEST_F(ExtractTest, EmptyArchiveCreatesNothing) {
  EXPECT_TRUE(extract({}));
  EXPECT_FALSE(fs::exists(out()));
}

TEST_F(ExtractTest, BytesAroundTheArchiveAreIgnored) {
  // Once with entry offsets that ignore the 777-byte prefix and once with offsets that count it;
  // both layouts must be found, along with a comment and 70,000 trailing zero bytes after the end
  // record.
  for (bool counted : {false, true}) {
    ZipTestArchive a;
    a.entries = {zip_entry("a.txt", "alpha", 8), zip_entry("d/b.txt", "beta")};
    a.prefix = std::string(777, 'P');
    a.offsets_count_prefix = counted;
    a.comment = "a comment";
    a.trailing = std::string(70000, '\0');
    ASSERT_EQ(result_text(extract(a)), "") << counted;
    EXPECT_EQ(read_file(out() / "a.txt"), "alpha");
    EXPECT_EQ(read_file(out() / "d/b.txt"), "beta");
  }
}

// Each unsafe name is tried alone, after a harmless entry, in a fresh folder.
TEST_F(ExtractTest, UnsafeNamesStopBeforeTheEntry) {
  const std::string names[] = {"../a.txt",       "a/../../b.txt", "/a.txt",
                               "c:a.txt",        "C:/a.txt",      "\\\\server\\share\\a.txt",
                               "\\a.txt",        "..\\a.txt",     std::string("a\0b.txt", 7),
                               "a/b/../../../c/"};
  for (const std::string& name : names) {
    TempDir tmp;
    const fs::path dest = tmp.path() / "out";
    ZipTestArchive a;
    a.entries = {zip_entry("first.txt", "kept"), zip_entry(name, "evil")};
    write_file(tmp.path() / "x.zip", build_zip(a));
    EXPECT_EQ(result_text(extract_zip(tmp.path() / "x.zip", dest)),
              "Archive contains an unsafe path")
        << name;
    EXPECT_EQ(snapshot(dest), (std::vector<Node>{{"first.txt", 4, crc32_of("kept")}})) << name;
    // Exactly x.zip, out and out/first.txt: nothing was written for the bad entry, inside or
    // outside the destination.
    EXPECT_EQ(snapshot(tmp.path()).size(), 3u) << name;  // x.zip, out/, out/first.txt
  }
}

// Names that stay inside once normalised are accepted: a .. that removes a real component, .,
// doubled slashes and backslashes as separators. So "h\i\j.txt" becomes folders h and i, "k\"
// becomes folder k, and the parent folders created on the way show up in the snapshot.
TEST_F(ExtractTest, SafeNamesResolveInsideTheDestination) {
  ZipTestArchive a;
  a.entries = {zip_entry("a/../b.txt", "1"),  zip_entry("./c.txt", "2"),
               zip_entry("d//e.txt", "3"),    zip_entry("f/./g.txt", "4"),
               zip_entry("h\\i\\j.txt", "5"), zip_entry("k\\", ""),
               zip_entry("l/m/n.txt", "6")};
  ASSERT_EQ(result_text(extract(a)), "");
  EXPECT_EQ(snapshot(out()), (std::vector<Node>{{"b.txt", 1, crc32_of("1")},
                                                {"c.txt", 1, crc32_of("2")},
                                                {"d/", k_folder, 0},
                                                {"d/e.txt", 1, crc32_of("3")},
                                                {"f/", k_folder, 0},
                                                {"f/g.txt", 1, crc32_of("4")},
                                                {"h/", k_folder, 0},
                                                {"h/i/", k_folder, 0},
                                                {"h/i/j.txt", 1, crc32_of("5")},
                                                {"k/", k_folder, 0},
                                                {"l/", k_folder, 0},
                                                {"l/m/", k_folder, 0},
                                                {"l/m/n.txt", 1, crc32_of("6")}}));
}

// "./" names the destination as a folder and only creates it. "." or "a/.." as a file would have
// to turn the destination into a file, which fails with EISDIR and leaves the folder in place.
TEST_F(ExtractTest, NamesOfTheDestinationItself) {
  ZipTestArchive folder;
  folder.entries = {zip_entry("./", "")};
  ASSERT_EQ(result_text(extract(folder)), "");
  EXPECT_TRUE(fs::is_directory(out()));
  EXPECT_TRUE(fs::is_empty(out()));
  for (const char* name : {".", "a/.."}) {
    ZipTestArchive a;
    a.entries = {zip_entry(name, "data")};
    EXPECT_EQ(result_text(extract(a)), "File error: Is a directory (os error 21)") << name;
    EXPECT_TRUE(fs::is_directory(out()));
  }
}

// A name ending in "/" is a folder whatever its header says; the wrong CRC or the undecodable data
// would each fail a file, so success shows the data is never read.
TEST_F(ExtractTest, FolderEntriesIgnoreTheirData) {
  ZipTestEntry folder = zip_entry("dir/", "never read");
  folder.crc = 1;                    // a file would fail its check
  folder.raw_data = "\xff\xff\xff";  // and its Deflate data is corrupt
  folder.method = 8;
  ZipTestArchive a;
  a.entries = {folder};
  ASSERT_EQ(result_text(extract(a)), "");
  EXPECT_EQ(snapshot(out()), (std::vector<Node>{{"dir/", k_folder, 0}}));
}

// The existing 5,000-byte file is replaced in full by the 3-byte data, leaving no old bytes
// behind, and files the archive does not name stay untouched.
TEST_F(ExtractTest, ExistingFilesAreReplaced) {
  fs::create_directories(out() / "a");
  write_file(out() / "a/b.txt", std::string(5000, 'o'));
  write_file(out() / "other.txt", "untouched");
  ZipTestArchive a;
  a.entries = {zip_entry("a/b.txt", "new", 8)};
  ASSERT_EQ(result_text(extract(a)), "");
  EXPECT_EQ(read_file(out() / "a/b.txt"), "new");
  EXPECT_EQ(read_file(out() / "other.txt"), "untouched");
}

TEST_F(ExtractTest, ChecksumFailureLeavesTheWholeFile) {
  // More than one buffer, so earlier chunks are already written when the CRC mismatch shows at the
  // end. The test pins that the whole decoded file stays, for both stored (0) and Deflate (8)
  // data, and that the run stops before after.txt.
  const std::string big(300000, 'z');  // more than one copy buffer
  for (uint16_t method : {0, 8}) {
    ZipTestEntry bad = zip_entry("bad.bin", big, method);
    bad.crc = crc32_of(big) ^ 1;
    ZipTestArchive a;
    a.entries = {zip_entry("ok.txt", "fine"), bad, zip_entry("after.txt", "never")};
    EXPECT_EQ(result_text(extract(a)), "File error: Invalid checksum") << method;
    EXPECT_EQ(read_file(out() / "bad.bin"), big);
    EXPECT_FALSE(fs::exists(out() / "after.txt"));
  }
}

TEST_F(ExtractTest, DeflateStreamFaults) {
  std::string data;
  for (int i = 0; i < 200000; ++i) data += std::to_string(i * 7919 % 100003);
  const std::string compressed = kestrow::test::deflate_raw(data);

  ZipTestEntry padded = zip_entry("padded.txt", data, 8);
  // Bytes after the Deflate stream's final block are not read, so they cause no error.
  padded.raw_data = compressed + "trailing bytes after the stream";
  ZipTestArchive ok;
  ok.entries = {padded};
  ASSERT_EQ(result_text(extract(ok)), "");
  EXPECT_EQ(read_file(out() / "padded.txt"), data);

  ZipTestEntry cut = zip_entry("cut.txt", data, 8);
  // Half the stream runs out of input before the final block, which reports incomplete rather than
  // corrupt.
  cut.raw_data = compressed.substr(0, compressed.size() / 2);
  ZipTestArchive incomplete;
  incomplete.entries = {cut};
  EXPECT_EQ(result_text(extract(incomplete)), "File error: incomplete deflate stream");
  // What was decoded before the failure is on disk.
  const std::string partial = read_file(out() / "cut.txt");
  EXPECT_GT(partial.size(), 0u);
  EXPECT_EQ(partial, data.substr(0, partial.size()));

  ZipTestEntry corrupt = zip_entry("corrupt.txt", data, 8);
  corrupt.raw_data = std::string("\x07") + std::string(100, '\xff');  // reserved block type 3
  ZipTestArchive bad;
  bad.entries = {corrupt};
  EXPECT_EQ(result_text(extract(bad)), "File error: corrupt deflate stream");
  // The output file exists even though the first block header already fails and nothing was
  // decoded.
  EXPECT_TRUE(fs::exists(out() / "corrupt.txt"));
}

TEST_F(ExtractTest, EntryChecksComeBeforeTheNameCheck) {
  struct Case {
    uint16_t flags;
    uint16_t method;
    std::string extra;
    const char* error;
  };
  // Every case gives the same error with a safe and an unsafe name, so the encryption and method
  // checks run before the path check; none creates the destination. In the last four the AES extra
  // field decides the outcome even where flag bit 0 is clear.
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
      ZipTestEntry e = zip_entry(name, "data");
      e.flags = c.flags;
      e.method = c.method;
      e.central_extra = c.extra;
      ZipTestArchive a;
      a.entries = {e};
      EXPECT_EQ(result_text(extract(a)), c.error) << c.method << " " << name;
      EXPECT_FALSE(fs::exists(out()));
    }
  }
  // A bad local header only shows when its entry is reached, so the folder entry before it is
  // already on disk.
  ZipTestEntry no_local = zip_entry("a.txt", "data");
  no_local.bad_local_signature = true;
  ZipTestArchive a;
  a.entries = {zip_entry("first/", ""), no_local};
  EXPECT_EQ(result_text(extract(a)), "Bad archive: invalid Zip archive: Invalid local file header");
  EXPECT_TRUE(fs::is_directory(out() / "first"));
}

// The merged dup.txt takes the first entry's place, ahead of ../stop, but carries the data of the
// dup.txt after it.
TEST_F(ExtractTest, RepeatedNameTakesTheFirstPlaceAndTheLastData) {
  ZipTestArchive a;
  a.entries = {zip_entry("dup.txt", "first version"), zip_entry("../stop", "x"),
               zip_entry("dup.txt", "last version", 8)};
  // The merged entry is written before the unsafe one stops the run.
  EXPECT_EQ(result_text(extract(a)), "Archive contains an unsafe path");
  EXPECT_EQ(read_file(out() / "dup.txt"), "last version");
}

// Without the UTF-8 flag, the name is read as code page 437, so byte \x81 is written as a two-byte
// UTF-8 character.
TEST_F(ExtractTest, Cp437NameIsDecoded) {
  ZipTestArchive a;
  a.entries = {zip_entry("gr\x81n.txt", "x")};
  ASSERT_EQ(result_text(extract(a)), "");
  EXPECT_TRUE(fs::exists(out() / "gr\xc3\xbcn.txt"));
}

// ZIP64 extra fields on single entries, a ZIP64 end record, data descriptors after the data, and
// both on one entry, all behind a 4-byte prefix.
TEST_F(ExtractTest, Zip64RecordsAndDataDescriptors) {
  ZipTestEntry big = zip_entry("z64.bin", std::string(100000, 'q'), 8);
  big.zip64 = true;
  ZipTestEntry described = zip_entry("dd.txt", "described", 8);
  described.data_descriptor = true;
  ZipTestEntry both = zip_entry("both.txt", "both ways");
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

// File system errors come back as "File error:" with the OS text and errno: ENOTDIR for a path
// through a file, EEXIST for a folder over a file, EISDIR for a file over a folder.
TEST_F(ExtractTest, FileSystemFailures) {
  ZipTestArchive through_file;
  through_file.entries = {zip_entry("a", "plain file"), zip_entry("a/b/c.txt", "x")};
  EXPECT_EQ(result_text(extract(through_file)), "File error: Not a directory (os error 20)");

  ZipTestArchive folder_over_file;
  folder_over_file.entries = {zip_entry("a", "plain file"), zip_entry("a/", "")};
  EXPECT_EQ(result_text(extract(folder_over_file)), "File error: File exists (os error 17)");

  // Clears the earlier runs' output so that taken is the only item under out.
  fs::remove_all(out());
  fs::create_directories(out() / "taken");
  ZipTestArchive file_over_folder;
  file_over_folder.entries = {zip_entry("taken", "x")};
  EXPECT_EQ(result_text(extract(file_over_folder)), "File error: Is a directory (os error 21)");

  // An existing link in the destination is followed; /dev/full refuses the data.
  fs::create_symlink("/dev/full", out() / "full");
  ZipTestArchive full;
  full.entries = {zip_entry("full", std::string(10000, 'f'))};
  EXPECT_EQ(result_text(extract(full)), "File error: No space left on device (os error 28)");
}

// Chunks are written behind the reading. A write that fails partway through
// a large entry is the failure reported, even though the data after it is
// damaged too; the file holds what was written before it, nothing after.
TEST_F(ExtractTest, WriteFailurePartwayComesFirst) {
  // About 4,000,000 bytes, so three quarters of the stream still decodes to far more than the
  // 1,000,003-byte limit.
  std::string data;
  for (std::uint64_t i = 0; data.size() < 4'000'000; ++i)
    data += std::to_string(i * 7919 % 100003) + ' ';
  const std::string compressed = kestrow::test::deflate_raw(data);
  ZipTestEntry cut = zip_entry("big.txt", data, 8);
  cut.raw_data = compressed.substr(0, compressed.size() * 3 / 4);
  ZipTestArchive a;
  a.entries = {cut, zip_entry("after.txt", "never")};
  write_file(m_archive, build_zip(a));

  struct Case {
    rlim_t limit;
    std::string error;
  };
  // The first limit falls inside the output, so the write error wins; the second is above all the
  // output, so decoding reaches the cut and reports it.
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
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of killing the test
    // process.
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string result = result_text(extract_zip(m_archive, out()));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(result, c.error);
    const std::string written = read_file(out() / "big.txt");
    // Below the limit, the file is exactly as long as the limit: writing stopped at the first byte
    // it could not take.
    if (c.limit < data.size()) {
      EXPECT_EQ(written.size(), c.limit);
    }
    // Both cases wrote a correct prefix of more than 1,000,000 bytes before their error, and
    // nothing of the entry after it.
    EXPECT_GT(written.size(), 1'000'000u);
    EXPECT_EQ(written, data.substr(0, written.size()));
    EXPECT_FALSE(fs::exists(out() / "after.txt"));
  }
}

// The high byte of made_by names the host; with 0x03 (Unix) the mode in the external attributes
// applies, so "dos" stays non-executable despite 0755.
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
    ZipTestEntry e = zip_entry(c.name, "#!/bin/sh\n");
    e.version_made_by = c.made_by;
    // The Unix mode goes in the upper 16 bits of the external attributes.
    e.external_attributes = c.mode << 16;
    a.entries.push_back(e);
  }
  ASSERT_EQ(result_text(extract(a)), "");
  // umask can only be read by setting it, so it is set to 0 and put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const Case& c : cases) {
    struct stat st{};
    ASSERT_EQ(::stat((out() / c.name).c_str(), &st), 0);
    // Only an execute bit on a regular or untyped mode makes the file 0777, less the umask;
    // anything else gives 0666. With umask 022, "tool" and "setuid" become 0755 and "readonly" and
    // "link" become 0644, so setuid, read-only and link type bits are dropped.
    const mode_t expected = (c.executable ? 0777 : 0666) & ~mask;
    EXPECT_EQ(st.st_mode & 07777, expected) << c.name;
  }
}

// Counts /proc/self/fd entries before and after a success, a checksum error, an unsafe name, an
// unsupported method (14) and a file that is no archive; a descriptor left open on any of these
// paths raises the count.
TEST_F(ExtractTest, ClosesEveryFileOnEveryPath) {
  auto open_fds = [] {
    return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
  };
  const auto before = open_fds();
  ZipTestEntry bad = zip_entry("bad.txt", "data");
  bad.crc = 7;
  ZipTestArchive archives[4];
  archives[0].entries = {zip_entry("ok.txt", "data", 8)};
  archives[1].entries = {bad};
  archives[2].entries = {zip_entry("../x", "data")};
  archives[3].entries = {zip_entry("x", "data", 14)};
  // Results are discarded; only the descriptor count matters here.
  for (const auto& a : archives) (void)extract(a);
  write_file(m_archive, "not a zip");
  (void)extract_zip(m_archive, out());
  EXPECT_EQ(open_fds(), before);
}

}  // namespace
