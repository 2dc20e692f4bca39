#pragma once
// JSON text (RFC 8259) read token by token, for the record readers.
//
// A strict pull reader of our own: the grammar, UTF-8 validation, escapes
// and the strict end of input. It keeps one token and one bit per open
// container, so reading costs little beyond the text and what the readers
// keep; the readers map tokens to records with their own rules (duplicate
// fields, array forms, exact integer ranges). Numbers stay text, so a
// well-formed number of any size or exponent can be skipped.
//
// Its refusal texts and positions are the ones these readers have always
// given: the message, " at line L column C", where a syntax error points at
// the character the scanner stopped on.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::text::json {

struct Token {
  enum class Kind {
    null,
    boolean,
    negative,  // an integer written with a minus sign (also "-0")
    unsigned_integer,
    floating,  // a fraction, an exponent, or an integer beyond 64 bits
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

// " at line L column C" for a byte offset into `text`.
[[nodiscard]] std::string position_suffix(std::string_view text, std::size_t offset);

// How a refusal names the value it found: `string "x"`, `integer 5`, ...
[[nodiscard]] std::string describe(const Token& token);

// Reads one JSON value from `text`, a token at a time. A token returned by
// peek() or next() stays valid until the next call of either. A leading
// UTF-8 byte-order mark is refused. Never throws.
class Reader {
 public:
  // What a \u escape of a surrogate that is not half of a pair gives.
  enum class LoneSurrogates {
    refuse,
    // Its three-byte form (generalized UTF-8): script strings may hold them.
    keep,
  };
  explicit Reader(std::string_view text, LoneSurrogates lone_surrogates = LoneSurrogates::refuse);

  // Nothing once the text is refused or the value has ended (end_error()
  // then says why).
  [[nodiscard]] const Token* peek();
  const Token* next();
  // Skips one whole value; false when the text was refused inside it.
  bool skip_value();

  // After the whole value: only whitespace may follow; else the refusal.
  [[nodiscard]] std::expected<void, std::string> finish();

  // A refusal text at `token` (at the syntax error when there is none).
  [[nodiscard]] std::string error_at(const Token* token, std::string_view message) const;
  // The refusal when no token came.
  [[nodiscard]] std::string end_error() const;

 private:
  enum class Lexeme {
    uninitialized,
    literal_true,
    literal_false,
    literal_null,
    value_string,
    value_unsigned,
    value_integer,
    value_float,
    begin_array,
    begin_object,
    end_array,
    end_object,
    name_separator,
    value_separator,
    parse_error,
    end_of_input,
    literal_or_value,
  };
  enum class Step { value, object_start, first_key, key, array_start, after_value, done, failed };

  bool advance();
  bool emit(Token::Kind kind);
  bool fail(Lexeme expected, std::string_view context);

  // The scanner.
  Lexeme scan_token();
  Lexeme scan();
  Lexeme scan_literal(std::string_view literal, Lexeme type);
  Lexeme scan_string();
  Lexeme scan_number();
  Lexeme lex_error(const char* message);
  // The steps of a string; each answers its refusal or nullptr.
  void take_plain_run();
  const char* take_escape();
  const char* take_unicode_escape();
  const char* take_utf8_sequence();
  int codepoint();
  [[nodiscard]] bool low_surrogate_escape_follows() const;
  int get();
  void unget();
  [[nodiscard]] std::string last_read() const;
  [[nodiscard]] static const char* name(Lexeme lexeme);

  std::string_view m_text;
  LoneSurrogates m_lone_surrogates;
  std::size_t m_pos = 0;   // bytes taken from the text
  int m_current = -1;      // the character last read; -1 past the end
  bool m_unget = false;    // the next read gives m_current again
  std::size_t m_read = 0;  // characters read, reads past the end included
  std::size_t m_mark = 0;  // where the text that a refusal quotes begins
  const char* m_lex_error = "";
  Lexeme m_last = Lexeme::uninitialized;

  std::vector<bool> m_open;  // the open containers, innermost last; true: array
  Step m_step = Step::value;
  Token m_token;
  bool m_peeked = false;
  std::optional<std::string> m_error;
};

}  // namespace kestrow::text::json
