/*
 * Converts between UTF-8 bytes and code points: decode checks each sequence against the
 * well-formed byte ranges and replaces ill-formed ones, append writes one code point in one to
 * four bytes, and is_valid runs decode only for its validity flag.
 */
#include "update/utf8.hpp"

#include <cstddef>

namespace kestrow::update::utf8 {

std::u32string decode(std::string_view in, bool* valid) {
  // Unicode 3.9 "maximal subpart" replacement: each ill-formed subsequence
  // becomes one U+FFFD, as the Encoding Standard's UTF-8 decoder does.
  if (valid != nullptr) *valid = true;
  std::u32string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    if (b0 < 0x80) {
      out += b0;
      ++i;
      continue;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // lo and hi bound only the second byte: E0 and F0 raise the floor against overlong forms, ED
    // lowers the ceiling against surrogates and F4 against values past U+10FFFF; later bytes take
    // 80..BF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5..FF each become one U+FFFD and consume one byte.
      if (valid != nullptr) *valid = false;
      out += U'\uFFFD';
      ++i;
      continue;
    }
    ++i;
    bool ok = true;
    for (std::size_t k = 0; k < need; ++k) {
      const auto b = i < in.size() ? static_cast<unsigned char>(in[i]) : 0;
      // A failing byte is not consumed, so it is read again as a lead byte: E2 82 41 gives U+FFFD
      // then 'A', while E2 82 AC gives U+20AC.
      if (i >= in.size() || b < lo || b > hi) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
      lo = 0x80;
      hi = 0xBF;
      ++i;
    }
    if (!ok && valid != nullptr) *valid = false;
    out += ok ? cp : U'\uFFFD';
  }
  return out;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_valid(std::string_view in) {
  bool valid = true;
  (void)decode(in, &valid);
  return valid;
}

}  // namespace kestrow::update::utf8
