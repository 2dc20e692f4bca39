// WHATWG URL: percent-encoding, and the host parser (3.5) with its IPv4,
// IPv6 and opaque-host forms and domain to ASCII through UTS #46.
#include <unicode/uidna.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/utf8.hpp"
#include "update/url_host.hpp"

namespace kestrow::url::detail {
namespace {

// Uppercase digits for the %XX escapes that append_encoded writes; serialise_ipv6 uses its own
// lowercase table, so IPv6 hosts come out in lowercase.
constexpr char k_hex[] = "0123456789ABCDEF";

bool is_ascii_digit(char32_t c) {
  return c >= '0' && c <= '9';
}
bool is_ascii_hex(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers check is_ascii_hex first; any code point that is not a digit or a-f is read as if it
// were in A-F.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// WHATWG URL 3.5: forbidden host code points.
bool is_forbidden_host(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// A domain also rejects every C0 control, '%' and DEL, which an opaque host would percent-encode
// instead; parse_host applies this test only to the output of domain to ASCII.
bool is_forbidden_domain(char32_t c) {
  return is_forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// WHATWG URL 3.5: IPv6 parser.
std::expected<std::array<std::uint16_t, 8>, std::string> parse_ipv6(std::u32string_view in) {
  const auto fail = std::unexpected(std::string("invalid IPv6 address"));
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reads past the end yield the eof sentinel, so lookaheads such as at(p + 1) never index out of
  // range.
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : char32_t(-1); };
  constexpr char32_t eof = char32_t(-1);

  // A leading ':' must be "::"; compress then marks piece 1, and piece 0 stays zero.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != eof) {
    if (piece == 8) return fail;
    if (at(p) == ':') {
      if (compress) return fail;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits form one piece; a fifth digit is neither '.', ':' nor the end, so
    // the checks below fail on it.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    // A '.' after digits means an embedded IPv4 address: the digits are re-read as decimal, and
    // since it needs two free pieces it may start no later than piece 6.
    if (at(p) == '.') {
      if (length == 0) return fail;
      p -= length;
      if (piece > 6) return fail;
      int numbers_seen = 0;
      while (at(p) != eof) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return fail;
          }
        }
        if (!is_ascii_digit(at(p))) return fail;
        while (is_ascii_digit(at(p))) {
          const unsigned number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail;
          } else {
            *ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail;
          ++p;
        }
        // Each pair of dotted numbers fills one 16-bit piece, high byte first, so "192.168"
        // becomes 0xC0A8; piece advances after the second and fourth numbers.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return fail;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == eof) return fail;
    } else if (at(p) != eof) {
      return fail;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // The pieces read after "::" are moved to the end. For "1::2": address[0] = 1, compress = 2,
  // address[2] = 2, piece = 3; one swap moves 2 into address[7], giving 1:0:0:0:0:0:0:2. Without
  // "::" exactly eight pieces are required.
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail;
  }
  return address;
}

std::string serialise_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<std::size_t> compress;
  // Starting at 1 lets only runs of two or more zeros qualify, and the strict > keeps the first of
  // equal runs: for 2001:db8:0:0:1:0:0:1 the run at index 2 wins, giving "[2001:db8::1:0:0:1]".
  std::size_t best = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    int n = 0;
    bool started = false;
    // Leading zero nibbles are dropped but the last nibble is always written, so 0x0db8 prints
    // "db8" and 0 prints "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (address[i] >> shift) & 0xF;
      if (nibble != 0 || started || shift == 0) {
        buf[n++] = "0123456789abcdef"[nibble];
        started = true;
      }
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Always returns at least one part: "" gives one empty part, and "a..b." gives "a", "", "b", "".
std::vector<std::u32string_view> split_dots(std::u32string_view in) {
  std::vector<std::u32string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto dot = in.find(U'.', start);
    if (dot == std::u32string_view::npos) {
      parts.push_back(in.substr(start));
      return parts;
    }
    parts.push_back(in.substr(start, dot - start));
    start = dot + 1;
  }
}

// WHATWG URL 3.5: IPv4 number parser. Values past 2^32 saturate; callers
// only compare them against limits below that.
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view in) {
  if (in.empty()) return std::nullopt;
  unsigned radix = 10;
  // "0x" or "0X" selects hex and a leading 0 with more characters selects octal, so "0x1F" is 31,
  // "010" is 8 and "09" fails; a lone "0" is decimal, and a bare "0x" leaves nothing to read and
  // yields 0.
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (const char32_t c : in) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;
  }
  return value;
}

// One trailing empty label is dropped, so "1.2.3.4." still ends in a number while the empty input
// does not; "example.com" ends in "com", neither all digits nor an IPv4 number, so it stays a
// domain.
bool ends_in_a_number(std::u32string_view in) {
  auto parts = split_dots(in);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (const char32_t c : last) digits = digits && is_ascii_digit(c);
    if (digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::u32string_view in) {
  const auto fail = std::unexpected(std::string("invalid IPv4 address"));
  auto parts = split_dots(in);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto n = parse_ipv4_number(part);
    if (!n) return fail;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return fail;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out += '.';
  }
  return out;
}

const UIDNA* uts46() {
  // WHATWG URL 3.3 domain to ASCII: CheckBidi and CheckJoiners on,
  // UseSTD3ASCIIRules and Transitional_Processing off. CheckHyphens and
  // VerifyDnsLength are off too; ICU has no switch for them, so their
  // errors are masked below.
  static const UIDNA* const k_idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &status);
    // The instance is made once, on the first call; if opening fails it stays nullptr and every
    // later non-ASCII domain fails in domain_to_ascii.
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return k_idna;
}

// The error bits of the checks kept off above: empty labels, the DNS length limits and hyphen
// placement.
constexpr std::uint32_t k_ignored_idna_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::expected<std::string, std::string> domain_to_ascii(const std::string& domain) {
  const auto fail = std::unexpected(std::string("invalid international domain name"));
  // WHATWG URL 3.3: an ASCII domain is only lower-cased, whatever UTS #46
  // would say of its "xn--" labels (web compatibility).
  bool ascii = true;
  for (const char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string lower = domain;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  const UIDNA* idna = uts46();
  if (idna == nullptr || domain.size() > INT32_MAX / 4) return fail;
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t n =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU reports the needed length in n; one retry with n + 1 bytes follows, and a
    // second overflow fails through the status check.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    // Any error bit outside the tolerated mask rejects the domain, as does an empty result below
    // even when ICU reported no error.
    if (U_FAILURE(status) || (info.errors & ~k_ignored_idna_errors) != 0) return fail;
    out.resize(static_cast<std::size_t>(n));
    if (out.empty()) return fail;
    return out;
  }
  return fail;
}

// Only '%' followed by two hex digits is decoded: "%41" becomes "A", while "%4" and "%zz" are kept
// as they are. Decoded bytes need not be valid UTF-8.
std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_ascii_hex(static_cast<unsigned char>(in[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(in[i + 2]))) {
      out += static_cast<char>(hex_value(static_cast<unsigned char>(in[i + 1])) * 16 +
                               hex_value(static_cast<unsigned char>(in[i + 2])));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

}  // namespace

bool in_encode_set(char32_t c, EncodeSet set) {
  // C0 controls and everything above '~', DEL and all non-ASCII included, are in every set; the
  // switch adds each set's own ASCII characters.
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '^' ||
             c == '`' || c == '{' || c == '}';
    case EncodeSet::userinfo:
      return in_encode_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
             c == '@' || (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void append_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  // Encoded code points go through text::utf8::append, and each resulting byte is written as '%'
  // plus two uppercase hex digits, so byte 0xA9 becomes "%A9".
  std::string bytes;
  text::utf8::append(bytes, c);
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    out += '%';
    out += k_hex[b >> 4];
    out += k_hex[b & 0xF];
  }
}

std::expected<std::string, std::string> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    // "[" without a closing "]" fails here; "[]" passes this check and fails in parse_ipv6, which
    // accepts no empty input.
    if (input.back() != ']' || input.size() < 2) {
      return std::unexpected(std::string("invalid IPv6 address"));
    }
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::unexpected(address.error());
    return serialise_ipv6(*address);
  }
  // An opaque host keeps its case and skips domain to ASCII; forbidden host code points fail and
  // the rest use the C0 control set, so '%' stays literal.
  if (is_opaque) {
    // WHATWG URL 3.5: opaque-host parser.
    std::string out;
    for (const char32_t c : input) {
      if (is_forbidden_host(c)) return std::unexpected(std::string("invalid domain character"));
      append_encoded(out, c, EncodeSet::c0_control);
    }
    return out;
  }
  std::string utf8;
  for (const char32_t c : input) text::utf8::append(utf8, c);
  std::string domain;
  // Percent escapes are decoded before domain to ASCII runs, and the forbidden-domain test then
  // checks its ASCII output.
  for (const char32_t c : text::utf8::decode(percent_decode(utf8))) text::utf8::append(domain, c);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::unexpected(ascii.error());
  const std::u32string wide(ascii->begin(), ascii->end());
  for (const char32_t c : wide) {
    if (is_forbidden_domain(c)) return std::unexpected(std::string("invalid domain character"));
  }
  if (ends_in_a_number(wide)) return parse_ipv4(wide);
  return *ascii;
}

}  // namespace kestrow::url::detail
