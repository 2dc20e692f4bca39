#pragma once
// Writing JSON text (RFC 8259) the way every answer of the launcher does.
#include <string>
#include <string_view>

namespace kestrow::update {

// Appends `text` as a JSON string with the launcher's escaping: '"', '\\',
// \b \t \n \f \r, other bytes below 0x20 as \u00xx; every other byte as is.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kestrow::update
