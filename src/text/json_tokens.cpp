/*
 * Turns JSON text into tokens in two layers. A byte scanner (scan() and its helpers) leaves each
 * lexeme in m_last, and the grammar loop advance() checks it and fills the single m_token it hands
 * out. peek() and next() both go through advance(), and peek() holds the token back for one call.
 * skip_value() and finish() are built on them. A refusal is stored in m_error with Step::failed,
 * after which advance() yields nothing and end_error() repeats the text. The scanner's counters
 * m_pos, m_read, m_current and m_unget are shared by every read and decide where a refusal points.
 */
#include "text/json_tokens.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "text/utf8.hpp"

namespace kestrow::text::json {
namespace {

// get() returns this once the text is used up. scan() treats it, like a zero byte, as the end of
// input.
constexpr int k_end = -1;

// The most a refusal quotes of the text it stopped in.
constexpr std::size_t k_quote_width = 32;

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// RFC 8259 7: control characters must be escaped inside strings.
constexpr std::array<const char*, 0x20> k_control_messages = {
    "invalid string: control character U+0000 (NUL) must be escaped to \\u0000",
    "invalid string: control character U+0001 (SOH) must be escaped to \\u0001",
    "invalid string: control character U+0002 (STX) must be escaped to \\u0002",
    "invalid string: control character U+0003 (ETX) must be escaped to \\u0003",
    "invalid string: control character U+0004 (EOT) must be escaped to \\u0004",
    "invalid string: control character U+0005 (ENQ) must be escaped to \\u0005",
    "invalid string: control character U+0006 (ACK) must be escaped to \\u0006",
    "invalid string: control character U+0007 (BEL) must be escaped to \\u0007",
    "invalid string: control character U+0008 (BS) must be escaped to \\u0008 "
    "or \\b",
    "invalid string: control character U+0009 (HT) must be escaped to \\u0009 "
    "or \\t",
    "invalid string: control character U+000A (LF) must be escaped to \\u000A "
    "or \\n",
    "invalid string: control character U+000B (VT) must be escaped to \\u000B",
    "invalid string: control character U+000C (FF) must be escaped to \\u000C "
    "or \\f",
    "invalid string: control character U+000D (CR) must be escaped to \\u000D "
    "or \\r",
    "invalid string: control character U+000E (SO) must be escaped to \\u000E",
    "invalid string: control character U+000F (SI) must be escaped to \\u000F",
    "invalid string: control character U+0010 (DLE) must be escaped to \\u0010",
    "invalid string: control character U+0011 (DC1) must be escaped to \\u0011",
    "invalid string: control character U+0012 (DC2) must be escaped to \\u0012",
    "invalid string: control character U+0013 (DC3) must be escaped to \\u0013",
    "invalid string: control character U+0014 (DC4) must be escaped to \\u0014",
    "invalid string: control character U+0015 (NAK) must be escaped to \\u0015",
    "invalid string: control character U+0016 (SYN) must be escaped to \\u0016",
    "invalid string: control character U+0017 (ETB) must be escaped to \\u0017",
    "invalid string: control character U+0018 (CAN) must be escaped to \\u0018",
    "invalid string: control character U+0019 (EM) must be escaped to \\u0019",
    "invalid string: control character U+001A (SUB) must be escaped to \\u001A",
    "invalid string: control character U+001B (ESC) must be escaped to \\u001B",
    "invalid string: control character U+001C (FS) must be escaped to \\u001C",
    "invalid string: control character U+001D (GS) must be escaped to \\u001D",
    "invalid string: control character U+001E (RS) must be escaped to \\u001E",
    "invalid string: control character U+001F (US) must be escaped to \\u001F",
};

}  // namespace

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
    // A negative token whose value is zero was written as -0, which from_chars reads as 0, so that
    // spelling is restored here.
    case Token::Kind::negative:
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
  // Reached only for a kind outside the enumerators above.
  return "value";
}

Reader::Reader(std::string_view text, LoneSurrogates lone_surrogates)
    : m_text(text), m_lone_surrogates(lone_surrogates) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    m_error = "expected value" + position_suffix(text, 0);
    m_step = Step::failed;
    return;
  }
  // The first lexeme is scanned now, so the first advance() finds it in m_last under Step::value.
  scan_token();
}

// The token is produced once and kept in m_token. m_peeked makes the following next() hand back
// that same token instead of advancing.
const Token* Reader::peek() {
  if (!m_peeked) {
    if (!advance()) return nullptr;
    m_peeked = true;
  }
  return &m_token;
}

const Token* Reader::next() {
  if (m_peeked) {
    m_peeked = false;
    return &m_token;
  }
  return advance() ? &m_token : nullptr;
}

// depth counts containers opened and not yet closed inside the skipped value. A scalar leaves it
// at 0 and ends the loop after one token. "[1,[2]]" goes 1, 1, 2, 2, 1, 0 and stops on the outer
// ']'.
bool Reader::skip_value() {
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
      default:
        // A key is followed by its value inside the same container.
        break;
    }
  } while (depth > 0);
  return true;
}

std::expected<void, std::string> Reader::finish() {
  // After the top-level value, no advance() has yet been asked for the token past it, so the step
  // still reads after_value. With nothing open and nothing peeked, it is moved to done here.
  if (!m_peeked && m_step == Step::after_value && m_open.empty()) m_step = Step::done;
  if (m_step != Step::done) return std::unexpected(end_error());
  if (scan_token() != Lexeme::end_of_input) {
    fail(Lexeme::end_of_input, "value");
    return std::unexpected(*m_error);
  }
  // A zero byte ends the scan like the end of the text, but no JSON text
  // holds one outside a string: it is trailing content.
  if (m_current == 0) {
    m_error = "trailing characters" + position_suffix(m_text, m_pos - 1);
    m_step = Step::failed;
    return std::unexpected(*m_error);
  }
  return {};
}

std::string Reader::error_at(const Token* token, std::string_view message) const {
  if (token == nullptr) return end_error();
  // offset - 1 is the last byte taken when the token was complete. For "\"ab\"" that is the
  // closing quote, column 4; after a number it is the byte read to end it, if any.
  return std::string(message) + position_suffix(m_text, token->offset == 0 ? 0 : token->offset - 1);
}

// With no stored refusal, the reader stopped without a syntax error: the top-level value had
// ended, or finish() came before the value was complete. The position is the text's end.
std::string Reader::end_error() const {
  if (m_error) return *m_error;
  return "EOF while parsing a value" + position_suffix(m_text, m_text.size());
}

// The grammar as a resumable loop: each call runs until the next token or
// a refusal. The explicit stack m_open replaces recursion, so depth costs a
// bit per level.
bool Reader::advance() {
  // Steps that only take a separator or an element's first lexeme continue the loop instead of
  // returning, so each call ends on one emitted token or on false.
  for (;;) {
    switch (m_step) {
      case Step::value:
        // m_last already holds the value's first lexeme, scanned by the step before or by the
        // constructor.
        switch (m_last) {
          case Lexeme::begin_object:
            m_step = Step::object_start;
            return emit(Token::Kind::begin_object);
          case Lexeme::begin_array:
            m_step = Step::array_start;
            return emit(Token::Kind::begin_array);
          case Lexeme::value_string:
            m_step = Step::after_value;
            return emit(Token::Kind::string);
          case Lexeme::value_unsigned:
            m_step = Step::after_value;
            return emit(Token::Kind::unsigned_integer);
          case Lexeme::value_integer:
            m_step = Step::after_value;
            return emit(Token::Kind::negative);
          case Lexeme::value_float:
            m_step = Step::after_value;
            return emit(Token::Kind::floating);
          case Lexeme::literal_null:
            m_step = Step::after_value;
            return emit(Token::Kind::null);
          case Lexeme::literal_true:
          case Lexeme::literal_false:
            m_token.boolean_value = m_last == Lexeme::literal_true;
            m_step = Step::after_value;
            return emit(Token::Kind::boolean);
          case Lexeme::parse_error:
            // A lexical refusal carries its own message, so uninitialized keeps fail() from adding
            // an expected lexeme.
            return fail(Lexeme::uninitialized, "value");
          default:
            // "[1,]" arrives here with ']' after the comma, so trailing commas are refused.
            return fail(Lexeme::literal_or_value, "value");
        }

      case Step::object_start:
        // An empty object closes at once and is never pushed on m_open. after_value then goes on
        // with the enclosing container.
        if (scan_token() == Lexeme::end_object) {
          m_step = Step::after_value;
          return emit(Token::Kind::end_object);
        }
        // The key token is emitted before its ':' is checked, so a missing separator is refused on
        // the call after the key.
        if (m_last != Lexeme::value_string) return fail(Lexeme::value_string, "object key");
        m_step = Step::first_key;
        return emit(Token::Kind::key);

      case Step::first_key:
      case Step::key:
        if (scan_token() != Lexeme::name_separator) {
          return fail(Lexeme::name_separator, "object separator");
        }
        // The object goes onto m_open only after its first key and ':'. first_key and key differ
        // just in this push.
        if (m_step == Step::first_key) m_open.push_back(false);
        // The value's first lexeme is scanned here so Step::value can dispatch on m_last. A string
        // value overwrites m_token.text, which is why the key token lasts only until this call.
        scan_token();
        m_step = Step::value;
        continue;

      case Step::array_start:
        if (scan_token() == Lexeme::end_array) {
          m_step = Step::after_value;
          return emit(Token::Kind::end_array);
        }
        // A non-empty array is pushed as true, and m_last, already its first element's lexeme,
        // goes to Step::value.
        m_open.push_back(true);
        m_step = Step::value;
        continue;

      case Step::after_value:
        // Nothing is open, so the top-level value is over and no token is returned; finish()
        // checks what follows.
        if (m_open.empty()) {
          m_step = Step::done;
          return false;
        }
        if (m_open.back()) {
          // In an array a ',' must lead to another value. Anything else must be the closing ']',
          // which pops the array.
          if (scan_token() == Lexeme::value_separator) {
            scan_token();
            m_step = Step::value;
            continue;
          }
          if (m_last != Lexeme::end_array) return fail(Lexeme::end_array, "array");
          m_open.pop_back();
          return emit(Token::Kind::end_array);
        }
        // In an object a ',' must be followed by a string key, whose ':' Step::key then demands.
        // Otherwise only '}' may close it.
        if (scan_token() == Lexeme::value_separator) {
          if (scan_token() != Lexeme::value_string) return fail(Lexeme::value_string, "object key");
          m_step = Step::key;
          return emit(Token::Kind::key);
        }
        if (m_last != Lexeme::end_object) return fail(Lexeme::end_object, "object");
        m_open.pop_back();
        return emit(Token::Kind::end_object);

      case Step::done:
      case Step::failed:
        return false;
    }
  }
}

bool Reader::emit(Token::Kind kind) {
  m_token.kind = kind;
  // m_pos counts the bytes taken so far, which may include a byte read ahead and given back by
  // unget().
  m_token.offset = m_pos;
  return true;
}

bool Reader::fail(Lexeme expected, std::string_view context) {
  std::string message = "syntax error while parsing ";
  message += context;
  message += " - ";
  // A lexical refusal quotes what was read. For "tx" this gives "invalid literal; last read: 'tx'"
  // at column 2.
  if (m_last == Lexeme::parse_error) {
    message += m_lex_error;
    message += "; last read: '";
    message += last_read();
    message += '\'';
  } else {
    message += "unexpected ";
    message += name(m_last);
  }
  if (expected != Lexeme::uninitialized) {
    message += "; expected ";
    message += name(expected);
  }
  m_error = message + position_suffix(m_text, m_read == 0 ? 0 : m_read - 1);
  m_step = Step::failed;
  return false;
}

const char* Reader::name(Lexeme lexeme) {
  switch (lexeme) {
    case Lexeme::uninitialized:
      return "<uninitialized>";
    case Lexeme::literal_true:
      return "true literal";
    case Lexeme::literal_false:
      return "false literal";
    case Lexeme::literal_null:
      return "null literal";
    case Lexeme::value_string:
      return "string literal";
    case Lexeme::value_unsigned:
    case Lexeme::value_integer:
    case Lexeme::value_float:
      return "number literal";
    case Lexeme::begin_array:
      return "'['";
    case Lexeme::begin_object:
      return "'{'";
    case Lexeme::end_array:
      return "']'";
    case Lexeme::end_object:
      return "'}'";
    case Lexeme::name_separator:
      return "':'";
    case Lexeme::value_separator:
      return "','";
    case Lexeme::parse_error:
      return "<parse error>";
    case Lexeme::end_of_input:
      return "end of input";
    case Lexeme::literal_or_value:
      return "'[', '{', or a literal";
  }
  return "unknown token";
}

// The scanner reads one character at a time and may give the last one back;
// m_read counts the reads that stand (a read past the end included), which
// is where a syntax error points.
int Reader::get() {
  // A read past the end returns k_end without moving m_pos, so further reads there keep returning
  // k_end.
  ++m_read;
  if (m_unget) {
    m_unget = false;
  } else {
    m_current = m_pos < m_text.size() ? static_cast<unsigned char>(m_text[m_pos++]) : k_end;
  }
  return m_current;
}

// Only one character can be given back: m_current is what the next get() returns, and m_pos stays
// past it.
void Reader::unget() {
  m_unget = true;
  --m_read;
}

// What a refusal quotes: the text from the start of the last string or
// number (or of the text) to the last character read, control characters
// written as <U+XXXX>. Only the last k_quote_width written bytes of it are
// kept, the cut marked with "…" and never inside a UTF-8 sequence, so that
// a refusal costs no more than reading the text did.
std::string Reader::last_read() const {
  // A given-back real byte was not part of what was read, so the quote stops before it.
  const std::size_t end = m_unget && m_current != k_end ? m_pos - 1 : m_pos;
  // A control byte is later written as the eight characters "<U+XXXX>", so it counts 8 toward
  // k_quote_width.
  const auto width = [](unsigned char c) -> std::size_t { return c <= 0x1F ? 8 : 1; };
  std::size_t begin = end;
  // Walks back adding widths; the byte that pushes the total past k_quote_width is left out. With
  // m_mark 0 and 40 plain bytes, bytes 8 to 39 are kept.
  for (std::size_t written = 0; begin > m_mark; --begin) {
    written += width(static_cast<unsigned char>(m_text[begin - 1]));
    if (written > k_quote_width) break;
  }
  std::string out;
  if (begin > m_mark) {
    // Never half a UTF-8 sequence: what the reader took before its last
    // character is well formed, so at most three continuation bytes follow.
    const auto continues = [this](std::size_t i) {
      return (static_cast<unsigned char>(m_text[i]) & 0xC0) == 0x80;
    };
    for (int k = 0; k < 3 && begin < end && continues(begin); ++k) ++begin;
    out = "\xE2\x80\xA6";  // U+2026 HORIZONTAL ELLIPSIS
  }
  for (std::size_t i = begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(m_text[i]);
    if (c <= 0x1F) {
      std::array<char, 9> escaped{};
      // Nine bytes hold the eight characters and the terminating zero.
      std::snprintf(escaped.data(), escaped.size(), "<U+%.4X>", c);
      out += escaped.data();
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Every scan goes through here, so m_last names the latest lexeme for advance() and fail().
Reader::Lexeme Reader::scan_token() {
  return m_last = scan();
}

// Only the pointer is kept; the messages passed here are string literals or entries of
// k_control_messages.
Reader::Lexeme Reader::lex_error(const char* message) {
  m_lex_error = message;
  return Lexeme::parse_error;
}

Reader::Lexeme Reader::scan() {
  if (m_read == 0) {
    // Only a whole byte-order mark may begin the text (and the constructor
    // refuses that one); a broken one is refused here.
    if (get() == 0xEF) {
      if (!(get() == 0xBB && get() == 0xBF)) {
        return lex_error("invalid BOM; must be 0xEF 0xBB 0xBF if given");
      }
    } else {
      // Not a mark: the byte is given back so the whitespace loop below reads it again.
      unget();
    }
  }
  // RFC 8259 2: insignificant whitespace.
  do {
    get();
  } while (m_current == ' ' || m_current == '\t' || m_current == '\n' || m_current == '\r');

  switch (m_current) {
    case '[':
      return Lexeme::begin_array;
    case ']':
      return Lexeme::end_array;
    case '{':
      return Lexeme::begin_object;
    case '}':
      return Lexeme::end_object;
    case ':':
      return Lexeme::name_separator;
    case ',':
      return Lexeme::value_separator;
    case 't':
      return scan_literal("true", Lexeme::literal_true);
    case 'f':
      return scan_literal("false", Lexeme::literal_false);
    case 'n':
      return scan_literal("null", Lexeme::literal_null);
    case '"':
      return scan_string();
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return scan_number();
    // A zero byte ends the scan like the end of the text; finish() tells the two apart by
    // m_current.
    case 0:
    case k_end:
      return Lexeme::end_of_input;
    default:
      return lex_error("invalid literal");
  }
}

Reader::Lexeme Reader::scan_literal(std::string_view literal, Lexeme type) {
  // The dispatching character matched literal[0], so comparison starts at index 1. A k_end read
  // matches no character.
  for (std::size_t i = 1; i < literal.size(); ++i) {
    if (get() != static_cast<unsigned char>(literal[i])) return lex_error("invalid literal");
  }
  return type;
}

// The four hexadecimal digits after "\u"; -1 at the first other character.
int Reader::codepoint() {
  // "00e9" gives 0xE9. When -1 is returned, the non-hex character has been read, so the refusal
  // points at it.
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    const int c = get();
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Whether the text goes on with "\\u" and a low surrogate's four digits.
bool Reader::low_surrogate_escape_follows() const {
  // Looks ahead in m_text without reading. With a character given back, m_pos is not where the
  // next read starts, so the answer is false.
  if (m_unget || m_text.size() - m_pos < 6 || m_text.substr(m_pos, 2) != "\\u") return false;
  int value = 0;
  for (const char c : m_text.substr(m_pos + 2, 4)) {
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    value = value * 16 + digit;
  }
  return value >= 0xDC00 && value <= 0xDFFF;
}

// RFC 8259 7, with UTF-8 checked as RFC 3629 4 says (no overlong forms, no
// surrogates, nothing above U+10FFFF).
Reader::Lexeme Reader::scan_string() {
  // m_mark is the opening quote's offset, so a refusal quotes from it.
  m_mark = m_pos - 1;
  m_token.text.clear();
  for (;;) {
    take_plain_run();
    // The plain run stops before a quote, backslash, control byte or byte from 0x80 up, so this
    // read meets one of those or the end.
    const int c = get();
    if (c == k_end) return lex_error("invalid string: missing closing quote");
    if (c == '"') return Lexeme::value_string;
    // c lies in 0..0x1F here, because k_end was handled above, so it indexes the 32 messages
    // directly.
    if (c < 0x20) return lex_error(k_control_messages[static_cast<std::size_t>(c)]);
    const char* refusal = c == '\\' ? take_escape() : take_utf8_sequence();
    if (refusal != nullptr) return lex_error(refusal);
  }
}

// Characters that stand for themselves, taken in one go rather than one
// read each.
void Reader::take_plain_run() {
  // A given-back character must come through get() first, and m_pos already lies past it.
  if (m_unget) return;
  std::size_t end = m_pos;
  while (end < m_text.size()) {
    const auto c = static_cast<unsigned char>(m_text[end]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
    ++end;
  }
  if (end == m_pos) return;
  m_token.text.append(m_text.substr(m_pos, end - m_pos));
  // m_read and m_current move as if each byte had gone through get(), keeping error positions and
  // last_read() consistent.
  m_read += end - m_pos;
  m_pos = end;
  m_current = static_cast<unsigned char>(m_text[end - 1]);
}

// After a backslash: one of RFC 8259 7's escapes. The refusal, if any.
const char* Reader::take_escape() {
  std::string& out = m_token.text;
  switch (get()) {
    case '"':
      out.push_back('"');
      return nullptr;
    case '\\':
      out.push_back('\\');
      return nullptr;
    case '/':
      out.push_back('/');
      return nullptr;
    case 'b':
      out.push_back('\b');
      return nullptr;
    case 'f':
      out.push_back('\f');
      return nullptr;
    case 'n':
      out.push_back('\n');
      return nullptr;
    case 'r':
      out.push_back('\r');
      return nullptr;
    case 't':
      out.push_back('\t');
      return nullptr;
    case 'u':
      return take_unicode_escape();
    default:
      return "invalid string: forbidden character after backslash";
  }
}

// After "\u": one scalar value, a surrogate pair taking two escapes.
const char* Reader::take_unicode_escape() {
  constexpr const char* kNotHex = "invalid string: '\\u' must be followed by 4 hex digits";
  constexpr const char* kUnpairedHigh =
      "invalid string: surrogate U+D800..U+DBFF must be followed by "
      "U+DC00..U+DFFF";
  const int first = codepoint();
  if (first == -1) return kNotHex;
  int scalar = first;
  // In keep mode a low surrogate, or a high one not followed by a low escape, is stored alone. A
  // high one before a low escape still pairs below.
  if (m_lone_surrogates == LoneSurrogates::keep && first >= 0xD800 && first <= 0xDFFF &&
      (first >= 0xDC00 || !low_surrogate_escape_follows())) {
    utf8::append(m_token.text, static_cast<char32_t>(first));
    return nullptr;
  }
  if (first >= 0xD800 && first <= 0xDBFF) {
    if (!(get() == '\\' && get() == 'u')) return kUnpairedHigh;
    const int second = codepoint();
    if (second == -1) return kNotHex;
    if (second < 0xDC00 || second > 0xDFFF) return kUnpairedHigh;
    // D83D then DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    scalar = 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00);
  } else if (first >= 0xDC00 && first <= 0xDFFF) {
    return "invalid string: surrogate U+DC00..U+DFFF must follow "
           "U+D800..U+DBFF";
  }
  utf8::append(m_token.text, static_cast<char32_t>(scalar));
  return nullptr;
}

// The character just read begins a UTF-8 sequence: the whole sequence, or
// the refusal with the scan stopped on the byte that breaks it.
const char* Reader::take_utf8_sequence() {
  // m_pos - 1 is the lead byte, already read.
  const std::size_t start = m_pos - 1;
  const utf8::Sequence sequence = utf8::sequence_length(m_text, start);
  if (!sequence.well_formed) {
    for (std::size_t k = 0; k < sequence.length; ++k) get();
    return "invalid string: ill-formed UTF-8 byte";
  }
  m_token.text.append(m_text.substr(start, sequence.length));
  // The bytes were appended straight from the text. These reads only move the scanner past the
  // continuation bytes: one for 0xC3 0xA9.
  for (std::size_t k = 1; k < sequence.length; ++k) get();
  return nullptr;
}

// RFC 8259 6. The number stays text; only an integer that fits 64 bits is
// also given as a value.
Reader::Lexeme Reader::scan_number() {
  // m_mark is the number's first character, the '-' or a digit.
  m_mark = m_pos - 1;
  bool fraction_or_exponent = false;
  int c = m_current;
  if (c == '-') {
    c = get();
    if (!is_digit(c)) return lex_error("invalid number; expected digit after '-'");
  }
  // No digit may follow a leading zero; it ends the number there.
  if (c == '0') {
    // "01" therefore scans as 0, and the '1' is refused as whatever follows the value.
    c = get();
  } else {
    do c = get();
    while (is_digit(c));
  }
  if (c == '.') {
    fraction_or_exponent = true;
    if (!is_digit(get())) return lex_error("invalid number; expected digit after '.'");
    do c = get();
    while (is_digit(c));
  }
  if (c == 'e' || c == 'E') {
    fraction_or_exponent = true;
    c = get();
    if (c == '+' || c == '-') {
      if (!is_digit(get())) return lex_error("invalid number; expected digit after exponent sign");
    } else if (!is_digit(c)) {
      return lex_error("invalid number; expected '+', '-', or digit after exponent");
    }
    do c = get();
    while (is_digit(c));
  }
  // The character that ended the number belongs to the next lexeme.
  unget();

  // After a read past the end m_pos did not move; otherwise it includes the given-back character.
  // So "-12," yields "-12".
  const std::size_t end = m_current == k_end ? m_pos : m_pos - 1;
  m_token.text.assign(m_text.substr(m_mark, end - m_mark));
  const char* first = m_token.text.data();
  const char* last = first + m_token.text.size();
  // An integer beyond 64 bits fails from_chars with result_out_of_range and becomes value_float,
  // for example 18446744073709551616. "-9223372036854775808" still fits int64_t.
  if (!fraction_or_exponent) {
    if (*first == '-') {
      const auto [ptr, ec] = std::from_chars(first, last, m_token.signed_value);
      if (ec == std::errc() && ptr == last) return Lexeme::value_integer;
    } else {
      const auto [ptr, ec] = std::from_chars(first, last, m_token.unsigned_value);
      if (ec == std::errc() && ptr == last) return Lexeme::value_unsigned;
    }
  }
  return Lexeme::value_float;
}

}  // namespace kestrow::text::json
