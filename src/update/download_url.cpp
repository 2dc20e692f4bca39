/*
 * Resolves a manifest's address in two parses: the manifest URL first, as the base, then the
 * reference against it. Each error is prefixed with the parse that failed.
 */
#include "update/download_url.hpp"

#include <expected>
#include <string>
#include <string_view>

#include "update/url.hpp"

namespace kestrow::update {

std::expected<std::string, std::string> resolve_download_url(std::string_view manifest_url,
                                                             std::string_view reference) {
  const auto base = url::parse(manifest_url);
  if (!base) return std::unexpected("Bad manifest URL: " + base.error());
  // Runs only once the base has parsed.
  const auto resolved = url::parse(reference, &*base);
  if (!resolved) return std::unexpected("Bad download URL: " + resolved.error());
  return resolved->href();
}

}  // namespace kestrow::update
