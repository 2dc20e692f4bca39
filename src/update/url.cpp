// WHATWG URL 4.4: the basic URL parser (without a state override) and
// 4.5: the URL serialiser.
#include "update/url.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/utf8.hpp"
#include "update/url_host.hpp"

namespace kestrow::url {
namespace {

using detail::append_encoded;
using detail::EncodeSet;

// The value at() returns past the end; lying above the Unicode range, it matches none of the
// characters the states test for.
constexpr char32_t k_eof = char32_t(-1);

bool is_alpha(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
// ASCII only: other letters pass through unchanged.
char32_t to_lower(char32_t c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes treat a backslash like a slash in their authority and path.
bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// WHATWG URL 4.1: Windows drive letters.
bool is_drive_letter(std::u32string_view s) {
  // "C|" counts here; the normalized form below accepts only "C:".
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}
bool starts_with_drive_letter(std::u32string_view s) {
  // "C:", "C:/x" and "C:?q" qualify; "C:x" does not.
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// ASCII case-insensitive equality, so "%2E" matches "%2e".
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(static_cast<unsigned char>(a[i])) != to_lower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}
bool is_single_dot(std::string_view s) {
  return s == "." || iequals(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  // Dot segments may be written percent-encoded, e.g. ".%2E" counts as "..".
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (const char32_t c : s) text::utf8::append(out, c);
  return out;
}

enum class State : std::uint8_t {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

}  // namespace

// Each state function handles the code point `c` at m_p as its state of the
// Standard's basic URL parser says. "Decrease pointer by 1" is back(); a state
// that fails returns the failure text.
class Parser {
 public:
  // Both the input view and the base must outlive run(); the base is null when no base URL is
  // given.
  Parser(std::u32string_view input, const Url* base) : m_in(input), m_base(base) {}

  std::expected<Url, std::string> run();

 private:
  using Step = std::expected<void, std::string>;

  static Step failure(const char* text) { return std::unexpected(std::string(text)); }

  [[nodiscard]] Step step(char32_t c);

  void scheme_start_state(char32_t c);
  void scheme_state(char32_t c);
  [[nodiscard]] Step no_scheme_state(char32_t c);
  void special_relative_or_authority_state(char32_t c);
  void path_or_authority_state(char32_t c);
  void relative_state(char32_t c);
  void relative_slash_state(char32_t c);
  void special_authority_slashes_state(char32_t c);
  void special_authority_ignore_slashes_state(char32_t c);
  [[nodiscard]] Step authority_state(char32_t c);
  [[nodiscard]] Step host_state(char32_t c);
  [[nodiscard]] Step port_state(char32_t c);
  void file_state(char32_t c);
  void file_slash_state(char32_t c);
  [[nodiscard]] Step file_host_state(char32_t c);
  void path_start_state(char32_t c);
  void path_state(char32_t c);
  void opaque_path_state(char32_t c);
  void query_state(char32_t c);
  void fragment_state(char32_t c);

  // Past the end, including the wrapped index run() uses to restart, every read is k_eof.
  [[nodiscard]] char32_t at(std::size_t i) const { return i < m_in.size() ? m_in[i] : k_eof; }
  [[nodiscard]] std::u32string_view rest() const {
    return m_p < m_in.size() ? m_in.substr(m_p) : std::u32string_view{};
  }
  [[nodiscard]] bool special() const { return special_scheme(m_url.m_scheme); }
  void back() { --m_p; }  // wraps below zero; the loop's increment brings it back

  void shorten_path() {
    auto& path = m_url.m_path;
    if (m_url.m_scheme == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  // Only reached from states entered with a base, so m_base is not null here.
  void copy_authority_from_base() {
    m_url.m_username = m_base->m_username;
    m_url.m_password = m_base->m_password;
    m_url.m_host = m_base->m_host;
    m_url.m_port = m_base->m_port;
  }

  // Sets the host from the buffer as the host parser reads it.
  [[nodiscard]] Step take_host() {
    // The second argument is true for non-special schemes; on failure the buffer is left as it was
    // and the refusal text is passed on.
    auto host = detail::parse_host(m_buffer, !special());
    if (!host) return std::unexpected(host.error());
    m_url.m_host = std::move(*host);
    m_buffer.clear();
    return {};
  }

  void start_query() {
    m_url.m_query = "";
    m_state = State::query;
  }
  void start_fragment() {
    m_url.m_fragment = "";
    m_state = State::fragment;
  }

  std::u32string_view m_in;
  const Url* m_base;
  Url m_url;
  // Index of the code point being handled; back() and the restart move it below zero by wrapping.
  std::size_t m_p = 0;
  State m_state = State::scheme_start;
  // Code points gathered for the scheme, userinfo, host, port or query until their delimiter.
  std::u32string m_buffer;
  // The path segment in progress, already percent-encoded.
  std::string m_path_buffer;
  bool m_at_sign_seen = false;
  bool m_inside_brackets = false;
  bool m_password_token_seen = false;
  // Where the host text begins, moved past each '@', so the host state can read it again.
  std::size_t m_authority_start = 0;
};

std::expected<Url, std::string> Parser::run() {
  for (m_p = 0;; ++m_p) {
    if (auto done = step(at(m_p)); !done) return std::unexpected(std::move(done.error()));
    // The wrapped maximum is excluded so that back() at index 0 and the restart in scheme_state
    // continue from index 0.
    if (m_p != std::numeric_limits<std::size_t>::max() && m_p >= m_in.size()) break;
  }
  // m_href is built only once the parse succeeds.
  m_url.serialise();
  return std::move(m_url);
}

Parser::Step Parser::step(char32_t c) {
  // Only the states that can refuse return their Step; the others always succeed.
  switch (m_state) {
    case State::scheme_start:
      scheme_start_state(c);
      break;
    case State::scheme:
      scheme_state(c);
      break;
    case State::no_scheme:
      return no_scheme_state(c);
    case State::special_relative_or_authority:
      special_relative_or_authority_state(c);
      break;
    case State::path_or_authority:
      path_or_authority_state(c);
      break;
    case State::relative:
      relative_state(c);
      break;
    case State::relative_slash:
      relative_slash_state(c);
      break;
    case State::special_authority_slashes:
      special_authority_slashes_state(c);
      break;
    case State::special_authority_ignore_slashes:
      special_authority_ignore_slashes_state(c);
      break;
    case State::authority:
      return authority_state(c);
    case State::host:
      return host_state(c);
    case State::port:
      return port_state(c);
    case State::file:
      file_state(c);
      break;
    case State::file_slash:
      file_slash_state(c);
      break;
    case State::file_host:
      return file_host_state(c);
    case State::path_start:
      path_start_state(c);
      break;
    case State::path:
      path_state(c);
      break;
    case State::opaque_path:
      opaque_path_state(c);
      break;
    case State::query:
      query_state(c);
      break;
    case State::fragment:
      fragment_state(c);
      break;
  }
  return {};
}

void Parser::scheme_start_state(char32_t c) {
  if (is_alpha(c)) {
    m_buffer += to_lower(c);
    m_state = State::scheme;
  } else {
    // A first code point that is not a letter means there is no scheme; back() makes the new state
    // read it again.
    m_state = State::no_scheme;
    back();
  }
}

void Parser::scheme_state(char32_t c) {
  if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
    m_buffer += to_lower(c);
  } else if (c == ':') {
    // On ':' the lower-cased buffer becomes the scheme, e.g. "HTTP:" gives "http".
    m_url.m_scheme = to_utf8(m_buffer);
    m_buffer.clear();
    if (m_url.m_scheme == "file") {
      m_state = State::file;
    } else if (special() && m_base != nullptr && m_base->m_scheme == m_url.m_scheme) {
      m_state = State::special_relative_or_authority;
    } else if (special()) {
      m_state = State::special_authority_slashes;
    } else if (at(m_p + 1) == '/') {
      m_state = State::path_or_authority;
      ++m_p;
    } else {
      // Anything else, e.g. "mailto:x", has an opaque path.
      m_url.m_opaque_path = true;
      m_state = State::opaque_path;
    }
  } else {
    // A code point not allowed in a scheme, or the end without a ':', means the input has no
    // scheme. "a/b" restarts from index 0 in the no_scheme state, the maximum index wrapping to 0
    // at the loop's increment.
    m_buffer.clear();
    m_state = State::no_scheme;
    m_p = std::numeric_limits<std::size_t>::max();  // start over
  }
}

Parser::Step Parser::no_scheme_state(char32_t c) {
  // Without a base, a scheme-less input such as "/x" fails.
  if (m_base == nullptr) return failure("relative URL without a base");
  if (m_base->m_opaque_path && c != '#') {
    return failure("relative URL with a cannot-be-a-base base");
  }
  // Against an opaque base only a fragment can be added: "#y" against "mailto:x" gives
  // "mailto:x#y".
  if (m_base->m_opaque_path) {
    m_url.m_scheme = m_base->m_scheme;
    m_url.m_opaque_path = true;
    m_url.m_opaque = m_base->m_opaque;
    m_url.m_query = m_base->m_query;
    start_fragment();
  } else {
    m_state = m_base->m_scheme != "file" ? State::relative : State::file;
    back();
  }
  return {};
}

void Parser::special_relative_or_authority_state(char32_t c) {
  // Two slashes start an authority even though the base shares the scheme; the second slash is
  // skipped here.
  if (c == '/' && at(m_p + 1) == '/') {
    m_state = State::special_authority_ignore_slashes;
    ++m_p;
  } else {
    m_state = State::relative;
    back();
  }
}

void Parser::path_or_authority_state(char32_t c) {
  if (c == '/') {
    m_state = State::authority;
    // After "scheme:/" a second '/' begins the authority at the next index.
    m_authority_start = m_p + 1;
  } else {
    m_state = State::path;
    back();
  }
}

void Parser::relative_state(char32_t c) {
  // The scheme always comes from the base; a leading slash keeps only that, and relative_slash
  // decides the rest.
  m_url.m_scheme = m_base->m_scheme;
  if (c == '/' || (special() && c == '\\')) {
    m_state = State::relative_slash;
    return;
  }
  // Otherwise the base's authority, path and query are inherited: "?x" replaces only the query,
  // "#y" keeps both, and the base's fragment is always dropped.
  copy_authority_from_base();
  m_url.m_path = m_base->m_path;
  m_url.m_query = m_base->m_query;
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != k_eof) {
    m_url.m_query.reset();
    shorten_path();
    m_state = State::path;
    back();
  }
}

void Parser::relative_slash_state(char32_t c) {
  // "//" begins a new authority; a single slash keeps the base's authority and starts the path at
  // the root.
  if (special() && (c == '/' || c == '\\')) {
    m_state = State::special_authority_ignore_slashes;
  } else if (c == '/') {
    m_state = State::authority;
    m_authority_start = m_p + 1;
  } else {
    copy_authority_from_base();
    m_state = State::path;
    back();
  }
}

void Parser::special_authority_slashes_state(char32_t c) {
  // Skips "//" when present; otherwise the code point is read again by the next state, so "http:h"
  // still gets host h.
  if (c == '/' && at(m_p + 1) == '/') {
    ++m_p;
  } else {
    back();
  }
  m_state = State::special_authority_ignore_slashes;
}

void Parser::special_authority_ignore_slashes_state(char32_t c) {
  if (c != '/' && c != '\\') {
    m_state = State::authority;
    m_authority_start = m_p;
    back();
  }
}

Parser::Step Parser::authority_state(char32_t c) {
  if (c == '@') {
    // A second '@' means the earlier one belonged to the userinfo, so an encoded '@' goes ahead of
    // the newly gathered text.
    if (m_at_sign_seen) m_buffer.insert(0, U"%40");
    m_at_sign_seen = true;
    for (const char32_t b : m_buffer) {
      // The first ':' of the userinfo splits username from password; later ones go encoded into
      // the password.
      if (b == ':' && !m_password_token_seen) {
        m_password_token_seen = true;
        continue;
      }
      append_encoded(m_password_token_seen ? m_url.m_password : m_url.m_username, b,
                     EncodeSet::userinfo);
    }
    m_buffer.clear();
    // The host starts after the latest '@'.
    m_authority_start = m_p + 1;
  } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    // A "user@" with nothing after it has no host.
    if (m_at_sign_seen && m_buffer.empty()) return failure("empty host");
    // Back to the authority's start: the host state reads it again.
    m_p = m_authority_start - 1;
    m_buffer.clear();
    m_state = State::host;
  } else {
    m_buffer += c;
  }
  return {};
}

// The host state and the hostname state: without a state override they are one.
Parser::Step Parser::host_state(char32_t c) {
  if (c == ':' && !m_inside_brackets) {
    if (m_buffer.empty()) return failure("empty host");
    if (auto taken = take_host(); !taken) return taken;
    m_state = State::port;
  } else if (c == k_eof || c == '/' || c == '?' || c == '#' || (special() && c == '\\')) {
    back();
    if (special() && m_buffer.empty()) return failure("empty host");
    if (auto taken = take_host(); !taken) return taken;
    m_state = State::path_start;
  } else {
    if (c == '[') m_inside_brackets = true;
    if (c == ']') m_inside_brackets = false;
    m_buffer += c;
  }
  return {};
}

Parser::Step Parser::port_state(char32_t c) {
  if (is_digit(c)) {
    m_buffer += c;
    return {};
  }
  // Any other code point that does not end the authority, as in "h:8a", fails.
  if (c != k_eof && c != '/' && c != '?' && c != '#' && !(special() && c == '\\')) {
    return failure("invalid port number");
  }
  if (!m_buffer.empty()) {
    std::uint32_t port = 0;
    for (const char32_t d : m_buffer) {
      // Checked per digit, so the value never exceeds 65535*10+9 and cannot wrap; "0080" gives 80,
      // dropped for http.
      port = port * 10 + (d - '0');
      if (port > 65535) return failure("invalid port number");
    }
    if (default_port(m_url.m_scheme) == port) {
      m_url.m_port.reset();
    } else {
      m_url.m_port = static_cast<std::uint16_t>(port);
    }
    m_buffer.clear();
  }
  m_state = State::path_start;
  back();
  return {};
}

void Parser::file_state(char32_t c) {
  // A file URL always has a host, empty unless set later.
  m_url.m_scheme = "file";
  m_url.m_host = "";
  if (c == '/' || c == '\\') {
    m_state = State::file_slash;
  } else if (m_base != nullptr && m_base->m_scheme == "file") {
    m_url.m_host = m_base->m_host;
    m_url.m_path = m_base->m_path;
    m_url.m_query = m_base->m_query;
    if (c == '?') {
      start_query();
    } else if (c == '#') {
      start_fragment();
    } else if (c != k_eof) {
      m_url.m_query.reset();
      // A drive letter at the start, as in "C:/x", replaces the base's whole path rather than its
      // last segment.
      if (!starts_with_drive_letter(rest())) {
        shorten_path();
      } else {
        m_url.m_path.clear();
      }
      m_state = State::path;
      back();
    }
  } else {
    m_state = State::path;
    back();
  }
}

void Parser::file_slash_state(char32_t c) {
  if (c == '/' || c == '\\') {
    m_state = State::file_host;
    return;
  }
  if (m_base != nullptr && m_base->m_scheme == "file") {
    m_url.m_host = m_base->m_host;
    if (!starts_with_drive_letter(rest()) && !m_base->m_path.empty() &&
        is_normalized_drive_letter(m_base->m_path[0])) {
      m_url.m_path.push_back(m_base->m_path[0]);
    }
  }
  m_state = State::path;
  back();
}

Parser::Step Parser::file_host_state(char32_t c) {
  if (c != k_eof && c != '/' && c != '\\' && c != '?' && c != '#') {
    m_buffer += c;
    return {};
  }
  back();
  if (is_drive_letter(m_buffer)) {
    // The "host" is a drive letter: it becomes the first segment.
    m_path_buffer = to_utf8(m_buffer);
    m_buffer.clear();
    m_state = State::path;
    return {};
  }
  if (m_buffer.empty()) {
    m_url.m_host = "";
  } else {
    auto host = detail::parse_host(m_buffer, false);
    if (!host) return std::unexpected(host.error());
    if (*host == "localhost") host->clear();
    m_url.m_host = std::move(*host);
    m_buffer.clear();
  }
  m_state = State::path_start;
  return {};
}

void Parser::path_start_state(char32_t c) {
  // Special schemes always enter the path, swallowing one leading slash or backslash.
  if (special()) {
    m_state = State::path;
    if (c != '/' && c != '\\') back();
  } else if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != k_eof) {
    m_state = State::path;
    if (c != '/') back();
  }
}

void Parser::path_state(char32_t c) {
  // A segment's code points are encoded as they arrive; a delimiter ends the segment.
  if (c != k_eof && c != '/' && !(special() && c == '\\') && c != '?' && c != '#') {
    append_encoded(m_path_buffer, c, EncodeSet::path);
    return;
  }
  const bool slash = c == '/' || (special() && c == '\\');
  // ".." removes the last segment; at the end of the path an empty segment keeps the trailing
  // slash, so "/a/b/.." gives "/a/".
  if (is_double_dot(m_path_buffer)) {
    shorten_path();
    if (!slash) m_url.m_path.emplace_back();
  } else if (is_single_dot(m_path_buffer) && !slash) {
    m_url.m_path.emplace_back();
  } else if (!is_single_dot(m_path_buffer)) {
    // A drive letter as the first segment of a file path is normalized, "C|" to "C:".
    if (m_url.m_scheme == "file" && m_url.m_path.empty() && m_path_buffer.size() == 2 &&
        is_alpha(static_cast<unsigned char>(m_path_buffer[0])) &&
        (m_path_buffer[1] == ':' || m_path_buffer[1] == '|')) {
      m_path_buffer[1] = ':';
    }
    m_url.m_path.push_back(m_path_buffer);
  }
  m_path_buffer.clear();
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  }
}

void Parser::opaque_path_state(char32_t c) {
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c == ' ') {
    // A trailing blank would be lost between the path and "?" or "#".
    const char32_t next = at(m_p + 1);
    m_url.m_opaque += (next == '?' || next == '#') ? "%20" : " ";
  } else if (c != k_eof) {
    // Only C0 controls are encoded; everything up to '?' or '#' is kept, as in "mailto:x".
    append_encoded(m_url.m_opaque, c, EncodeSet::c0_control);
  }
}

void Parser::query_state(char32_t c) {
  if (c != '#' && c != k_eof) {
    m_buffer += c;
    return;
  }
  // The whole query is encoded at once, at '#' or the end, with a set that depends on whether the
  // scheme is special.
  const auto set = special() ? EncodeSet::special_query : EncodeSet::query;
  // Every way into this state starts the query; the fallback only keeps
  // the access checked.
  std::string& query = m_url.m_query ? *m_url.m_query : m_url.m_query.emplace();
  for (const char32_t b : m_buffer) append_encoded(query, b, set);
  m_buffer.clear();
  if (c == '#') start_fragment();
}

void Parser::fragment_state(char32_t c) {
  if (c == k_eof) return;
  // Every way into this state starts the fragment, as for the query.
  std::string& fragment = m_url.m_fragment ? *m_url.m_fragment : m_url.m_fragment.emplace();
  append_encoded(fragment, c, EncodeSet::fragment);
}

void Url::serialise() {
  // Username and password appear only when one is non-empty, and the password only when it is
  // non-empty; without a host there is no "//", as in "mailto:x".
  std::string out = m_scheme;
  out += ':';
  if (m_host) {
    out += "//";
    if (!m_username.empty() || !m_password.empty()) {
      out += m_username;
      if (!m_password.empty()) {
        out += ':';
        out += m_password;
      }
      out += '@';
    }
    out += *m_host;
    if (m_port) {
      out += ':';
      out += std::to_string(*m_port);
    }
  }
  // "/." keeps a path that starts with an empty segment from reading as
  // an authority when the URL is parsed again.
  if (!m_host && !m_opaque_path && m_path.size() > 1 && m_path[0].empty()) out += "/.";
  out += pathname();
  if (m_query) {
    out += '?';
    out += *m_query;
  }
  if (m_fragment) {
    out += '#';
    out += *m_fragment;
  }
  m_href = std::move(out);
}

std::string Url::protocol() const {
  return m_scheme + ":";
}

// The port shows only when it differs from the scheme's default, since default ports are never
// stored.
std::string Url::host() const {
  if (!m_host) return {};
  if (!m_port) return *m_host;
  return *m_host + ":" + std::to_string(*m_port);
}

std::string Url::hostname() const {
  return m_host.value_or(std::string{});
}

std::string Url::port() const {
  return m_port ? std::to_string(*m_port) : std::string{};
}

std::string Url::pathname() const {
  if (m_opaque_path) return m_opaque;
  std::string out;
  for (const auto& segment : m_path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // An empty query yields "", though the href keeps its "?"; hash behaves the same.
  if (!m_query || m_query->empty()) return {};
  return "?" + *m_query;
}

std::string Url::hash() const {
  if (!m_fragment || m_fragment->empty()) return {};
  return "#" + *m_fragment;
}

bool Url::is_special() const {
  return special_scheme(m_scheme);
}

std::expected<Url, std::string> parse(std::string_view input, const Url* base) {
  // Inputs longer than the uint32 maximum are refused before any decoding.
  if (input.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string("URLs more than 4 GB are not supported"));
  }
  // WHATWG URL 4.4 steps 1-3: trim C0 controls and spaces at both ends,
  // drop every tab and newline.
  std::size_t begin = 0;
  // Trimming works on bytes; every byte up to 0x20 is ASCII, so a multi-byte character is never
  // cut.
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::u32string code_points = text::utf8::decode(input.substr(begin, end - begin));
  // Tabs and newlines inside the URL are removed after decoding, so "ht\ttp:" reads as "http:".
  std::erase_if(code_points, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });
  // code_points lives until run() returns, so the Parser's view stays valid throughout.
  return Parser(code_points, base).run();
}

}  // namespace kestrow::url
