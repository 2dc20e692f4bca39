#include "text/json_writer.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace kestrow::text {

namespace {

// Who reads the string: a JSON reader takes the bytes as they are; a page
// script takes a string of UTF-16 units and must get back what it sent.
enum class Reader { json, page };

void append_u_escape(std::string& out, char32_t value) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(k_hex[(value >> shift) & 0xFU]);
}

void append_byte(std::string& out, unsigned char byte, Reader reader) {
  switch (byte) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    default:
      break;
  }
  if (reader == Reader::json) {
    switch (byte) {
      case 0x08:
        out += "\\b";
        return;
      case 0x09:
        out += "\\t";
        return;
      case 0x0C:
        out += "\\f";
        return;
      case 0x0D:
        out += "\\r";
        return;
      default:
        break;
    }
  }
  // The page's texts escape DEL too: every byte it reads is printable.
  if (byte < 0x20 || (reader == Reader::page && byte == 0x7F)) {
    append_u_escape(out, byte);
  } else {
    out.push_back(static_cast<char>(byte));
  }
}

void append_string(std::string& out, std::string_view text, Reader reader) {
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80 || reader == Reader::json) {
      append_byte(out, byte, reader);
      ++i;
      continue;
    }
    const utf8::Sequence sequence = utf8::sequence_length(text, i, utf8::Surrogates::allow);
    if (!sequence.well_formed) {
      // Not UTF-8: one replacement character for each maximal subpart.
      append_u_escape(out, U'\uFFFD');
      i += std::max<std::size_t>(sequence.length, 1);
      continue;
    }
    // Surrogates and the two separators JavaScript once forbade in strings
    // go as escapes.
    const char32_t c = sequence.value;
    if ((c >= 0xD800 && c <= 0xDFFF) || c == 0x2028 || c == 0x2029) {
      append_u_escape(out, c);
    } else {
      out.append(text.substr(i, sequence.length));
    }
    i += sequence.length;
  }
  out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  append_string(out, text, Reader::json);
}

std::string page_text_json(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string(out, text, Reader::page);
  return out;
}

}  // namespace kestrow::text
