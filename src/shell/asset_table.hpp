#pragma once
// The embedded page: each file one Brotli stream, built into the executable
// and decoded afresh on every request.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::shell {

struct HashEntry {
  enum class Kind { script, style };
  Kind kind;
  std::string source;  // a policy hash source: "'sha256-...'"
};

struct AssetEntry {
  std::string_view key;                 // "/index.html"
  std::span<const unsigned char> data;  // Brotli stream
};

class AssetTable {
 public:
  // The table generated from ui/ at build time.
  [[nodiscard]] static AssetTable embedded();

  // The decoded file for a key such as "/main.js"; nothing for other keys.
  [[nodiscard]] std::optional<std::string> lookup(std::string_view key) const;
  [[nodiscard]] std::span<const AssetEntry> entries() const;
  // The table's script hashes plus the page's own inline-script hashes.
  [[nodiscard]] std::vector<HashEntry> page_hashes(std::string_view page_key) const;

  AssetTable(std::span<const AssetEntry> files, std::vector<HashEntry> script_hashes,
             std::vector<std::pair<std::string, std::vector<HashEntry>>> inline_hashes);

 private:
  std::span<const AssetEntry> m_files;
  std::vector<HashEntry> m_script_hashes;
  std::vector<std::pair<std::string, std::vector<HashEntry>>> m_inline_hashes;
};

// The content type served for a key, from its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view key);

}  // namespace kestrow::shell
