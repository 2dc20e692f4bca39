/*
 * Serves embedded assets by key. A lookup scans the table and decodes the matching Brotli stream
 * in full on every call. page_hashes joins the shared script hashes with any inline hashes listed
 * for one page, and content_type_for picks a type from the key's extension.
 */
#include "shell/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrow::shell {
namespace {

// Decodes one whole Brotli stream (RFC 7932); nothing when it is damaged,
// cut short or followed by stray bytes.
[[nodiscard]] std::optional<std::string> brotli_decode(std::span<const unsigned char> data) {
  // The unique_ptr destroys the decoder on every return path, and the null arguments select
  // Brotli's default allocator.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;

  std::string out;
  const uint8_t* next_in = data.data();
  // All input is handed over at once, so the decoder never waits on a later chunk.
  size_t avail_in = data.size();
  for (;;) {
    unsigned char buffer[16384];
    uint8_t* next_out = buffer;
    size_t avail_out = sizeof buffer;
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Each pass appends only the bytes written this round, which is the buffer size minus the
    // space left.
    out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - avail_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Success with input left over means stray bytes follow the stream, and that is refused.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The output buffer filled up, so the loop drains again into the same buffer.
        continue;
      // With all input already supplied, a request for more means the stream was cut short.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace

AssetTable::AssetTable(std::span<const AssetEntry> files, std::vector<HashEntry> script_hashes,
                       std::vector<std::pair<std::string, std::vector<HashEntry>>> inline_hashes)
    : m_files(files),
      m_script_hashes(std::move(script_hashes)),
      m_inline_hashes(std::move(inline_hashes)) {}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  // Linear search; if two entries share a key, the first one wins.
  const auto it = std::ranges::find(m_files, key, &AssetEntry::key);
  if (it == m_files.end()) return std::nullopt;
  // No decoded copy is kept: the page is a few kilobytes and requested rarely.
  return brotli_decode(it->data);
}

std::span<const AssetEntry> AssetTable::entries() const {
  return m_files;
}

std::vector<HashEntry> AssetTable::page_hashes(std::string_view page_key) const {
  // Starts from a copy of the shared hashes, so a page with no inline entry gets exactly these and
  // the table is never altered.
  std::vector<HashEntry> hashes = m_script_hashes;
  const auto it = std::ranges::find(
      m_inline_hashes, page_key, [](const auto& page) -> const std::string& { return page.first; });
  if (it != m_inline_hashes.end())
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  return hashes;
}

std::string_view content_type_for(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> k_types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
  };
  // The first matching suffix wins, and the match is case-sensitive, so "/A.HTML" is served as
  // application/octet-stream.
  for (const auto& [extension, type] : k_types)
    if (key.ends_with(extension)) return type;
  return "application/octet-stream";
}

}  // namespace kestrow::shell
