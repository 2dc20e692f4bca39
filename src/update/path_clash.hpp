#pragma once
// Output paths that one file system may store as one file or folder.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kestrow::update {

// One form for the names a case-insensitive file system may store as one:
// Unicode's NFKC_Casefold (UAX #44), which folds case fully ("ß" as "ss")
// and joins composed and decomposed letters ("é" and "e" + U+0301). It
// joins more than any such file system does, which costs a clash at most.
// Nullopt where the name is no UTF-8: it may meet any other name.
[[nodiscard]] std::optional<std::string> fold_name(std::string_view name);

// Paths under one destination, each added as its components with "." and
// ".." resolved. Tells when one may land on another: an unordered write to
// them then decides the outcome.
class PathClashes {
 public:
  // False when the path (a file, or a folder when `folder`) meets one added
  // before: a file twice, a file where a folder stands or the other way
  // round, or one folder spelt two ways. No components name the destination
  // itself, a folder. The components must outlive this object.
  [[nodiscard]] bool add(std::span<const std::string_view> parts, bool folder) {
    return place(parts, folder).has_value();
  }
  // As add(), and the path's node: 0 for the destination, and one number
  // per distinct path, given in the order the paths first come.
  [[nodiscard]] std::optional<size_t> place(std::span<const std::string_view> parts, bool folder);
  // The node of the folder that holds `node`'s path; 0 for the destination.
  [[nodiscard]] size_t parent(size_t node) const { return m_nodes[node].parent; }
  // The count of nodes so far, the destination's included.
  [[nodiscard]] size_t size() const { return m_nodes.size(); }

 private:
  // A folder's node and the hash of a folded name: two names of one hash
  // meet as a clash, a false one at worst, never a missed one.
  struct Key {
    size_t parent;
    size_t name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const noexcept;
  };
  struct Node {
    std::string_view spelling;
    bool file;
    size_t parent;
  };

  // Node 0 is the destination; one node per distinct path, so the cost is
  // the length of the names, not their depth times their length.
  std::vector<Node> m_nodes{{{}, false, 0}};
  std::unordered_map<Key, size_t, KeyHash> m_index;
  std::string m_folded;  // reused for each name
};

}  // namespace kestrow::update
