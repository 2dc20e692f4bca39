#pragma once
// Writing JSON strings (RFC 8259 7): the one writer of the launcher's answers,
// records and lines, and of the texts the page reads back.
#include <string>
#include <string_view>

namespace kestrow::text {

// Appends `text` as a JSON string with the launcher's escaping: '"', '\\',
// \b \t \n \f \r, other bytes below 0x20 as \u00xx; every other byte as is.
void append_json_string(std::string& out, std::string_view text);

// `text` as a JSON string that the page reads back as the text it sent:
// the three-byte forms of lone surrogates become \uXXXX again, bytes that are
// no UTF-8 become U+FFFD, and no byte of the result is zero.
[[nodiscard]] std::string page_text_json(std::string_view text);

}  // namespace kestrow::text
