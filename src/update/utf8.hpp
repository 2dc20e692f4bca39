#pragma once
// UTF-8 (RFC 3629) shared by the parsers of outside text.
#include <string>
#include <string_view>

namespace kestrow::update::utf8 {

// Decodes UTF-8 after the Unicode Standard's "maximal subpart" practice
// (3.9, as the Encoding Standard's decoder does): each ill-formed
// subsequence becomes one U+FFFD. `valid`, when given, tells whether none was.
[[nodiscard]] std::u32string decode(std::string_view in, bool* valid = nullptr);

// Appends one scalar value as UTF-8.
void append(std::string& out, char32_t c);

[[nodiscard]] bool is_valid(std::string_view in);

}  // namespace kestrow::update::utf8
