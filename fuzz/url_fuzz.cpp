// Parse, serialise, parse again: the second href must equal the first
// (WHATWG URL: serialising then parsing is idempotent). Also parses the
// input against a base, and the result against itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/url.hpp"

namespace {

void check_round_trip(const kestrow::url::Url& url) {
  const auto again = kestrow::url::parse(url.href());
  if (!again || again->href() != url.href()) std::abort();
  // The components are built from the same record; they must not throw.
  (void)url.host();
  (void)url.pathname();
  (void)url.search();
  (void)url.hash();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const auto url = kestrow::url::parse(input)) {
    check_round_trip(*url);
    if (const auto self = kestrow::url::parse(input, &*url)) check_round_trip(*self);
  }
  static const auto k_base = kestrow::url::parse("https://user:pw@example.com:8443/a/b/c?q#f");
  static const auto k_file_base = kestrow::url::parse("file:///C:/games/x");
  if (const auto url = kestrow::url::parse(input, &*k_base)) check_round_trip(*url);
  if (const auto url = kestrow::url::parse(input, &*k_file_base)) check_round_trip(*url);
  return 0;
}
