#pragma once
// UTF-8 (RFC 3629) shared by the parsers of outside text.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrow::text::utf8 {

// What the three-byte forms of surrogates (ED A0..BF ..) are.
enum class Surrogates {
  refuse,  // ill formed, as RFC 3629 says
  // Well formed (generalized UTF-8): the lone surrogates a script string
  // holds arrive in this form.
  allow,
};

// The UTF-8 sequence that begins at text[i], checked as RFC 3629 4 says:
// no overlong forms, no surrogates (unless allowed), nothing above U+10FFFF.
struct Sequence {
  // Well formed: the whole sequence. Otherwise the bytes before the first
  // one that breaks it (0 when text[i] cannot begin a sequence), so that
  // byte is text[i + length], or the end of the text.
  std::size_t length = 0;
  bool well_formed = false;
  char32_t value = 0;  // the code point, when well formed
};
[[nodiscard]] Sequence sequence_length(std::string_view text, std::size_t i,
                                       Surrogates surrogates = Surrogates::refuse);

// Decodes UTF-8 after the Unicode Standard's "maximal subpart" practice
// (3.9, as the Encoding Standard's decoder does): each ill-formed
// subsequence becomes one U+FFFD. `valid`, when given, tells whether none was.
[[nodiscard]] std::u32string decode(std::string_view in, bool* valid = nullptr);

// Appends one scalar value as UTF-8.
void append(std::string& out, char32_t c);

[[nodiscard]] bool is_valid(std::string_view in);

}  // namespace kestrow::text::utf8
