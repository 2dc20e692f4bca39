#include "update/path_clash.hpp"

#include <functional>
#include <utility>

namespace kestrow::update {

std::optional<std::string> fold_name(std::string_view name) {
  return std::string(name);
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
