#pragma once
// JSON text (RFC 8259) as a flat list of tokens, for the record readers.
//
// The grammar, UTF-8 validation, escapes and the strict end of input come
// from nlohmann-json's SAX parser; the readers map tokens to records with
// their own rules (duplicate fields, array forms, exact integer ranges),
// which the library's DOM would hide.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::update::json {

struct Token {
  enum class Kind {
    null,
    boolean,
    negative,  // an integer written with a minus sign (also "-0")
    unsigned_integer,
    floating,  // a fraction, an exponent, or an integer too large for 64 bits
    string,
    key,
    begin_object,
    end_object,
    begin_array,
    end_array,
  };
  Kind kind = Kind::null;
  std::string text;  // string and key content; the number as written for floating
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  bool boolean_value = false;
  std::size_t offset = 0;  // bytes consumed when the token was complete
};

struct Tokens {
  std::vector<Token> tokens;
  // The reader's own refusal met after the last token, if any: its message
  // (with position) applies once a reader runs past the tokens.
  std::optional<std::string> syntax_error;
};

// Tokenises `text`. A leading UTF-8 byte-order mark is refused (the library
// would skip it). Never throws.
[[nodiscard]] Tokens tokenize(std::string_view text);

// " at line L column C" for a byte offset into `text`.
[[nodiscard]] std::string position_suffix(std::string_view text, std::size_t offset);

// How a refusal names the value it found: `string "x"`, `integer 5`, ...
[[nodiscard]] std::string describe(const Token& token);

// A cursor over tokens for recursive-descent readers.
class Cursor {
 public:
  Cursor(std::string_view text, const Tokens& tokens) : m_text(text), m_tokens(tokens) {}

  // Nothing when the tokens ran out (the reader then reports syntax_error).
  [[nodiscard]] const Token* peek() const;
  const Token* next();
  // Skips one whole value; false when the tokens ran out.
  bool skip_value();

  // A refusal text at the current token (or at the syntax error).
  [[nodiscard]] std::string error_at(const Token* token, std::string_view message) const;
  // The refusal when the tokens ran out.
  [[nodiscard]] std::string end_error() const;

 private:
  std::string_view m_text;
  const Tokens& m_tokens;
  std::size_t m_index = 0;
};

}  // namespace kestrow::update::json
