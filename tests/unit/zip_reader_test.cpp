/*
 * Tests a Zip archive reader opened over a file descriptor. The tests cover how it finds the end
 * record among many candidates, plain and ZIP64, and which error text it gives when no candidate
 * leads to a readable directory. They also cover how entry names are decoded, how malformed
 * central headers are rejected, how repeated names are merged, and how entries stream with a
 * checksum checked at the end. The fixture writes each byte string to a fresh temporary file and
 * keeps its descriptor open until teardown. Small helpers patch little-endian fields of archives
 * built by the test writer, finding each record by its signature.
 */
#include "update/zip_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/zip_writer.hpp"
#include "platform/os_error.hpp"
#include "update/zip_format.hpp"

using kestrow::test::build_zip;
using kestrow::test::extra_field;
using kestrow::test::le16;
using kestrow::test::le32;
using kestrow::test::le64;
using kestrow::test::TempDir;
using kestrow::test::write_file;
using kestrow::test::ZipTestArchive;
using kestrow::test::ZipTestEntry;
using kestrow::update::ZipDecodeBuffers;
using kestrow::update::ZipReader;

namespace {

// Text given when no candidate end record leads to a directory that can be read; many cases below
// expect it after a malformed header makes the reader abandon the directory.
const std::string k_no_eocd = "invalid Zip archive: Could not find EOCD";

// Method defaults to 0 (stored); tests pass 8 for entries whose data is deflated, as APPNOTE
// numbers the methods.
ZipTestEntry file(std::string name, std::string data, uint16_t method = 0) {
  ZipTestEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = method;
  return e;
}

// Opens a reader over the bytes; the fd lives as long as the fixture.
class ZipReaderTest : public testing::Test {
 protected:
  // Closes every descriptor the tests recorded, including both pipe ends opened in
  // ReadExactKeepsTheCause.
  ~ZipReaderTest() override {
    for (int fd : m_fds) ::close(fd);
  }
  // Files are named by the number of descriptors recorded so far (a0.zip, a1.zip, ...), so an
  // earlier reader's file is never overwritten within one test.
  std::expected<ZipReader, std::string> open(const std::string& bytes) {
    const auto path = m_tmp.path() / ("a" + std::to_string(m_fds.size()) + ".zip");
    write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The descriptor is recorded before ZipReader::open runs, so it is closed at teardown even
    // when opening fails.
    m_fds.push_back(fd);
    return ZipReader::open(fd);
  }
  // Folds both outcomes into one string so a single EXPECT_EQ covers success ("(opened)") and each
  // failure text.
  std::string error_of(const std::string& bytes) {
    auto r = open(bytes);
    return r ? std::string("(opened)") : r.error();
  }
  // Reads an entry in reads of at most chunk bytes until a read returns 0. An error from
  // open_entry or from a read is stored in *error when given, and the bytes gathered before it are
  // still returned, which lets tests check data delivered before a late failure.
  static std::string read_all(const ZipReader& reader, size_t index, size_t chunk,
                              std::string* error = nullptr) {
    auto stream = reader.open_entry(index);
    if (!stream) {
      if (error) *error = stream.error();
      return {};
    }
    std::string out;
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
      auto got = stream->read(buffer);
      if (!got) {
        if (error) *error = got.error();
        return out;
      }
      if (*got == 0) return out;
      out.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
  }

  TempDir m_tmp;
  std::vector<int> m_fds;
};

// A bare end record (APPNOTE 4.3.16) with one entry recorded.
std::string end_record(uint32_t cd_offset, uint16_t comment_length = 0) {
  // Fields after the signature: disks 0 and 0, one entry on this disk and in total, a directory
  // size of 46 (one fixed central header), the directory offset, then the comment length, for 22
  // bytes in all.
  return le32(0x06054b50) + le16(0) + le16(0) + le16(1) + le16(1) + le32(46) + le32(cd_offset) +
         le16(comment_length);
}

// Searches from the end, so the record nearest the end of the file is the one patched.
size_t find_last(const std::string& bytes, uint32_t signature) {
  return bytes.rfind(le32(signature));
}

// Overwrites in place; the string's length is unchanged, so later offsets stay valid.
void put32(std::string& bytes, size_t at, uint32_t v) {
  bytes.replace(at, 4, le32(v));
}
void put64(std::string& bytes, size_t at, uint64_t v) {
  bytes.replace(at, 8, le64(v));
}

// Beneath the fixed "i/o error", a read of the directory keeps its cause:
// the system's error, or the early end of a file shorter than the read.
TEST_F(ZipReaderTest, ReadExactKeepsTheCause) {
  using kestrow::update::zip::read_exact;
  const auto path = m_tmp.path() / "four";
  write_file(path, "abcd");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  m_fds.push_back(fd);
  std::array<uint8_t, 8> out{};
  // Four bytes fit the four-byte file; asking for eight at offset 0 then runs out and reports
  // read_ended rather than a system error.
  EXPECT_TRUE(read_exact(fd, out.data(), 4, 0));
  const auto ended = read_exact(fd, out.data(), 8, 0);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), kestrow::platform::Errc::read_ended);
  std::array<int, 2> pipe_fds{};
  ASSERT_EQ(::pipe2(pipe_fds.data(), O_CLOEXEC), 0);
  m_fds.insert(m_fds.end(), pipe_fds.begin(), pipe_fds.end());
  // A pipe has no offsets, so a read at an offset fails with the system's invalid_seek.
  const auto unseekable = read_exact(pipe_fds[0], out.data(), 1, 0);
  ASSERT_FALSE(unseekable);
  EXPECT_EQ(unseekable.error(), std::errc::invalid_seek);
}

TEST_F(ZipReaderTest, EndRecordSearchTexts) {
  ZipTestArchive plain;
  plain.entries = {file("a.txt", "alpha")};
  const std::string good = build_zip(plain);

  ZipTestArchive long_comment = plain;
  // The declared comment length runs past the end of the file, which the reader reports instead of
  // a missing record.
  long_comment.comment_length = 10;
  EXPECT_EQ(error_of(build_zip(long_comment)),
            "invalid Zip archive: EOCD comment exceeds file boundary");

  // A signature too close to the end to hold a record cannot be read.
  EXPECT_EQ(error_of("junk" + le32(0x06054b50) + "xx"), "i/o error");
  // 5000 bytes with no signature at all.
  EXPECT_EQ(error_of(std::string(5000, 'x')), k_no_eocd);

  // A consistency failure outranks an unreadable candidate.
  std::string bad_offset = good;
  // Offset 16 in the end record is the directory's start offset; 0xFFFFFF00 points far beyond the
  // record.
  put32(bad_offset, find_last(bad_offset, 0x06054b50) + 16, 0xFFFFFF00);
  EXPECT_EQ(error_of(bad_offset), "invalid Zip archive: Invalid CDFH offset in EOCD");
  // The appended bare signature is a later, unreadable candidate, yet the text stays that of the
  // real record's consistency failure.
  EXPECT_EQ(error_of(bad_offset + le32(0x06054b50)),
            "invalid Zip archive: Invalid CDFH offset in EOCD");

  std::string no_header = good;
  // The central header's signature is overwritten, so nothing valid is found where the record says
  // the directory starts.
  put32(no_header, find_last(no_header, 0x02014b50), 0x12345678);
  EXPECT_EQ(error_of(no_header), "invalid Zip archive: No CDFH found");

  // Of several consistency failures, the one found last (lowest) is told.
  const std::string x = end_record(0xFFFFFF00);                // offset not before the record
  const std::string y = std::string(10, 'j') + end_record(0);  // no header before it
  EXPECT_EQ(error_of(x + y), "invalid Zip archive: Invalid CDFH offset in EOCD");
  EXPECT_EQ(error_of(y + x), "invalid Zip archive: No CDFH found");
}

TEST_F(ZipReaderTest, AbandonedDirectorySearchesAfreshBelowIt) {
  ZipTestArchive inner;
  inner.entries = {file("inner.txt", "inside")};
  ZipTestArchive outer;
  outer.entries = {file("outer.txt", "outside"), file("second.txt", "2")};
  std::string broken = build_zip(outer);
  // Claims three entries; the third header is missing.
  const size_t end = find_last(broken, 0x06054b50);
  // Offset 8 holds the two 16-bit entry counts; both become 3 while only two headers exist.
  broken.replace(end + 8, 4, le16(3) + le16(3));
  EXPECT_EQ(error_of(broken), k_no_eocd);

  // With the inner archive placed first, abandoning the outer directory lets the search reach the
  // inner end record below it.
  auto reader = open(build_zip(inner) + broken);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_EQ(reader->size(), 1u);
  EXPECT_EQ(reader->entry(0).name, "inner.txt");
  EXPECT_EQ(read_all(*reader, 0, 64), "inside");
}

TEST_F(ZipReaderTest, Zip64EndRecordChecks) {
  ZipTestArchive a;
  a.entries = {file("a.txt", "alpha"), file("b.txt", "beta", 8)};
  a.zip64_end = true;
  const std::string good = build_zip(a);
  const size_t locator = find_last(good, 0x07064b50);
  // Used below as a base for field patches: locator fields sit at +8 (record offset) and +16 (disk
  // count); record fields at +4 (size), +14 (version needed), +16 and +20 (disks), +24 and +32
  // (counts).
  const size_t record = find_last(good, 0x06064b50);
  {
    auto reader = open(good);
    ASSERT_TRUE(reader) << reader.error();
    EXPECT_EQ(reader->size(), 2u);
    EXPECT_EQ(read_all(*reader, 1, 3), "beta");
  }
  struct Case {
    const char* what;
    std::string bytes;
    std::string error;
  };
  std::vector<Case> cases;
  auto patched = [&](auto patch) {
    std::string bytes = good;
    patch(bytes);
    return bytes;
  };
  // The locator points at itself rather than at the record.
  cases.push_back({"locator offset",
                   patched([&](std::string& b) { put64(b, locator + 8, locator); }),
                   "invalid Zip archive: Invalid EOCD64 Locator CD offset"});
  cases.push_back({"disks", patched([&](std::string& b) { put32(b, locator + 16, 2); }),
                   "invalid Zip archive: Multi-disk ZIP files are not supported"});
  cases.push_back({"no record", patched([&](std::string& b) { put32(b, record, 0x06064b51); }),
                   "invalid Zip archive: Could not find EOCD64"});
  // The fixed record after its first 12 bytes is 44 bytes, so 43 is too small and 45 reaches past
  // where the locator begins.
  cases.push_back({"low size", patched([&](std::string& b) { put64(b, record + 4, 43); }),
                   "invalid Zip archive: Low EOCD64 record size"});
  cases.push_back({"past locator", patched([&](std::string& b) { put64(b, record + 4, 45); }),
                   "invalid Zip archive: EOCD64 extends beyond EOCD64 locator"});
  cases.push_back({"disk", patched([&](std::string& b) { put32(b, record + 20, 1); }),
                   "invalid Zip archive: Invalid EOCD64: inconsistency with Locator data"});
  // Eight zero bytes between record and locator make the record's size no longer end at the
  // locator.
  cases.push_back({"length", patched([&](std::string& b) { b.insert(locator, 8, '\0'); }),
                   "invalid Zip archive: Invalid EOCD64: inconsistent length"});
  cases.push_back({"count", patched([&](std::string& b) { put64(b, record + 32, 1000); }),
                   "invalid Zip archive: Invalid EOCD64: inconsistent number of files"});
  // These pass the record checks but the directory cannot be read.
  cases.push_back(
      {"on disk > total", patched([&](std::string& b) { put64(b, record + 24, 3); }), k_no_eocd});
  cases.push_back({"version", patched([&](std::string& b) { b.replace(record + 14, 2, le16(46)); }),
                   k_no_eocd});
  cases.push_back(
      {"record disk", patched([&](std::string& b) { put32(b, record + 16, 1); }), k_no_eocd});
  // Without a locator the saturated 32-bit values are used as they are.
  cases.push_back({"no locator", patched([&](std::string& b) { put32(b, locator, 0); }),
                   "invalid Zip archive: Invalid CDFH offset in EOCD"});
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes), c.error) << c.what;

  // A prefix shifts where the record is found; offsets follow it.
  ZipTestArchive prefixed = a;
  // A 1000-byte prefix moves every record; the reader must still find the first entry's data.
  prefixed.prefix = std::string(1000, 'p');
  auto reader = open(build_zip(prefixed));
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(read_all(*reader, 0, 2), "alpha");
}

TEST_F(ZipReaderTest, NamesAreDecoded) {
  ZipTestEntry utf8 = file(
      "a\xff"
      "b\xe2\x82"
      "c\xed\xa0\x80",
      "");
  utf8.flags = 0x0800;
  ZipTestEntry cp437 = file("\x81\xe1\x9b\x7f", "");
  ZipTestEntry unicode = file("plain-name", "");
  unicode.central_extra =
      kestrow::test::unicode_path_extra("plain-name", "\xe4\xb8\x96\xe7\x95\x8c.txt");
  ZipTestArchive a;
  a.entries = {utf8, cp437, unicode};
  auto reader = open(build_zip(a));
  ASSERT_TRUE(reader) << reader.error();
  // In the first name, 0xFF and the cut E2 82 each become one U+FFFD, while ED A0 80 becomes
  // three, since A0 cannot follow ED and each later byte starts no sequence.
  ASSERT_EQ(reader->size(), 3u);
  // Each maximal ill-formed subsequence is one U+FFFD.
  EXPECT_EQ(reader->entry(0).name,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(reader->entry(1).name, "\xc3\xbc\xc3\x9f\xc2\xa2\x7f");
  // The extra field's name replaces the header's name; it carries a check tied to "plain-name",
  // and a mismatching name is rejected below.
  EXPECT_EQ(reader->entry(2).name, "\xe4\xb8\x96\xe7\x95\x8c.txt");
}

TEST_F(ZipReaderTest, MalformedHeadersAbandonTheDirectory) {
  struct Case {
    const char* what;
    std::string extra;
    uint16_t method = 0;
    bool zip64 = false;
  };
  // Each malformed field is the entry's only fault, and with no other end record the outcome is
  // k_no_eocd.
  const Case cases[] = {
      {"unicode path crc", kestrow::test::unicode_path_extra("other", "x")},
      {"unicode path utf-8", kestrow::test::unicode_path_extra("a.txt", "\xc0\xaf")},
      {"unicode path short", extra_field(0x7075,
                                         "\x01"
                                         "ab")},
      {"ntfs short", extra_field(0x000a, "ab")},
      {"ntfs attribute", extra_field(0x000a, le32(0) + le16(1) + le16(8) + le64(0))},
      {"timestamp empty", extra_field(0x5455, "")},
      {"timestamp without time", extra_field(0x5455, "\x01")},
      {"unicode comment short", extra_field(0x6375, "\x01")},
      {"aes short", extra_field(0x9901, "AE")},
      {"field past the end", le16(0x4242) + le16(50) + "ab"},
      {"method 99 without aes", "", 99},
  };
  for (const Case& c : cases) {
    ZipTestEntry e = file("a.txt", "data", c.method);
    e.central_extra = c.extra;
    ZipTestArchive a;
    a.entries = {e};
    EXPECT_EQ(error_of(build_zip(a)), k_no_eocd) << c.what;
  }
  // Known fields in good form and unknown ones are accepted.
  ZipTestEntry fine = file("a.txt", "data");
  // Well-formed known fields together with an unknown ID must not make the reader abandon the
  // directory.
  fine.central_extra = extra_field(0x5455, std::string("\x03", 1) + le32(0)) +
                       extra_field(0x000a, le32(0) + le16(1) + le16(24) + std::string(24, '\0')) +
                       extra_field(0x6375, "\x01" + le32(0)) + extra_field(0xcafe, "whatever");
  ZipTestArchive ok;
  ok.entries = {fine};
  EXPECT_EQ(error_of(build_zip(ok)), "(opened)");

  // A ZIP64 field lacking the value the header saturated.
  ZipTestArchive z;
  z.entries = {file("a.txt", "data")};
  z.entries[0].zip64 = true;
  std::string bytes = build_zip(z);
  const size_t header = find_last(bytes, 0x02014b50);
  // 46 fixed bytes and the 5-byte name reach the extra field; +2 skips its ID to its size, set to
  // 16 bytes, which holds only two 8-byte values.
  bytes.replace(header + 46 + 5 + 2, 2, le16(16));  // only two of three values
  EXPECT_EQ(error_of(bytes), k_no_eocd);

  // A local header offset at or past the directory.
  ZipTestArchive off;
  off.entries = {file("a.txt", "data")};
  bytes = build_zip(off);
  // Offset 42 of a central header is the local header offset; setting it to the directory's own
  // position makes it point at the directory.
  put32(bytes, find_last(bytes, 0x02014b50) + 42,
        static_cast<uint32_t>(find_last(bytes, 0x02014b50)));
  EXPECT_EQ(error_of(bytes), k_no_eocd);
}

TEST_F(ZipReaderTest, RepeatedNamesMerge) {
  ZipTestArchive a;
  a.entries = {file("x", "one"), file("y", "two"), file("x", "three", 8)};
  auto reader = open(build_zip(a));
  ASSERT_TRUE(reader) << reader.error();
  // The later "x" replaces the earlier one at its first position, so "y" stays at index 1.
  ASSERT_EQ(reader->size(), 2u);
  EXPECT_EQ(reader->entry(0).name, "x");
  EXPECT_EQ(reader->entry(0).method, 8);
  EXPECT_EQ(read_all(*reader, 0, 100), "three");
  EXPECT_EQ(read_all(*reader, 1, 100), "two");
}

TEST_F(ZipReaderTest, StreamsInSmallReadsAndChecksAtTheEnd) {
  std::string data;
  // Builds a long text, so a deflated entry spans many reads at every chunk size.
  for (int i = 0; i < 50000; ++i) data += std::to_string(i);
  ZipTestEntry wrong = file("wrong", data, 8);
  wrong.crc = 0;
  ZipTestEntry big = file("big", data);
  // The zip64 entry's sizes must come from its extra field; the checks below see the real sizes.
  big.zip64 = true;
  ZipTestArchive a;
  a.entries = {file("deflated", data, 8), big, wrong, file("empty", "", 8), file("e0", "")};
  auto reader = open(build_zip(a));
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_EQ(reader->entry(1).uncompressed_size, data.size());
  EXPECT_EQ(reader->entry(1).compressed_size, data.size());
  for (size_t chunk : {1, 7, 8192, 1 << 20}) {
    EXPECT_EQ(read_all(*reader, 0, chunk), data) << chunk;
    EXPECT_EQ(read_all(*reader, 1, chunk), data) << chunk;
  }
  std::string error;
  // All data arrives before the checksum fails, since the checksum is only checked at the end of
  // the stream.
  EXPECT_EQ(read_all(*reader, 2, 1000, &error), data);
  EXPECT_EQ(error, "Invalid checksum");
  error.clear();
  // Empty entries, deflated or stored, read as nothing and leave the error unset.
  EXPECT_EQ(read_all(*reader, 3, 10, &error), "");
  EXPECT_EQ(read_all(*reader, 4, 10, &error), "");
  EXPECT_EQ(error, "");
}

// One set of buffers decodes entry after entry, whatever the entry before it
// left behind: an abandoned read, a corrupt or cut stream, a failed check.
TEST_F(ZipReaderTest, LentBuffersServeEntryAfterEntry) {
  std::string data;
  for (int i = 0; i < 60000; ++i) data += std::to_string(i * 31 % 977);
  const std::string compressed = kestrow::test::deflate_raw(data);
  ZipTestEntry corrupt = file("corrupt", data, 8);
  // The first 1000 bytes of a real stream, followed by 2000 bytes of 0xFF.
  corrupt.raw_data = compressed.substr(0, 1000) + std::string(2000, '\xff');
  ZipTestEntry cut = file("cut", data, 8);
  cut.raw_data = compressed.substr(0, compressed.size() / 2);
  ZipTestEntry wrong = file("wrong", data, 8);
  wrong.crc = 1;
  ZipTestArchive a;
  a.entries = {file("ok", data, 8), corrupt, cut, wrong, file("other", "a different text", 8),
               file("stored", data)};
  auto reader = open(build_zip(a));
  ASSERT_TRUE(reader) << reader.error();

  // One set of buffers is lent to every stream_entry call below.
  ZipDecodeBuffers buffers;
  std::vector<uint8_t> out(4096);
  // Locates the entry, streams it through the shared buffers until limit bytes or the end, and
  // appends "|" plus any error text, matching how the loop below formats read_all results.
  auto read_lent = [&](size_t index, size_t limit) {
    auto where = reader->locate_entry(index);
    EXPECT_TRUE(where) << index;
    auto stream = reader->stream_entry(index, *where, buffers);
    std::string text;
    while (text.size() < limit) {
      auto got = stream.read(out);
      if (!got) return text + "|" + got.error();
      if (*got == 0) return text;
      text.append(reinterpret_cast<const char*>(out.data()), *got);
    }
    return text;
  };
  (void)read_lent(0, 5000);  // abandoned partway
  for (size_t index = 0; index < a.entries.size(); ++index) {
    std::string error;
    std::string own = read_all(*reader, index, 4096, &error);
    if (!error.empty()) own += "|" + error;
    // Each entry must read the same through the lent buffers as through open_entry, including the
    // same error text.
    EXPECT_EQ(read_lent(index, SIZE_MAX), own) << index;
  }
  // After corrupt, cut and failed entries, the first entry still decodes whole.
  EXPECT_EQ(read_lent(0, SIZE_MAX), data);
}

// Files stuffed with end records, in the shapes a hostile download can take:
// the reader must pick the same candidate and tell the same text however many
// there are. The expected outcomes are what the reader has always given.
std::string end_of(uint16_t count, uint32_t cd_offset, uint16_t comment_length = 0) {
  return le32(0x06054b50) + le16(0) + le16(0) + le16(count) + le16(count) + le32(46) +
         le32(cd_offset) + le16(comment_length);
}
std::string repeat(const std::string& block, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += block;
  return out;
}
// Locator fields: signature, disk 0, the zip64 record's offset, and the total disk count.
std::string locator_at(uint64_t end64_offset, uint32_t disks = 1) {
  return le32(0x07064b50) + le32(0) + le64(end64_offset) + le32(disks);
}
// A zip64 end record (APPNOTE 4.3.14) that ends where a locator follows it.
std::string end64_record(uint32_t cd_disk, uint64_t total, uint64_t cd_offset) {
  // The size 44 makes the record end exactly where a following locator starts; the directory size
  // is 0.
  return le32(0x06064b50) + le64(44) + le16(45) + le16(45) + le32(cd_disk) + le32(cd_disk) +
         le64(total) + le64(total) + le64(0) + le64(cd_offset);
}
// Both counts and the offset are saturated, so the reader must look for ZIP64 data.
const std::string k_saturated_end = end_of(0xFFFF, 0xFFFFFFFF);
constexpr size_t k_stuffing = 300;

std::string three_files(std::string prefix = "") {
  ZipTestArchive a;
  a.entries = {file("a.txt", "alpha"), file("b.txt", "beta", 8), file("c.txt", "gamma")};
  a.prefix = std::move(prefix);
  return build_zip(a);
}
// Position of the first central header signature, taken as the directory's start.
uint32_t cd_of(const std::string& zip) {
  return static_cast<uint32_t>(zip.find(le32(0x02014b50)));
}
uint32_t third_local(const std::string& zip) {
  // Search starts at "b.txt" inside b's local header, so the next local signature found is that of
  // c.txt.
  return static_cast<uint32_t>(zip.find(le32(0x04034b50), zip.find("b.txt")));
}
std::string zip64_archive() {
  ZipTestArchive a;
  a.entries = {file("a.txt", "alpha"), file("b.txt", "beta", 8)};
  a.zip64_end = true;
  return build_zip(a);
}

struct StuffedCase {
  const char* name;
  std::string (*make)();
  const char* outcome;
};

// In a plain three-file archive a.txt's local header is 30 fixed bytes plus a 5-byte name and 5
// data bytes, so b.txt starts at 40.
const StuffedCase k_stuffed_cases[] = {
    {"OnlyEndRecords", [] { return repeat(end_of(1, 0), k_stuffing); },
     "invalid Zip archive: Invalid CDFH offset in EOCD"},
    {"EndRecordsAfterJunk", [] { return "junk" + repeat(end_of(1, 0), k_stuffing); },
     "invalid Zip archive: No CDFH found"},
    {"OffsetsPastTheEnd", [] { return repeat(end_of(1, 0xFFFFFF00), k_stuffing); },
     "invalid Zip archive: Invalid CDFH offset in EOCD"},
    {"TruncatedRecordOnTop",
     [] { return repeat(end_of(1, 0), k_stuffing) + le32(0x06054b50) + "xx"; },
     "invalid Zip archive: Invalid CDFH offset in EOCD"},
    {"CommentsPastTheEnd", [] { return "junk" + repeat(end_of(1, 0, 0xFFFF), k_stuffing); },
     "invalid Zip archive: EOCD comment exceeds file boundary"},
    {"OverAnArchive", [] { return three_files() + repeat(end_of(1, 0), k_stuffing); },
     "3 entries a.txt@0 b.txt@40 c.txt@81"},
    {"OverAPrefixedArchive",
     [] { return three_files(std::string(1000, 'p')) + repeat(end_of(1, 0), k_stuffing); },
     "3 entries a.txt@1000 b.txt@1040 c.txt@1081"},
    {"CentralSignatureInThePrefix",
     [] {
       // Prefix length 2 + 4 + 300 = 306, so each offset is the plain one plus 306, despite a
       // central signature inside the prefix.
       return three_files("ab" + le32(0x02014b50) + std::string(300, 'p')) +
              repeat(end_of(1, 0), k_stuffing);
     },
     "3 entries a.txt@306 b.txt@346 c.txt@387"},
    {"EndSignatureInTheComment",
     [] {
       std::string zip = three_files();
       // The archive's comment length becomes 22, so its comment covers exactly the next end
       // record, which itself declares a 0xFFFF comment.
       zip.replace(zip.size() - 2, 2, le16(22));
       return zip + end_of(1, 0, 0xFFFF) + repeat(end_of(1, 0), k_stuffing);
     },
     "3 entries a.txt@0 b.txt@40 c.txt@81"},
    {"CountsPastTheDirectory",
     [] {
       const std::string zip = three_files();
       // Records claiming four entries at the real directory find only three headers and are
       // abandoned for the archive's own record.
       return zip + repeat(end_of(4, cd_of(zip)), k_stuffing);
     },
     "3 entries a.txt@0 b.txt@40 c.txt@81"},
    {"CountWithinTheDirectory",
     [] {
       const std::string zip = three_files();
       // A record claiming two entries at the real directory is met before the four-count ones
       // below it and reads just the first two headers.
       return zip + end_of(2, cd_of(zip)) + repeat(end_of(4, cd_of(zip)), k_stuffing);
     },
     "2 entries a.txt@0 b.txt@40"},
    {"OffsetAboveALocalHeader",
     [] {
       const std::string zip = three_files();
       const uint32_t at = third_local(zip);
       return zip + end_of(2, at) + repeat(end_of(3, at), k_stuffing);
     },
     "2 entries a.txt@40 b.txt@80"},
    {"WholeDirectoryShifted",
     [] {
       const std::string zip = three_files();
       // The expected offsets are each 10 above the plain ones, matching the 10-byte gap between
       // the claimed and the real directory start.
       return zip + end_of(3, cd_of(zip) - 10) + repeat(end_of(4, cd_of(zip) - 10), k_stuffing);
     },
     "3 entries a.txt@10 b.txt@50 c.txt@91"},
    {"Zip64StrayRecordFirst",
     [] {
       // A stray zip64 signature with size 0 begins the file, below all the stuffed record,
       // locator and end triples.
       return le32(0x06064b50) + le64(0) +
              repeat(end64_record(1, 0, 0) + locator_at(0) + k_saturated_end, k_stuffing);
     },
     "invalid Zip archive: Invalid EOCD64: inconsistency with Locator data"},
    {"Zip64LocatorsAlone", [] { return repeat(locator_at(0) + k_saturated_end, k_stuffing); },
     "invalid Zip archive: Invalid EOCD64 Locator CD offset"},
    {"Zip64LocatorsOverAnArchive",
     [] {
       const std::string zip = zip64_archive();
       const uint64_t record = zip.rfind(le32(0x06064b50));
       // Every locator points at the archive's real zip64 record.
       return zip + repeat(locator_at(record) + k_saturated_end, k_stuffing);
     },
     "2 entries a.txt@0 b.txt@40"},
    {"Zip64RecordsOnOtherDisks",
     [] { return repeat(end64_record(1, 0, 0) + locator_at(0) + k_saturated_end, k_stuffing); },
     "invalid Zip archive: Invalid EOCD64: inconsistency with Locator data"},
    {"Zip64OneRecordFits",
     [] {
       std::string out;
       for (size_t i = 0; i < k_stuffing; ++i) {
         // Only the middle record is on disk 0, and it names an empty directory.
         out += end64_record(i == k_stuffing / 2 ? 0 : 1, 0, 0) + locator_at(0) + k_saturated_end;
       }
       return out;
     },
     "0 entries"},
    {"Zip64CountsAboveTheRecord",
     [] { return repeat(end64_record(0, 1000, 0) + locator_at(0) + k_saturated_end, k_stuffing); },
     "invalid Zip archive: Invalid EOCD64: inconsistent number of files"},
    {"Zip64OverAPlainArchive",
     [] {
       const std::string zip = three_files();
       // Fifty zip64 triples naming the real directory sit below 300 plain records claiming one
       // entry at offset 0.
       return zip + repeat(end64_record(0, 3, cd_of(zip)) + locator_at(0) + k_saturated_end, 50) +
              repeat(end_of(1, 0), k_stuffing);
     },
     "3 entries a.txt@0 b.txt@40 c.txt@81"},
};

class StuffedEndRecords : public ZipReaderTest, public testing::WithParamInterface<StuffedCase> {};

// The failure text, or each entry's name and local header offset.
TEST_P(StuffedEndRecords, SameChoiceAndText) {
  // Failure yields the error text; success yields the entry count and each name with its local
  // header offset.
  auto reader = open(GetParam().make());
  std::string outcome;
  if (!reader) {
    outcome = reader.error();
  } else {
    outcome = std::to_string(reader->size()) + " entries";
    for (size_t i = 0; i < reader->size(); ++i) {
      outcome += " " + reader->entry(i).name + "@" + std::to_string(reader->entry(i).header_offset);
    }
  }
  EXPECT_EQ(outcome, GetParam().outcome);
}

INSTANTIATE_TEST_SUITE_P(ZipReader, StuffedEndRecords, testing::ValuesIn(k_stuffed_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A whole file of end records, each claiming one entry at offset 0: read to
// its end, the lowest record's text told. (The bench times larger ones.)
TEST_F(ZipReaderTest, FileOfEndRecordsIsRead) {
  // 1 MiB divided by 22 bytes gives 47662 records, every one claiming an entry at offset 0.
  EXPECT_EQ(error_of(repeat(end_of(1, 0), (1 << 20) / 22)),
            "invalid Zip archive: Invalid CDFH offset in EOCD");
}

}  // namespace
