/*
 * Decodes and encodes UTF-8 for outside text. sequence_length checks the one sequence at a byte
 * offset and builds its code point. decode walks a string with it, replacing each ill-formed run
 * with one U+FFFD, and is_valid reports whether decode met any. append writes one value back as
 * one to four bytes. decode uses the default, so it refuses the three-byte surrogate forms.
 */
#include "text/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrow::text::utf8 {

// The lead byte fixes the length and the second byte's range; each later byte must be 80..BF and
// adds six bits. For E2 82 AC the value goes 0x2, then 0x82, then 0x20AC.
Sequence sequence_length(std::string_view text, std::size_t i, Surrogates surrogates) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {1, true, lead};
  std::size_t length = 0;
  char32_t value = 0;
  // RFC 3629 4: the second byte's range is what rules out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0FU;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED && surrogates == Surrogates::refuse) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07U;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // C0, C1, F5..FF and the continuation bytes 80..BF cannot lead a sequence, hence length 0.
    return {0, false};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= text.size()) return {k, false};
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (b < low || b > high) return {k, false};
    value = (value << 6) | (b & 0x3FU);
    low = 0x80;
    high = 0xBF;
  }
  return {length, true, value};
}

std::u32string decode(std::string_view in, bool* valid) {
  if (valid != nullptr) *valid = true;
  std::u32string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const Sequence sequence = sequence_length(in, i);
    if (!sequence.well_formed) {
      // The maximal subpart: the bytes that began a sequence, or the one
      // byte that cannot.
      if (valid != nullptr) *valid = false;
      out += U'\uFFFD';
      // A length of 0 still moves one byte on, so the loop always ends.
      i += std::max<std::size_t>(sequence.length, 1);
      continue;
    }
    out += sequence.value;
    i += sequence.length;
  }
  return out;
}

// The form follows from the value's size: U+00E9 gives 0xC0|3 = C3, then 0x80|0x29 = A9.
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

}  // namespace kestrow::text::utf8
