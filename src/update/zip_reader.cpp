#include "update/zip_reader.hpp"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "platform/os_error.hpp"
#include "update/utf8.hpp"

namespace kestrow::update {

namespace {

// APPNOTE 4.3.7, 4.3.12, 4.3.14, 4.3.15, 4.3.16: record signatures.
constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kEnd64Signature = 0x06064b50;
constexpr uint32_t kEnd64LocatorSignature = 0x07064b50;

constexpr size_t kEndSize = 22;
constexpr size_t kLocatorSize = 20;
constexpr size_t kEnd64FixedSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;

// APPNOTE 4.5.2 and the Info-ZIP / WinZip extensions it lists.
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr uint16_t kNtfsExtraId = 0x000a;
constexpr uint16_t kTimestampExtraId = 0x5455;
constexpr uint16_t kUnicodeCommentExtraId = 0x6375;
constexpr uint16_t kUnicodePathExtraId = 0x7075;
constexpr uint16_t kAesExtraId = 0x9901;
constexpr uint16_t kAesMethod = 99;

constexpr size_t kSearchChunk = size_t{64} * 1024;
constexpr size_t kInflateInput = size_t{256} * 1024;

const std::string kIoError = "i/o error";

std::string invalid(std::string_view detail) {
  return "invalid Zip archive: " + std::string(detail);
}
std::string unsupported(std::string_view detail) {
  return "unsupported Zip archive: " + std::string(detail);
}

uint16_t le16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t le64(const uint8_t* p) {
  return static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
}

// Positioned read that repeats interrupted and short reads. Returns the count
// read (less than n only at the end of the file) or -1 with errno set.
ssize_t pread_full(int fd, void* buffer, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    if (offset + done > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) break;
    ssize_t r = ::pread(fd, static_cast<uint8_t*>(buffer) + done, n - done,
                        static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

bool read_exact(int fd, void* buffer, size_t n, uint64_t offset) {
  return pread_full(fd, buffer, n, offset) == static_cast<ssize_t>(n);
}

bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) {
  return __builtin_add_overflow(a, b, &out);
}

bool has_signature(const uint8_t* p, uint32_t signature) {
  return le32(p) == signature;
}

// The backward search for end records over one sliding window, so that
// stepping from candidate to candidate reads each byte about once, and the
// candidate's own fixed bytes usually come from the same window.
class BackwardSearch {
 public:
  BackwardSearch(int fd, uint64_t file_size)
      : m_fd(fd), m_file_size(file_size), m_window(kSearchChunk + kSlack) {}

  // The last place below `below` where `signature` stands in the whole file.
  [[nodiscard]] std::expected<std::optional<uint64_t>, std::string> find(uint64_t below,
                                                                         uint32_t signature) {
    // A signature at p needs the bytes p..p+3 inside the file.
    uint64_t top = std::min(below, m_file_size >= 4 ? m_file_size - 3 : 0);  // exclusive
    while (top > 0) {
      if (top <= m_start || top + 3 > m_start + m_length) {
        if (!load(top)) return std::unexpected(kIoError);
      }
      for (uint64_t p = top; p-- > m_start;) {
        if (has_signature(m_window.data() + (p - m_start), signature)) return p;
      }
      top = m_start;
    }
    return std::nullopt;
  }

  // Reads n bytes at offset, from the window when it holds them.
  [[nodiscard]] bool read(uint8_t* out, size_t n, uint64_t offset) {
    if (offset >= m_start && offset + n <= m_start + m_length) {
      std::memcpy(out, m_window.data() + (offset - m_start), n);
      return true;
    }
    return read_exact(m_fd, out, n, offset);
  }

 private:
  // Room above the search for a record's fixed bytes.
  static constexpr size_t kSlack = 64;

  // A window whose searchable places end at `top`.
  bool load(uint64_t top) {
    const uint64_t end = std::min(top + kSlack, m_file_size);
    m_start = top > kSearchChunk ? top - kSearchChunk : 0;
    m_length = static_cast<size_t>(end - m_start);
    if (!read_exact(m_fd, m_window.data(), m_length, m_start)) {
      m_length = 0;
      return false;
    }
    return true;
  }

  int m_fd;
  uint64_t m_file_size;
  uint64_t m_start = 0;
  size_t m_length = 0;
  std::vector<uint8_t> m_window;
};

// The first place in [from, to) where `signature` stands wholly before `to`.
std::expected<std::optional<uint64_t>, std::string> find_forward(int fd, uint64_t from, uint64_t to,
                                                                 uint32_t signature) {
  std::vector<uint8_t> chunk(kSearchChunk + 3);
  uint64_t start = from;
  while (start + 4 <= to) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(to - start, chunk.size()));
    if (!read_exact(fd, chunk.data(), n, start)) return std::unexpected(kIoError);
    for (size_t i = 0; i + 4 <= n; ++i) {
      if (has_signature(chunk.data() + i, signature)) return start + i;
    }
    start += n - 3;
  }
  return std::nullopt;
}

// One pass over the whole file: calls found(place, bytes, available) for
// every place where `signature` stands, in order, with `look` bytes from
// there (fewer only where the file ends first).
template <typename Found>
std::expected<void, std::string> scan_file(int fd, uint64_t file_size, uint32_t signature,
                                           size_t look, Found&& found) {
  std::vector<uint8_t> chunk(kSearchChunk + std::max<size_t>(look, 4) - 1);
  for (uint64_t start = 0; start + 4 <= file_size; start += kSearchChunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(file_size - start, chunk.size()));
    if (!read_exact(fd, chunk.data(), n, start)) return std::unexpected(kIoError);
    const size_t places = std::min(kSearchChunk, n - 3);
    for (size_t i = 0; i < places; ++i) {
      if (has_signature(chunk.data() + i, signature)) {
        found(start + i, chunk.data() + i, std::min(look, n - i));
      }
    }
  }
  return {};
}

// Forward searches for one signature from many candidates. The first ones
// scan the file directly; once they have scanned as many bytes as the file
// holds, one pass records every place the signature stands and the rest are
// binary searches, so a file stuffed with candidates costs linear time.
class ForwardSearch {
 public:
  ForwardSearch(int fd, uint64_t file_size, uint32_t signature)
      : m_fd(fd), m_file_size(file_size), m_signature(signature), m_budget(file_size) {}

  // The first place in [from, to) where the signature stands wholly before `to`.
  [[nodiscard]] std::expected<std::optional<uint64_t>, std::string> find(uint64_t from,
                                                                         uint64_t to) {
    if (!m_indexed && m_budget > 0) {
      auto found = find_forward(m_fd, from, to, m_signature);
      const uint64_t reach = found && *found ? **found + 4 : to;
      m_budget -= std::min(m_budget, reach > from ? reach - from : 0);
      return found;
    }
    if (!m_indexed) {
      auto done = scan_file(m_fd, m_file_size, m_signature, 4,
                            [&](uint64_t at, const uint8_t*, size_t) { m_places.push_back(at); });
      if (!done) return std::unexpected(done.error());
      m_indexed = true;
    }
    auto it = std::ranges::lower_bound(m_places, from);
    if (it != m_places.end() && to >= 4 && *it <= to - 4) return *it;
    return std::nullopt;
  }

 private:
  int m_fd;
  uint64_t m_file_size;
  uint32_t m_signature;
  uint64_t m_budget;
  bool m_indexed = false;
  std::vector<uint64_t> m_places;
};

// What the directory reading takes from an accepted end record.
struct Directory {
  bool zip64 = false;
  uint32_t disk = 0;
  uint32_t cd_disk = 0;
  uint64_t entries_on_disk = 0;
  uint64_t entries_total = 0;
  uint64_t cd_offset = 0;  // as recorded
  uint64_t start = 0;      // the archive's start within the file
  uint16_t version_made_by = 0;
  uint16_t version_needed = 0;
};

enum class DropKind { consistency, unreadable };
struct Drop {
  DropKind kind;
  std::string text;
};

// Hard failures (a failed signature search) end the reading; a Drop moves
// the search to the next candidate.
using Candidate = std::expected<Directory, Drop>;

// APPNOTE 4.3.14: one zip64 end of central directory record at `pos`, read
// as far as the file holds it, checked against the locator at `locator_pos`.
// Fills `dir` and returns nothing when the record passes.
std::optional<std::string> check_end64(const std::array<uint8_t, kEnd64FixedSize>& record,
                                       uint64_t pos, uint64_t locator_pos, uint32_t locator_disk,
                                       uint64_t end64_offset, Directory& dir) {
  const uint64_t size = le64(record.data() + 4);
  uint64_t record_end = 0;
  if (size < 44) return invalid("Low EOCD64 record size");
  if (add_overflows(pos + 12, size, record_end) || record_end > locator_pos) {
    return invalid("EOCD64 extends beyond EOCD64 locator");
  }
  const uint32_t cd_disk = le32(record.data() + 20);
  if (cd_disk != locator_disk) return invalid("Invalid EOCD64: inconsistency with Locator data");
  if (record_end != locator_pos) return invalid("Invalid EOCD64: inconsistent length");
  const uint64_t total = le64(record.data() + 32);
  const uint64_t cd_offset = le64(record.data() + 48);
  uint64_t span = 0;
  uint64_t limit = 0;
  if (__builtin_mul_overflow(total, uint64_t{kCentralHeaderSize}, &span) ||
      add_overflows(span, cd_offset, limit) || limit > pos) {
    return invalid("Invalid EOCD64: inconsistent number of files");
  }
  dir.zip64 = true;
  dir.version_made_by = le16(record.data() + 12);
  dir.version_needed = le16(record.data() + 14);
  dir.disk = le32(record.data() + 16);
  dir.cd_disk = cd_disk;
  dir.entries_on_disk = le64(record.data() + 24);
  dir.entries_total = total;
  dir.cd_offset = cd_offset;
  dir.start = pos - end64_offset;
  return std::nullopt;
}

// The zip64 end records between a locator's recorded offset and the locator,
// tried in order: the first that passes is used, else the last one's text.
// Direct scans first, as in ForwardSearch; past the budget, one pass records
// every record's place and where its size says it ends, so each locator only
// looks at the records that end exactly at it (the only ones that can pass)
// and at the last one before it.
class End64Search {
 public:
  End64Search(int fd, uint64_t file_size) : m_fd(fd), m_file_size(file_size), m_budget(file_size) {}

  [[nodiscard]] std::expected<Candidate, std::string> find(uint64_t end64_offset,
                                                           uint64_t locator_pos,
                                                           uint32_t locator_disk, Directory dir) {
    if (!m_indexed && m_budget > 0)
      return find_directly(end64_offset, locator_pos, locator_disk, dir);
    if (!m_indexed) {
      auto done = scan_file(m_fd, m_file_size, kEnd64Signature, 12,
                            [&](uint64_t at, const uint8_t* bytes, size_t available) {
                              m_places.push_back(at);
                              std::array<uint8_t, 12> head{};
                              std::memcpy(head.data(), bytes, available);
                              uint64_t end = 0;
                              const uint64_t size = le64(head.data() + 4);
                              if (size >= 44 && !add_overflows(at + 12, size, end)) {
                                m_ends.emplace_back(end, at);
                              }
                            });
      if (!done) return std::unexpected(done.error());
      std::ranges::sort(m_ends);
      m_indexed = true;
    }
    const auto first = std::ranges::lower_bound(m_places, end64_offset);
    const auto last =
        locator_pos >= 4 ? std::ranges::upper_bound(m_places, locator_pos - 4) : first;
    if (first >= last) return no_record();
    for (auto it = std::ranges::lower_bound(m_ends, std::pair{locator_pos, end64_offset});
         it != m_ends.end() && it->first == locator_pos; ++it) {
      auto record = read_record(it->second);
      if (!record) return Candidate(std::unexpected(Drop{DropKind::unreadable, kIoError}));
      if (!check_end64(*record, it->second, locator_pos, locator_disk, end64_offset, dir)) {
        return Candidate(dir);
      }
    }
    auto record = read_record(*(last - 1));
    if (!record) return Candidate(std::unexpected(Drop{DropKind::unreadable, kIoError}));
    auto failure = check_end64(*record, *(last - 1), locator_pos, locator_disk, end64_offset, dir);
    // A record that passed would have been among those ending at the locator.
    return Candidate(std::unexpected(Drop{DropKind::consistency, failure.value_or(kIoError)}));
  }

 private:
  static Candidate no_record() {
    return Candidate(
        std::unexpected(Drop{DropKind::consistency, invalid("Could not find EOCD64")}));
  }

  std::optional<std::array<uint8_t, kEnd64FixedSize>> read_record(uint64_t pos) const {
    std::array<uint8_t, kEnd64FixedSize> record{};
    const size_t available =
        static_cast<size_t>(std::min<uint64_t>(kEnd64FixedSize, m_file_size - pos));
    if (!read_exact(m_fd, record.data(), available, pos)) return std::nullopt;
    return record;
  }

  std::expected<Candidate, std::string> find_directly(uint64_t end64_offset, uint64_t locator_pos,
                                                      uint32_t locator_disk, Directory dir) {
    std::optional<std::string> last_failure;
    uint64_t from = end64_offset;
    for (;;) {
      auto found = find_forward(m_fd, from, locator_pos, kEnd64Signature);
      if (!found) return std::unexpected(found.error());
      const uint64_t reach = *found ? **found + kEnd64FixedSize : locator_pos;
      m_budget -= std::min(m_budget, reach > from ? reach - from : 0);
      if (!*found) break;
      const uint64_t pos = **found;
      from = pos + 1;
      auto record = read_record(pos);
      if (!record) return Candidate(std::unexpected(Drop{DropKind::unreadable, kIoError}));
      last_failure = check_end64(*record, pos, locator_pos, locator_disk, end64_offset, dir);
      if (!last_failure) return Candidate(dir);
    }
    if (!last_failure) return no_record();
    return Candidate(std::unexpected(Drop{DropKind::consistency, *last_failure}));
  }

  int m_fd;
  uint64_t m_file_size;
  uint64_t m_budget;
  bool m_indexed = false;
  std::vector<uint64_t> m_places;
  std::vector<std::pair<uint64_t, uint64_t>> m_ends;  // (where it ends, where it stands)
};

// The searches one opening shares across its candidates.
struct Searches {
  Searches(int fd, uint64_t file_size)
      : backward(fd, file_size),
        central(fd, file_size, kCentralHeaderSignature),
        end64(fd, file_size) {}
  BackwardSearch backward;
  ForwardSearch central;
  End64Search end64;
};

std::expected<Candidate, std::string> check_zip64(Searches& searches, uint64_t locator_pos,
                                                  const uint8_t* locator, Directory dir) {
  // APPNOTE 4.3.15: zip64 end of central directory locator.
  const uint32_t locator_disk = le32(locator + 4);
  const uint64_t end64_offset = le64(locator + 8);
  const uint32_t disks = le32(locator + 16);
  if (end64_offset >= locator_pos) {
    return Candidate(
        std::unexpected(Drop{DropKind::consistency, invalid("Invalid EOCD64 Locator CD offset")}));
  }
  if (disks > 1) {
    return Candidate(std::unexpected(
        Drop{DropKind::consistency, invalid("Multi-disk ZIP files are not supported")}));
  }
  return searches.end64.find(end64_offset, locator_pos, locator_disk, dir);
}

// Steps through one end-record candidate up to the point where its central
// directory can be read.
std::expected<Candidate, std::string> check_candidate(Searches& searches, uint64_t file_size,
                                                      uint64_t pos) {
  // APPNOTE 4.3.16: end of central directory record.
  std::array<uint8_t, kEndSize> record{};
  if (!searches.backward.read(record.data(), kEndSize, pos)) {
    return Candidate(std::unexpected(Drop{DropKind::unreadable, kIoError}));
  }
  const uint16_t comment_length = le16(record.data() + 20);
  if (pos + kEndSize + comment_length > file_size) {
    return Candidate(
        std::unexpected(Drop{DropKind::unreadable, invalid("EOCD comment exceeds file boundary")}));
  }
  Directory dir;
  dir.disk = le16(record.data() + 4);
  dir.cd_disk = le16(record.data() + 6);
  dir.entries_on_disk = le16(record.data() + 8);
  dir.entries_total = le16(record.data() + 10);
  dir.cd_offset = le32(record.data() + 16);

  if (dir.entries_total == 0xFFFF || dir.cd_offset == 0xFFFFFFFF) {
    std::array<uint8_t, kLocatorSize> locator{};
    if (pos >= kLocatorSize &&
        searches.backward.read(locator.data(), kLocatorSize, pos - kLocatorSize) &&
        has_signature(locator.data(), kEnd64LocatorSignature)) {
      return check_zip64(searches, pos - kLocatorSize, locator.data(), dir);
    }
  }
  if (dir.entries_total == 0) return Candidate(dir);
  if (dir.cd_offset >= pos) {
    return Candidate(
        std::unexpected(Drop{DropKind::consistency, invalid("Invalid CDFH offset in EOCD")}));
  }
  auto found = searches.central.find(dir.cd_offset, pos);
  if (!found) return std::unexpected(found.error());
  if (!*found)
    return Candidate(std::unexpected(Drop{DropKind::consistency, invalid("No CDFH found")}));
  dir.start = **found - dir.cd_offset;
  return Candidate(dir);
}

// Reads through the central directory with one window. Reading on where the
// window ends fills it whole; a jump elsewhere (HeaderChains) fills only a
// little, growing again while reads go on in order, so scattered places cost
// about what they read.
class DirectoryCursor {
 public:
  static constexpr size_t kJumpFill = 512;

  DirectoryCursor(int fd, uint64_t pos, size_t first_fill = kSearchChunk)
      : m_fd(fd), m_pos(pos), m_fill(first_fill), m_window(kSearchChunk) {}

  [[nodiscard]] uint64_t pos() const { return m_pos; }
  void seek(uint64_t pos) { m_pos = pos; }

  [[nodiscard]] bool read(uint8_t* out, size_t n) {
    while (n > 0) {
      if (m_pos < m_window_start || m_pos >= m_window_start + m_window_length) {
        if (m_window_length > 0) {
          const bool in_order = m_pos == m_window_start + m_window_length;
          m_fill = in_order ? std::min(m_fill * 2, m_window.size()) : kJumpFill;
        }
        ssize_t r = pread_full(m_fd, m_window.data(), m_fill, m_pos);
        if (r <= 0) return false;
        m_window_start = m_pos;
        m_window_length = static_cast<size_t>(r);
      }
      const size_t offset = static_cast<size_t>(m_pos - m_window_start);
      const size_t take = std::min(n, m_window_length - offset);
      std::memcpy(out, m_window.data() + offset, take);
      out += take;
      n -= take;
      m_pos += take;
    }
    return true;
  }

 private:
  int m_fd;
  uint64_t m_pos;
  size_t m_fill;
  uint64_t m_window_start = 0;
  size_t m_window_length = 0;
  std::vector<uint8_t> m_window;
};

constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::string decode_cp437(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (unsigned char b : raw) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      utf8::append(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

// Bit 11 names: UTF-8, each ill-formed subsequence as one U+FFFD.
std::string decode_utf8(std::string_view raw, bool& valid) {
  std::string out;
  out.reserve(raw.size());
  for (const char32_t c : utf8::decode(raw, &valid)) utf8::append(out, c);
  return out;
}

struct ParsedHeader {
  ZipEntry entry;
  uint64_t recorded_offset = 0;
};

// APPNOTE 4.4 central directory file header, with the extra fields of 4.5.
// Returns nothing when the header is unusable (the candidate is abandoned).
std::optional<ParsedHeader> read_central_header(DirectoryCursor& cursor) {
  std::array<uint8_t, kCentralHeaderSize> h{};
  if (!cursor.read(h.data(), h.size())) return std::nullopt;
  if (!has_signature(h.data(), kCentralHeaderSignature)) return std::nullopt;
  ParsedHeader out;
  ZipEntry& e = out.entry;
  e.version_made_by = le16(h.data() + 4);
  e.flags = le16(h.data() + 8);
  e.method = le16(h.data() + 10);
  e.crc32 = le32(h.data() + 16);
  e.compressed_size = le32(h.data() + 20);
  e.uncompressed_size = le32(h.data() + 24);
  const uint16_t name_length = le16(h.data() + 28);
  const uint16_t extra_length = le16(h.data() + 30);
  const uint16_t comment_length = le16(h.data() + 32);
  const uint16_t disk_start = le16(h.data() + 34);
  e.external_attributes = le32(h.data() + 38);
  out.recorded_offset = le32(h.data() + 42);

  std::string raw_name(name_length, '\0');
  std::vector<uint8_t> extra(extra_length);
  std::string comment(comment_length, '\0');
  if (!cursor.read(reinterpret_cast<uint8_t*>(raw_name.data()), name_length) ||
      !cursor.read(extra.data(), extra_length) ||
      !cursor.read(reinterpret_cast<uint8_t*>(comment.data()), comment_length)) {
    return std::nullopt;
  }

  if ((e.flags & 0x0800) != 0) {
    bool valid = true;
    e.name = decode_utf8(raw_name, valid);
  } else {
    e.name = decode_cp437(raw_name);
  }

  bool has_aes_field = false;
  size_t i = 0;
  while (i + 4 <= extra.size()) {
    const uint16_t id = le16(extra.data() + i);
    const uint16_t size = le16(extra.data() + i + 2);
    i += 4;
    if (size > extra.size() - i) return std::nullopt;
    const uint8_t* field = extra.data() + i;
    i += size;
    switch (id) {
      case kZip64ExtraId: {
        // APPNOTE 4.5.3: only the fields whose header value is saturated are
        // present, in this order.
        size_t at = 0;
        auto take64 = [&](uint64_t& value) {
          if (at + 8 > size) return false;
          value = le64(field + at);
          at += 8;
          return true;
        };
        if (e.uncompressed_size == 0xFFFFFFFF && !take64(e.uncompressed_size)) return std::nullopt;
        if (e.compressed_size == 0xFFFFFFFF && !take64(e.compressed_size)) return std::nullopt;
        if (out.recorded_offset == 0xFFFFFFFF && !take64(out.recorded_offset)) return std::nullopt;
        if (disk_start == 0xFFFF && at + 4 > size) return std::nullopt;
        break;
      }
      case kNtfsExtraId: {
        // APPNOTE 4.5.5: 4 reserved bytes, then tagged attributes.
        if (size < 4) return std::nullopt;
        size_t at = 4;
        while (at < size) {
          if (size - at < 4) return std::nullopt;
          const uint16_t tag = le16(field + at);
          const uint16_t tag_size = le16(field + at + 2);
          at += 4;
          if (tag_size > size - at) return std::nullopt;
          if (tag == 0x0001 && tag_size != 24) return std::nullopt;
          at += tag_size;
        }
        break;
      }
      case kTimestampExtraId: {
        // Info-ZIP extended timestamp: a flags byte; the central copy holds
        // the modification time at most.
        if (size < 1) return std::nullopt;
        if ((field[0] & 0x01) != 0 && size < 5) return std::nullopt;
        break;
      }
      case kUnicodeCommentExtraId:
        if (size < 5) return std::nullopt;
        break;
      case kUnicodePathExtraId: {
        // Info-ZIP Unicode Path: version, CRC-32 of the header's name, UTF-8 name.
        if (size < 5) return std::nullopt;
        const uint32_t name_crc = le32(field + 1);
        if (crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(raw_name.data()),
                            raw_name.size()) != name_crc) {
          return std::nullopt;
        }
        bool valid = true;
        std::string name = decode_utf8(
            std::string_view(reinterpret_cast<const char*>(field + 5), size - 5), valid);
        if (!valid) return std::nullopt;
        e.name = std::move(name);
        break;
      }
      case kAesExtraId: {
        // WinZip AE-x: version, vendor "AE", strength, the real method.
        if (size < 7) return std::nullopt;
        has_aes_field = true;
        e.aes = true;
        e.method = le16(field + 5);
        break;
      }
      default:
        break;
    }
  }
  if (!has_aes_field && e.method == kAesMethod) return std::nullopt;
  return out;
}

// The checks on the end record that come before any central header is read.
// Gives the number of headers to read and where they start, or nothing.
struct DirectorySpan {
  uint64_t start = 0;
  uint64_t count = 0;
};
std::optional<DirectorySpan> directory_span(const Directory& dir) {
  if (dir.disk != dir.cd_disk) return std::nullopt;
  if (dir.zip64 &&
      (dir.entries_on_disk > dir.entries_total || dir.version_needed > dir.version_made_by)) {
    return std::nullopt;
  }
  DirectorySpan span;
  span.count = dir.zip64 ? dir.entries_total : dir.entries_on_disk;
  if (add_overflows(dir.cd_offset, dir.start, span.start)) return std::nullopt;
  return span;
}

std::optional<std::vector<ZipEntry>> read_entries(int fd, const Directory& dir) {
  const auto span = directory_span(dir);
  if (!span) return std::nullopt;
  DirectoryCursor cursor(fd, span->start);
  std::vector<ZipEntry> entries;
  std::unordered_map<std::string, size_t> by_name;
  for (uint64_t k = 0; k < span->count; ++k) {
    auto header = read_central_header(cursor);
    if (!header) return std::nullopt;
    if (header->recorded_offset >= dir.cd_offset) return std::nullopt;
    if (add_overflows(header->recorded_offset, dir.start, header->entry.header_offset)) {
      return std::nullopt;
    }
    // The same name twice: one entry, in the first one's place, with the last
    // one's fields.
    auto [it, inserted] = by_name.try_emplace(header->entry.name, entries.size());
    if (inserted) {
      entries.push_back(std::move(header->entry));
    } else {
      entries[it->second] = std::move(header->entry);
    }
  }
  return entries;
}

// Tells whether a candidate's central directory would read completely,
// without reading it again for every candidate: each place where a header
// was parsed is remembered once, linked to the header that follows it, so
// headers form chains. Skip links after E. W. Myers' skew-binary scheme
// ("An applicative random-access stack", 1983) carry the largest local
// header offset over the headers they skip, so "do the next k headers parse
// and record offsets below the directory" takes O(log k).
class HeaderChains {
 public:
  explicit HeaderChains(int fd) : m_cursor(fd, 0, DirectoryCursor::kJumpFill) {}

  [[nodiscard]] bool reads(const Directory& dir) {
    const auto span = directory_span(dir);
    if (!span) return false;
    if (span->count == 0) return true;
    size_t at = node_at(span->start);
    if (at == kBroken || m_nodes[at].depth + 1 < span->count) return false;
    // Every header's recorded offset must stand before the directory; then
    // adding the start cannot overflow, since the directory's own start did not.
    uint64_t remaining = span->count;
    while (remaining > 0) {
      const Node& node = m_nodes[at];
      const uint64_t skipped = node.depth - m_nodes[node.skip].depth;
      if (node.skip != at && skipped <= remaining) {
        if (node.skip_max >= dir.cd_offset) return false;
        remaining -= skipped;
        at = node.skip;
      } else {
        if (node.recorded >= dir.cd_offset) return false;
        remaining -= 1;
        at = node.parent;
      }
    }
    return true;
  }

 private:
  static constexpr size_t kBroken = std::numeric_limits<size_t>::max();

  struct Node {
    uint64_t recorded = 0;  // the header's local header offset, as recorded
    uint64_t skip_max = 0;  // the largest `recorded` from here up to `skip`, not including it
    uint64_t depth = 0;     // the number of good headers after this one
    size_t parent = 0;      // the next header; itself at a chain's last good header
    size_t skip = 0;
  };

  // The node for the header at `pos`, parsing it and the headers after it
  // that have not been parsed yet; kBroken when it does not parse.
  size_t node_at(uint64_t pos) {
    std::vector<std::pair<uint64_t, uint64_t>> fresh;  // (place, recorded offset)
    size_t known = kBroken;
    for (;;) {
      if (auto it = m_at.find(pos); it != m_at.end()) {
        known = it->second;
        break;
      }
      m_cursor.seek(pos);
      auto header = read_central_header(m_cursor);
      if (!header) {
        m_at.emplace(pos, kBroken);
        break;
      }
      fresh.emplace_back(pos, header->recorded_offset);
      pos = m_cursor.pos();
    }
    // Link from the end of the chain back, each header onto the next.
    for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
      const size_t index = m_nodes.size();
      Node node;
      node.recorded = it->second;
      if (known == kBroken) {
        node.parent = node.skip = index;
        node.skip_max = 0;
      } else {
        const Node& parent = m_nodes[known];
        const Node& up = m_nodes[parent.skip];
        node.depth = parent.depth + 1;
        node.parent = known;
        if (parent.depth - up.depth == up.depth - m_nodes[up.skip].depth) {
          node.skip = up.skip;
          node.skip_max = std::max({node.recorded, parent.skip_max, up.skip_max});
        } else {
          node.skip = known;
          node.skip_max = node.recorded;
        }
      }
      m_nodes.push_back(node);
      m_at.emplace(it->first, index);
      known = index;
    }
    return known;
  }

  DirectoryCursor m_cursor;
  std::unordered_map<uint64_t, size_t> m_at;  // place of a header: its node, or kBroken
  std::vector<Node> m_nodes;
};

}  // namespace

std::expected<ZipReader, std::string> ZipReader::open(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::unexpected(kIoError);
  const uint64_t file_size = static_cast<uint64_t>(st.st_size);

  Searches searches(fd, file_size);
  // The first directory is read directly; after it, only a directory the
  // chains say reads completely is read, so hostile candidates cost no more
  // than one pass over their headers in all.
  std::optional<HeaderChains> chains;
  uint64_t below = file_size;
  for (;;) {
    // One search: the texts of its dropped candidates decide its failure text.
    std::optional<std::string> last_consistency;
    std::optional<std::string> first_unreadable;
    bool abandoned = false;
    while (!abandoned) {
      auto found = searches.backward.find(below, kEndSignature);
      if (!found) return std::unexpected(found.error());
      if (!*found) {
        if (last_consistency) return std::unexpected(*last_consistency);
        if (first_unreadable) return std::unexpected(*first_unreadable);
        return std::unexpected(invalid("Could not find EOCD"));
      }
      const uint64_t pos = **found;
      below = pos;
      auto candidate = check_candidate(searches, file_size, pos);
      if (!candidate) return std::unexpected(candidate.error());
      if (!*candidate) {
        const Drop& drop = candidate->error();
        if (drop.kind == DropKind::consistency) {
          last_consistency = drop.text;
        } else if (!first_unreadable) {
          first_unreadable = drop.text;
        }
        continue;
      }
      if (!chains) {
        chains.emplace(fd);
      } else if (!chains->reads(**candidate)) {
        abandoned = true;
        continue;
      }
      auto entries = read_entries(fd, **candidate);
      if (entries) return ZipReader(fd, std::move(*entries));
      // Abandoned without a message: search afresh below it.
      abandoned = true;
    }
  }
}

std::expected<ZipEntryStream, std::string> ZipReader::open_entry(size_t index) const {
  auto data_offset = locate_entry(index);
  if (!data_offset) return std::unexpected(std::move(data_offset.error()));
  return ZipEntryStream(m_fd, *data_offset, m_entries[index], nullptr);
}

ZipEntryStream ZipReader::stream_entry(size_t index, uint64_t data_offset,
                                       ZipDecodeBuffers& buffers) const {
  return ZipEntryStream(m_fd, data_offset, m_entries[index], &buffers);
}

std::expected<uint64_t, std::string> ZipReader::locate_entry(size_t index) const {
  const ZipEntry& e = m_entries[index];
  if (e.encrypted()) return std::unexpected(unsupported("Password required to decrypt file"));
  // APPNOTE 4.3.7: local file header; only its signature and lengths count.
  std::array<uint8_t, kLocalHeaderSize> local{};
  if (!read_exact(m_fd, local.data(), local.size(), e.header_offset)) {
    return std::unexpected(kIoError);
  }
  if (!has_signature(local.data(), kLocalHeaderSignature)) {
    return std::unexpected(invalid("Invalid local file header"));
  }
  uint64_t data_offset = 0;
  if (add_overflows(e.header_offset,
                    kLocalHeaderSize + uint64_t{le16(local.data() + 26)} + le16(local.data() + 28),
                    data_offset) ||
      data_offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return std::unexpected(kIoError);
  }
  if (e.method != 0 && e.method != 8) {
    return std::unexpected(unsupported("Compression method not supported"));
  }
  if (e.aes) return std::unexpected(std::string("provided password is incorrect"));
  return data_offset;
}

// About 87 KB of state: never on the stack.
ZipDecodeBuffers::ZipDecodeBuffers()
    : m_inflate(std::make_unique<inflate_state>()),
      m_input(std::make_unique_for_overwrite<uint8_t[]>(kInflateInput)) {}
ZipDecodeBuffers::~ZipDecodeBuffers() = default;

ZipEntryStream::ZipEntryStream(int fd, uint64_t data_offset, const ZipEntry& entry,
                               ZipDecodeBuffers* buffers)
    : m_fd(fd),
      m_offset(data_offset),
      m_remaining(entry.compressed_size),
      m_method(entry.method),
      m_expected_crc(entry.crc32) {
  if (m_method == 8) {
    if (buffers == nullptr) {
      m_own = std::make_unique<ZipDecodeBuffers>();
      buffers = m_own.get();
    }
    m_inflate = buffers->m_inflate.get();
    m_input = buffers->m_input.get();
    // Resets every field a stream depends on, so a state serves entry after entry.
    isal_inflate_init(m_inflate);
    m_inflate->crc_flag = ISAL_GZIP_NO_HDR;
  }
}

ZipEntryStream::ZipEntryStream(ZipEntryStream&&) noexcept = default;
ZipEntryStream& ZipEntryStream::operator=(ZipEntryStream&&) noexcept = default;
ZipEntryStream::~ZipEntryStream() = default;

std::expected<size_t, std::string> ZipEntryStream::read(std::span<uint8_t> out) {
  if (m_done || out.empty()) return 0;
  return m_method == 8 ? read_deflate(out) : read_stored(out);
}

std::expected<size_t, std::string> ZipEntryStream::finish() {
  m_done = true;
  const uint32_t crc = m_method == 8 ? m_inflate->crc : m_crc;
  if (crc != m_expected_crc) return std::unexpected(std::string("Invalid checksum"));
  return 0;
}

std::expected<size_t, std::string> ZipEntryStream::read_stored(std::span<uint8_t> out) {
  if (m_remaining == 0 || m_input_ended) return finish();
  const size_t want = static_cast<size_t>(std::min<uint64_t>(out.size(), m_remaining));
  for (;;) {
    ssize_t r = ::pread(m_fd, out.data(), want, static_cast<off_t>(m_offset));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::os_error_text(errno));
    }
    if (r == 0) {
      // The file ends before the entry's recorded size.
      m_input_ended = true;
      return finish();
    }
    m_offset += static_cast<uint64_t>(r);
    m_remaining -= static_cast<uint64_t>(r);
    m_crc = crc32_gzip_refl(m_crc, out.data(), static_cast<uint64_t>(r));
    return static_cast<size_t>(r);
  }
}

std::expected<size_t, std::string> ZipEntryStream::read_deflate(std::span<uint8_t> out) {
  inflate_state& s = *m_inflate;
  for (;;) {
    if (s.block_state == ISAL_BLOCK_FINISH) return finish();
    if (s.avail_in == 0 && m_remaining > 0 && !m_input_ended) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kInflateInput, m_remaining));
      ssize_t r = ::pread(m_fd, m_input, want, static_cast<off_t>(m_offset));
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(platform::os_error_text(errno));
      }
      if (r == 0) {
        m_input_ended = true;
      } else {
        m_offset += static_cast<uint64_t>(r);
        m_remaining -= static_cast<uint64_t>(r);
        s.next_in = m_input;
        s.avail_in = static_cast<uint32_t>(r);
      }
    }
    const bool input_exhausted = s.avail_in == 0 && (m_remaining == 0 || m_input_ended);
    // avail_out is 32-bit.
    const size_t room = std::min<size_t>(out.size(), std::numeric_limits<uint32_t>::max());
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(room);
    const int status = isal_inflate(&s);
    if (status != ISAL_DECOMP_OK && status != ISAL_END_INPUT && status != ISAL_OUT_OVERFLOW) {
      m_done = true;
      return std::unexpected(std::string("corrupt deflate stream"));
    }
    const size_t produced = room - s.avail_out;
    if (produced > 0) return produced;
    if (s.block_state == ISAL_BLOCK_FINISH) return finish();
    if (input_exhausted && s.avail_in == 0) {
      m_done = true;
      return std::unexpected(std::string("incomplete deflate stream"));
    }
  }
}

}  // namespace kestrow::update
