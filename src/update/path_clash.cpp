#include "update/path_clash.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

#include "update/utf8.hpp"

namespace kestrow::update {

std::optional<std::string> fold_name(std::string_view name) {
  // Most names are ASCII, whose fold is its lower case.
  if (std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  if (!utf8::is_valid(name) || name.size() > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  fold->normalizeUTF8(0, icu::StringPiece(name.data(), static_cast<int32_t>(name.size())), sink,
                      nullptr, status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

size_t PathClashes::KeyHash::operator()(const Key& key) const noexcept {
  return std::hash<std::string>{}(key.name) ^ (key.parent * 0x9e3779b97f4a7c15);
}

bool PathClashes::add(std::span<const std::string_view> parts, bool folder) {
  if (parts.empty()) return folder;
  size_t at = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool file = !folder && i + 1 == parts.size();
    std::optional<std::string> folded = fold_name(parts[i]);
    if (!folded) return false;
    const auto [found, added] = m_index.try_emplace(Key{at, std::move(*folded)}, m_nodes.size());
    if (added) {
      m_nodes.push_back({parts[i], file});
    } else if (const Node& node = m_nodes[found->second];
               file || node.file || node.spelling != parts[i]) {
      return false;
    }
    at = found->second;
  }
  return true;
}

}  // namespace kestrow::update
