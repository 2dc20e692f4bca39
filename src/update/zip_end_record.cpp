// The end of central directory record (APPNOTE 4.3.16) and, where it says
// so, the zip64 locator and record (4.3.15, 4.3.14): candidates from the end
// of the file down, each checked as far as it can be before its central
// directory is read.
#include "update/zip_end_record.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "update/zip_format.hpp"

namespace kestrow::update::zip {

namespace {

// The backward search for end records over one sliding window, so that
// stepping from candidate to candidate reads each byte about once, and the
// candidate's own fixed bytes usually come from the same window.
class BackwardSearch {
 public:
  BackwardSearch(int fd, uint64_t file_size)
      : m_fd(fd), m_file_size(file_size), m_window(k_search_chunk + k_slack) {}

  // The last place below `below` where `signature` stands in the whole file.
  [[nodiscard]] std::expected<std::optional<uint64_t>, std::string> find(uint64_t below,
                                                                         uint32_t signature) {
    // A signature at p needs the bytes p..p+3 inside the file.
    uint64_t top = std::min(below, m_file_size >= 4 ? m_file_size - 3 : 0);  // exclusive
    while (top > 0) {
      if (top <= m_start || top + 3 > m_start + m_length) {
        if (!load(top)) return std::unexpected(k_io_error);
      }
      for (uint64_t p = top; p-- > m_start;) {
        if (has_signature(m_window.data() + (p - m_start), signature)) return p;
      }
      top = m_start;
    }
    return std::nullopt;
  }

  // Reads n bytes at offset, from the window when it holds them.
  [[nodiscard]] std::expected<void, std::error_code> read(uint8_t* out, size_t n, uint64_t offset) {
    if (offset >= m_start && offset + n <= m_start + m_length) {
      std::memcpy(out, m_window.data() + (offset - m_start), n);
      return {};
    }
    return read_exact(m_fd, out, n, offset);
  }

 private:
  // Room above the search for a record's fixed bytes.
  static constexpr size_t k_slack = 64;

  // A window whose searchable places end at `top`.
  bool load(uint64_t top) {
    const uint64_t end = std::min(top + k_slack, m_file_size);
    m_start = top > k_search_chunk ? top - k_search_chunk : 0;
    m_length = end - m_start;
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
  std::vector<uint8_t> chunk(k_search_chunk + 3);
  uint64_t start = from;
  while (start + 4 <= to) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(to - start, chunk.size()));
    if (!read_exact(fd, chunk.data(), n, start)) return std::unexpected(k_io_error);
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
  std::vector<uint8_t> chunk(k_search_chunk + std::max<size_t>(look, 4) - 1);
  for (uint64_t start = 0; start + 4 <= file_size; start += k_search_chunk) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(file_size - start, chunk.size()));
    if (!read_exact(fd, chunk.data(), n, start)) return std::unexpected(k_io_error);
    const size_t places = std::min(k_search_chunk, n - 3);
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
      const std::optional<uint64_t> place = found ? *found : std::nullopt;
      const uint64_t reach = place ? *place + 4 : to;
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
// Fills `dir` when the record passes; else the reason it does not.
std::expected<void, std::string> check_end64(const std::array<uint8_t, k_end64_fixed_size>& record,
                                             uint64_t pos, uint64_t locator_pos,
                                             uint32_t locator_disk, uint64_t end64_offset,
                                             Directory& dir) {
  const uint64_t size = le64(record.data() + 4);
  uint64_t record_end = 0;
  if (size < 44) return std::unexpected(invalid("Low EOCD64 record size"));
  if (add_overflows(pos + 12, size, record_end) || record_end > locator_pos) {
    return std::unexpected(invalid("EOCD64 extends beyond EOCD64 locator"));
  }
  const uint32_t cd_disk = le32(record.data() + 20);
  if (cd_disk != locator_disk)
    return std::unexpected(invalid("Invalid EOCD64: inconsistency with Locator data"));
  if (record_end != locator_pos)
    return std::unexpected(invalid("Invalid EOCD64: inconsistent length"));
  const uint64_t total = le64(record.data() + 32);
  const uint64_t cd_offset = le64(record.data() + 48);
  uint64_t span = 0;
  uint64_t limit = 0;
  if (__builtin_mul_overflow(total, uint64_t{k_central_header_size}, &span) ||
      add_overflows(span, cd_offset, limit) || limit > pos) {
    return std::unexpected(invalid("Invalid EOCD64: inconsistent number of files"));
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
  return {};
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
      auto done = scan_file(m_fd, m_file_size, k_end64_signature, 12,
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
      if (!record) return Candidate(std::unexpected(Drop{DropKind::unreadable, k_io_error}));
      if (check_end64(*record, it->second, locator_pos, locator_disk, end64_offset, dir)) {
        return Candidate(dir);
      }
    }
    auto record = read_record(*(last - 1));
    if (!record) return Candidate(std::unexpected(Drop{DropKind::unreadable, k_io_error}));
    auto checked = check_end64(*record, *(last - 1), locator_pos, locator_disk, end64_offset, dir);
    // A record that passed would have been among those ending at the locator.
    return Candidate(
        std::unexpected(Drop{DropKind::consistency, checked ? k_io_error : checked.error()}));
  }

 private:
  static Candidate no_record() {
    return Candidate(
        std::unexpected(Drop{DropKind::consistency, invalid("Could not find EOCD64")}));
  }

  std::expected<std::array<uint8_t, k_end64_fixed_size>, std::error_code> read_record(
      uint64_t pos) const {
    std::array<uint8_t, k_end64_fixed_size> record{};
    const size_t available =
        static_cast<size_t>(std::min<uint64_t>(k_end64_fixed_size, m_file_size - pos));
    if (auto read = read_exact(m_fd, record.data(), available, pos); !read) {
      return std::unexpected(read.error());
    }
    return record;
  }

  std::expected<Candidate, std::string> find_directly(uint64_t end64_offset, uint64_t locator_pos,
                                                      uint32_t locator_disk, Directory dir) {
    std::optional<std::string> last_failure;
    uint64_t from = end64_offset;
    for (;;) {
      auto found = find_forward(m_fd, from, locator_pos, k_end64_signature);
      if (!found) return std::unexpected(found.error());
      const std::optional<uint64_t> place = *found;
      const uint64_t reach = place ? *place + k_end64_fixed_size : locator_pos;
      m_budget -= std::min(m_budget, reach > from ? reach - from : 0);
      if (!place) break;
      const uint64_t pos = *place;
      from = pos + 1;
      auto record = read_record(pos);
      if (!record) return Candidate(std::unexpected(Drop{DropKind::unreadable, k_io_error}));
      auto checked = check_end64(*record, pos, locator_pos, locator_disk, end64_offset, dir);
      if (checked) return Candidate(dir);
      last_failure = std::move(checked.error());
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

}  // namespace

// The searches one opening shares across its candidates.
struct EndRecordSearches {
  EndRecordSearches(int fd, uint64_t file_size)
      : backward(fd, file_size),
        central(fd, file_size, k_central_header_signature),
        end64(fd, file_size) {}
  BackwardSearch backward;
  ForwardSearch central;
  End64Search end64;
};

namespace {

std::expected<Candidate, std::string> check_zip64(EndRecordSearches& searches, uint64_t locator_pos,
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
std::expected<Candidate, std::string> check_candidate(EndRecordSearches& searches,
                                                      uint64_t file_size, uint64_t pos) {
  // APPNOTE 4.3.16: end of central directory record.
  std::array<uint8_t, k_end_size> record{};
  if (!searches.backward.read(record.data(), k_end_size, pos)) {
    return Candidate(std::unexpected(Drop{DropKind::unreadable, k_io_error}));
  }
  const uint16_t comment_length = le16(record.data() + 20);
  if (pos + k_end_size + comment_length > file_size) {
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
    std::array<uint8_t, k_locator_size> locator{};
    if (pos >= k_locator_size &&
        searches.backward.read(locator.data(), k_locator_size, pos - k_locator_size) &&
        has_signature(locator.data(), k_end64_locator_signature)) {
      return check_zip64(searches, pos - k_locator_size, locator.data(), dir);
    }
  }
  if (dir.entries_total == 0) return Candidate(dir);
  if (dir.cd_offset >= pos) {
    return Candidate(
        std::unexpected(Drop{DropKind::consistency, invalid("Invalid CDFH offset in EOCD")}));
  }
  auto found = searches.central.find(dir.cd_offset, pos);
  if (!found) return std::unexpected(found.error());
  const std::optional<uint64_t> place = *found;
  if (!place)
    return Candidate(std::unexpected(Drop{DropKind::consistency, invalid("No CDFH found")}));
  dir.start = *place - dir.cd_offset;
  return Candidate(dir);
}

}  // namespace

EndRecordSearch::EndRecordSearch(int fd, uint64_t file_size)
    : m_searches(std::make_unique<EndRecordSearches>(fd, file_size)),
      m_file_size(file_size),
      m_below(file_size) {}
EndRecordSearch::EndRecordSearch(EndRecordSearch&&) noexcept = default;
EndRecordSearch& EndRecordSearch::operator=(EndRecordSearch&&) noexcept = default;
EndRecordSearch::~EndRecordSearch() = default;

std::expected<Directory, std::string> EndRecordSearch::next() {
  // The texts of the candidates this search drops decide its failure text.
  std::optional<std::string> last_consistency;
  std::optional<std::string> first_unreadable;
  for (;;) {
    auto found = m_searches->backward.find(m_below, k_end_signature);
    if (!found) return std::unexpected(found.error());
    const std::optional<uint64_t> place = *found;
    if (!place) {
      if (last_consistency) return std::unexpected(*last_consistency);
      if (first_unreadable) return std::unexpected(*first_unreadable);
      return std::unexpected(invalid("Could not find EOCD"));
    }
    m_below = *place;
    auto candidate = check_candidate(*m_searches, m_file_size, *place);
    if (!candidate) return std::unexpected(candidate.error());
    if (*candidate) return **candidate;
    const Drop& drop = candidate->error();
    if (drop.kind == DropKind::consistency) {
      last_consistency = drop.text;
    } else if (!first_unreadable) {
      first_unreadable = drop.text;
    }
  }
}

}  // namespace kestrow::update::zip
