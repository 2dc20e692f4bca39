/*
 * Detects output paths that a case-insensitive file system could store as one entry. Names are
 * folded, ASCII by lower-casing and the rest by ICU's NFKC case fold. PathClashes keeps one node
 * per distinct path, indexed by parent node and folded-name hash, and place walks each path
 * through that index one component at a time.
 */
#include "update/path_clash.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace kestrow::update {

namespace {

// Replaces `out` with the fold of `name`; false where there is none.
bool fold_into(std::string_view name, std::string& out) {
  out.clear();
  // Most names are ASCII, whose fold is its lower case.
  if (std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (char c : name) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return true;
  }
  // ICU's StringPiece takes an int32_t length, hence the size check.
  if (!text::utf8::is_valid(name) || name.size() > std::numeric_limits<int32_t>::max())
    return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) return false;
  icu::StringByteSink<std::string> sink(&out);
  fold->normalizeUTF8(0, icu::StringPiece(name.data(), static_cast<int32_t>(name.size())), sink,
                      nullptr, status);
  return U_SUCCESS(status);
}

}  // namespace

std::optional<std::string> fold_name(std::string_view name) {
  std::string out;
  if (!fold_into(name, out)) return std::nullopt;
  return out;
}

size_t PathClashes::KeyHash::operator()(const Key& key) const noexcept {
  // Scaling the parent keeps keys such as (1,2) and (2,1) from hashing alike, as they would under
  // a plain XOR.
  return key.name ^ (key.parent * 0x9e3779b97f4a7c15);
}

std::optional<size_t> PathClashes::place(std::span<const std::string_view> parts, bool folder) {
  // An empty path is the destination itself: accepted as a folder, refused as a file.
  if (parts.empty()) return folder ? std::optional<size_t>(0) : std::nullopt;
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool file = !folder && i + 1 == parts.size();
    if (!fold_into(parts[i], m_folded)) return std::nullopt;
    const Key key{at, std::hash<std::string_view>{}(m_folded)};
    const auto [found, added] = m_index.try_emplace(key, m_nodes.size());
    if (added) {
      m_nodes.push_back({parts[i], file, at});
    } else if (const Node& node = m_nodes[found->second];
               file || node.file || node.spelling != parts[i]) {
      return std::nullopt;
    }
    at = found->second;
  }
  return at;
}

}  // namespace kestrow::update
