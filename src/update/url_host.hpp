#pragma once
// Internals of the URL parser shared by its source files.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrow::url::detail {

// WHATWG URL 1.3: percent-encode sets.
enum class EncodeSet : std::uint8_t { c0_control, fragment, query, special_query, path, userinfo };

[[nodiscard]] bool in_encode_set(char32_t c, EncodeSet set);

// Appends c as UTF-8, percent-encoded when it is in `set`.
void append_encoded(std::string& out, char32_t c, EncodeSet set);

// WHATWG URL 3.5: the host parser. The result is the serialised host.
[[nodiscard]] std::expected<std::string, std::string> parse_host(std::u32string_view input,
                                                                 bool is_opaque);

}  // namespace kestrow::url::detail
