// The central directory (APPNOTE 4.3.12) that an end record names: its file
// headers (4.4) with the extra fields of 4.5 they carry, and the chains that
// tell, without reading it again, whether a candidate's directory reads whole.
#include "update/zip_central_header.hpp"

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "text/utf8.hpp"
#include "update/zip_end_record.hpp"
#include "update/zip_format.hpp"
#include "update/zip_reader.hpp"

namespace kestrow::update::zip {

namespace {

// APPNOTE 4.5.2 and the Info-ZIP / WinZip extensions it lists.
constexpr uint16_t k_zip64_extra_id = 0x0001;
constexpr uint16_t k_ntfs_extra_id = 0x000a;
constexpr uint16_t k_timestamp_extra_id = 0x5455;
constexpr uint16_t k_unicode_comment_extra_id = 0x6375;
constexpr uint16_t k_unicode_path_extra_id = 0x7075;
constexpr uint16_t k_aes_extra_id = 0x9901;
constexpr uint16_t k_aes_method = 99;

// Reads through the central directory with one window. Reading on where the
// window ends fills it whole; a jump elsewhere (HeaderChains) fills only a
// little, growing again while reads go on in order, so scattered places cost
// about what they read.
class DirectoryCursor {
 public:
  static constexpr size_t k_jump_fill = 512;

  DirectoryCursor(int fd, uint64_t pos, size_t first_fill = k_search_chunk)
      : m_fd(fd), m_pos(pos), m_fill(first_fill), m_window(k_search_chunk) {}

  [[nodiscard]] uint64_t pos() const { return m_pos; }
  void seek(uint64_t pos) { m_pos = pos; }

  [[nodiscard]] bool read(uint8_t* out, size_t n) {
    while (n > 0) {
      if (m_pos < m_window_start || m_pos >= m_window_start + m_window_length) {
        if (m_window_length > 0) {
          const bool in_order = m_pos == m_window_start + m_window_length;
          m_fill = in_order ? std::min(m_fill * 2, m_window.size()) : k_jump_fill;
        }
        const auto got = platform::read_at(m_fd, std::span(m_window.data(), m_fill), m_pos);
        if (!got || *got == 0) return false;
        m_window_start = m_pos;
        m_window_length = *got;
      }
      const size_t offset = m_pos - m_window_start;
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

constexpr std::array<char16_t, 128> k_cp437_high = {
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
  for (const char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      text::utf8::append(out, k_cp437_high[b - 0x80]);
    }
  }
  return out;
}

// Bit 11 names: UTF-8, each ill-formed subsequence as one U+FFFD.
std::string decode_utf8(std::string_view raw, bool& valid) {
  std::string out;
  out.reserve(raw.size());
  for (const char32_t c : text::utf8::decode(raw, &valid)) text::utf8::append(out, c);
  return out;
}

struct ParsedHeader {
  ZipEntry entry;
  uint64_t recorded_offset = 0;
};

// What an extra field's parser reads beside its own bytes.
struct HeaderFields {
  std::string_view raw_name;  // as the header stores it
  uint16_t disk_start = 0;
};

using FieldBytes = std::span<const uint8_t>;

// Each parser of an extra field returns false when the field makes the
// header unusable.

// APPNOTE 4.5.3: Zip64 extended information. Only the fields whose header
// value is saturated are present, in this order.
bool read_zip64_field(FieldBytes field, const HeaderFields& fields, ParsedHeader& out) {
  size_t at = 0;
  auto take64 = [&](uint64_t& value) {
    if (at + 8 > field.size()) return false;
    value = le64(field.data() + at);
    at += 8;
    return true;
  };
  ZipEntry& e = out.entry;
  if (e.uncompressed_size == 0xFFFFFFFF && !take64(e.uncompressed_size)) return false;
  if (e.compressed_size == 0xFFFFFFFF && !take64(e.compressed_size)) return false;
  if (out.recorded_offset == 0xFFFFFFFF && !take64(out.recorded_offset)) return false;
  return fields.disk_start != 0xFFFF || at + 4 <= field.size();
}

// APPNOTE 4.5.5: NTFS, 4 reserved bytes, then tagged attributes.
bool check_ntfs_field(FieldBytes field) {
  const size_t size = field.size();
  if (size < 4) return false;
  size_t at = 4;
  while (at < size) {
    if (size - at < 4) return false;
    const uint16_t tag = le16(field.data() + at);
    const uint16_t tag_size = le16(field.data() + at + 2);
    at += 4;
    if (tag_size > size - at) return false;
    if (tag == 0x0001 && tag_size != 24) return false;
    at += tag_size;
  }
  return true;
}

// Info-ZIP extended timestamp: a flags byte; the central copy holds the
// modification time at most.
bool check_timestamp_field(FieldBytes field) {
  if (field.empty()) return false;
  return (field[0] & 0x01) == 0 || field.size() >= 5;
}

// Info-ZIP Unicode Comment: version, CRC-32 of the header's comment, UTF-8 comment.
bool check_unicode_comment_field(FieldBytes field) {
  return field.size() >= 5;
}

// Info-ZIP Unicode Path: version, CRC-32 of the header's name, UTF-8 name.
bool read_unicode_path_field(FieldBytes field, const HeaderFields& fields, ZipEntry& e) {
  if (field.size() < 5) return false;
  const uint32_t name_crc = le32(field.data() + 1);
  if (crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(fields.raw_name.data()),
                      fields.raw_name.size()) != name_crc) {
    return false;
  }
  bool valid = true;
  std::string name = decode_utf8(
      std::string_view(reinterpret_cast<const char*>(field.data() + 5), field.size() - 5), valid);
  if (!valid) return false;
  e.name = std::move(name);
  return true;
}

// WinZip AE-x: version, vendor "AE", strength, the real method.
bool read_aes_field(FieldBytes field, ZipEntry& e) {
  if (field.size() < 7) return false;
  e.aes = true;
  e.method = le16(field.data() + 5);
  return true;
}

// Fields of other kinds are skipped.
bool read_extra_field(uint16_t id, FieldBytes field, const HeaderFields& fields,
                      ParsedHeader& out) {
  switch (id) {
    case k_zip64_extra_id:
      return read_zip64_field(field, fields, out);
    case k_ntfs_extra_id:
      return check_ntfs_field(field);
    case k_timestamp_extra_id:
      return check_timestamp_field(field);
    case k_unicode_comment_extra_id:
      return check_unicode_comment_field(field);
    case k_unicode_path_extra_id:
      return read_unicode_path_field(field, fields, out.entry);
    case k_aes_extra_id:
      return read_aes_field(field, out.entry);
    default:
      return true;
  }
}

// APPNOTE 4.4 central directory file header, with the extra fields of 4.5.
// Returns nothing when the header is unusable (the candidate is abandoned).
std::optional<ParsedHeader> read_central_header(DirectoryCursor& cursor) {
  std::array<uint8_t, k_central_header_size> h{};
  if (!cursor.read(h.data(), h.size())) return std::nullopt;
  if (!has_signature(h.data(), k_central_header_signature)) return std::nullopt;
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

  const HeaderFields fields{raw_name, disk_start};
  size_t i = 0;
  while (i + 4 <= extra.size()) {
    const uint16_t id = le16(extra.data() + i);
    const uint16_t size = le16(extra.data() + i + 2);
    i += 4;
    if (size > extra.size() - i) return std::nullopt;
    const FieldBytes field(extra.data() + i, size);
    i += size;
    if (!read_extra_field(id, field, fields, out)) return std::nullopt;
  }
  // Method 99 says the data is AES-encrypted; only the AE-x field names the real method.
  if (!e.aes && e.method == k_aes_method) return std::nullopt;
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

}  // namespace

// Tells whether a candidate's central directory would read completely,
// without reading it again for every candidate: each place where a header
// was parsed is remembered once, linked to the header that follows it, so
// headers form chains. Skip links after E. W. Myers' skew-binary scheme
// ("An applicative random-access stack", 1983) carry the largest local
// header offset over the headers they skip, so "do the next k headers parse
// and record offsets below the directory" takes O(log k).
class HeaderChains {
 public:
  explicit HeaderChains(int fd) : m_cursor(fd, 0, DirectoryCursor::k_jump_fill) {}

  [[nodiscard]] bool reads(const Directory& dir) {
    const auto span = directory_span(dir);
    if (!span) return false;
    if (span->count == 0) return true;
    size_t at = node_at(span->start);
    if (at == k_broken || m_nodes[at].depth + 1 < span->count) return false;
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
  static constexpr size_t k_broken = std::numeric_limits<size_t>::max();

  struct Node {
    uint64_t recorded = 0;  // the header's local header offset, as recorded
    uint64_t skip_max = 0;  // the largest `recorded` from here up to `skip`, not including it
    uint64_t depth = 0;     // the number of good headers after this one
    size_t parent = 0;      // the next header; itself at a chain's last good header
    size_t skip = 0;
  };

  // The node for the header at `pos`, parsing it and the headers after it
  // that have not been parsed yet; k_broken when it does not parse.
  size_t node_at(uint64_t pos) {
    std::vector<std::pair<uint64_t, uint64_t>> fresh;  // (place, recorded offset)
    size_t known = k_broken;
    for (;;) {
      if (auto it = m_at.find(pos); it != m_at.end()) {
        known = it->second;
        break;
      }
      m_cursor.seek(pos);
      auto header = read_central_header(m_cursor);
      if (!header) {
        m_at.emplace(pos, k_broken);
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
      if (known == k_broken) {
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
  std::unordered_map<uint64_t, size_t> m_at;  // place of a header: its node, or k_broken
  std::vector<Node> m_nodes;
};

CentralDirectory::CentralDirectory(int fd) : m_fd(fd) {}
CentralDirectory::CentralDirectory(CentralDirectory&&) noexcept = default;
CentralDirectory& CentralDirectory::operator=(CentralDirectory&&) noexcept = default;
CentralDirectory::~CentralDirectory() = default;

std::optional<std::vector<ZipEntry>> CentralDirectory::read(const Directory& dir) {
  if (!m_chains) {
    m_chains = std::make_unique<HeaderChains>(m_fd);
  } else if (!m_chains->reads(dir)) {
    return std::nullopt;
  }
  return read_entries(m_fd, dir);
}

}  // namespace kestrow::update::zip
