#pragma once
// Addresses from the manifest, resolved against the manifest URL by our own
// URL parser.
#include <expected>
#include <string>
#include <string_view>

namespace kestrow::update {

// An address from the manifest resolved against the manifest URL: the
// absolute URL's serialisation, or "Bad manifest URL: ..." /
// "Bad download URL: ..." with the parser's text.
[[nodiscard]] std::expected<std::string, std::string> resolve_download_url(
    std::string_view manifest_url, std::string_view reference);

}  // namespace kestrow::update
