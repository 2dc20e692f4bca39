/*
 * Turns JSON text into a flat token vector through nlohmann's SAX parser. CountingIterator bumps a
 * counter shared with Recorder as the lexer reads each byte, and Recorder appends one Token per
 * callback, stamped with that count. On a refusal it stores the message with a line and column in
 * syntax_error and stops the parse. Cursor then walks the vector for the readers, and when the
 * tokens run out, end_error reports that stored refusal.
 */
#include "update/json_tokens.hpp"

#include <iterator>
#include <nlohmann/json.hpp>

namespace kestrow::update::json {
namespace {

// Counts the bytes the lexer has consumed, so tokens carry a position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Both ends share one counter. Only the iterator the lexer advances bumps it, and equality
  // compares positions alone.
  CountingIterator(const char* p, std::size_t* consumed) : m_p(p), m_consumed(consumed) {}
  reference operator*() const { return *m_p; }
  CountingIterator& operator++() {
    ++m_p;
    ++*m_consumed;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& other) const { return m_p == other.m_p; }

 private:
  const char* m_p;
  std::size_t* m_consumed;
};

class Recorder : public nlohmann::json_sax<nlohmann::json> {
 public:
  Recorder(std::string_view text, Tokens& out, const std::size_t& consumed)
      : m_text(text), m_out(out), m_consumed(consumed) {}

  bool null() override {
    push(Token::Kind::null);
    return true;
  }
  bool boolean(bool value) override {
    push(Token::Kind::boolean).boolean_value = value;
    return true;
  }
  bool number_integer(number_integer_t value) override {
    // The library calls number_integer for integers written with a minus sign, so this kind also
    // carries -0, with value 0.
    push(Token::Kind::negative).signed_value = value;
    return true;
  }
  bool number_unsigned(number_unsigned_t value) override {
    push(Token::Kind::unsigned_integer).unsigned_value = value;
    return true;
  }
  // The parsed double is dropped, and the text as written is kept so the token loses no digits.
  bool number_float(number_float_t, const string_t& text) override {
    push(Token::Kind::floating).text = text;
    return true;
  }
  bool string(string_t& value) override {
    push(Token::Kind::string).text = std::move(value);
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    push(Token::Kind::begin_object);
    return true;
  }
  bool key(string_t& value) override {
    push(Token::Kind::key).text = std::move(value);
    return true;
  }
  bool end_object() override {
    push(Token::Kind::end_object);
    return true;
  }
  bool start_array(std::size_t) override {
    push(Token::Kind::begin_array);
    return true;
  }
  bool end_array() override {
    push(Token::Kind::end_array);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // The library's text reads "[json.exception...] parse error at line L,
    // column C: MESSAGE"; keep MESSAGE, position it our way.
    std::string what = ex.what();
    auto colon = what.find(": ");
    std::string message = colon == std::string::npos ? what : what.substr(colon + 2);
    // Stepping back one byte turns the count of bytes read into the offset of the last byte read;
    // zero stays zero.
    std::size_t offset = position == 0 ? 0 : position - 1;
    m_out.syntax_error = message + position_suffix(m_text, offset);
    return false;
  }

 private:
  Token& push(Token::Kind kind) {
    Token& token = m_out.tokens.emplace_back();
    token.kind = kind;
    // The counter's current value stamps the token; error_at later steps back one byte from it.
    token.offset = m_consumed;
    return token;
  }

  std::string_view m_text;
  Tokens& m_out;
  const std::size_t& m_consumed;
};

}  // namespace

Tokens tokenize(std::string_view text) {
  Tokens out;
  if (text.starts_with("\xEF\xBB\xBF")) {
    out.syntax_error = "expected value" + position_suffix(text, 0);
    return out;
  }
  std::size_t consumed = 0;
  Recorder recorder(text, out, consumed);
  CountingIterator first(text.data(), &consumed);
  CountingIterator last(text.data() + text.size(), &consumed);
  const bool parsed =
      nlohmann::json::sax_parse(first, last, &recorder, nlohmann::json::input_format_t::json,
                                /*strict=*/true);
  // The library takes a zero byte for the end of input. No valid JSON text
  // holds one, so after a parse that succeeded it is trailing content.
  if (const auto zero = text.find('\0'); parsed && zero != std::string_view::npos) {
    out.syntax_error = "trailing characters" + position_suffix(text, zero);
  }
  return out;
}

std::string position_suffix(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

std::string describe(const Token& token) {
  switch (token.kind) {
    case Token::Kind::null:
      return "null";
    case Token::Kind::boolean:
      return std::string("boolean `") + (token.boolean_value ? "true" : "false") + "`";
    case Token::Kind::negative:
      // std::to_string(0) drops the sign, so a zero of this kind, written -0, is spelt back with
      // it.
      return "integer `" +
             (token.signed_value == 0 ? std::string("-0") : std::to_string(token.signed_value)) +
             "`";
    case Token::Kind::unsigned_integer:
      return "integer `" + std::to_string(token.unsigned_value) + "`";
    case Token::Kind::floating:
      return "number `" + token.text + "`";
    case Token::Kind::string:
    case Token::Kind::key:
      return "string \"" + token.text + "\"";
    case Token::Kind::begin_object:
      return "map";
    case Token::Kind::begin_array:
      return "sequence";
    case Token::Kind::end_object:
    case Token::Kind::end_array:
      return "end of container";
  }
  // Reached only if kind holds a value outside the enumerators.
  return "value";
}

const Token* Cursor::peek() const {
  return m_index < m_tokens.tokens.size() ? &m_tokens.tokens[m_index] : nullptr;
}

const Token* Cursor::next() {
  const Token* token = peek();
  if (token != nullptr) ++m_index;
  return token;
}

// A scalar ends the loop after one token at depth 0. For [1,[2]] the depth goes 1, 2, 1, 0, and
// the loop stops at the final bracket.
bool Cursor::skip_value() {
  std::size_t depth = 0;
  do {
    const Token* token = next();
    if (token == nullptr) return false;
    switch (token->kind) {
      case Token::Kind::begin_object:
      case Token::Kind::begin_array:
        ++depth;
        break;
      case Token::Kind::end_object:
      case Token::Kind::end_array:
        --depth;
        break;
      case Token::Kind::key:
        // A key is followed by its value inside the same container.
        break;
      default:
        break;
    }
  } while (depth > 0);
  return true;
}

std::string Cursor::error_at(const Token* token, std::string_view message) const {
  if (token == nullptr) return end_error();
  // The offset counts bytes read when the token was pushed, so one less points at its last byte
  // read.
  return std::string(message) + position_suffix(m_text, token->offset == 0 ? 0 : token->offset - 1);
}

std::string Cursor::end_error() const {
  // If the tokenizer stopped on a refusal, running out of tokens is that refusal. Otherwise the
  // text ended mid-value, reported just past its last byte.
  if (m_tokens.syntax_error) return *m_tokens.syntax_error;
  return "EOF while parsing a value" + position_suffix(m_text, m_text.size());
}

}  // namespace kestrow::update::json
