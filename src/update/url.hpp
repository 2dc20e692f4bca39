#pragma once
// A URL parser after the WHATWG URL Standard (url.spec.whatwg.org): the basic
// URL parser, host parsing and the serialiser.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::url {

class Url {
 public:
  // The serialisation ("href").
  [[nodiscard]] const std::string& href() const { return m_href; }

  // The components as the Standard's URL API gives them.
  [[nodiscard]] std::string protocol() const;                         // "https:"
  [[nodiscard]] std::string_view scheme() const { return m_scheme; }  // "https"
  [[nodiscard]] std::string username() const { return m_username; }
  [[nodiscard]] std::string password() const { return m_password; }
  [[nodiscard]] std::string host() const;      // hostname, plus ":port" when a port is set
  [[nodiscard]] std::string hostname() const;  // serialised host ("[::1]" for IPv6)
  [[nodiscard]] std::string port() const;      // "" when null
  [[nodiscard]] std::string pathname() const;
  [[nodiscard]] std::string search() const;  // "" or "?..."
  [[nodiscard]] std::string hash() const;    // "" or "#..."

  [[nodiscard]] bool has_host() const { return m_host.has_value(); }  // host is not null
  [[nodiscard]] bool is_special() const;
  [[nodiscard]] std::optional<std::uint16_t> port_number() const { return m_port; }
  [[nodiscard]] bool has_opaque_path() const { return m_opaque_path; }

 private:
  friend class Parser;
  Url() = default;
  void serialise();

  // The URL record; the host is kept in its serialised form.
  std::string m_scheme;
  std::string m_username;
  std::string m_password;
  std::optional<std::string> m_host;
  std::optional<std::uint16_t> m_port;
  bool m_opaque_path = false;
  std::string m_opaque;             // the path when m_opaque_path
  std::vector<std::string> m_path;  // the segments otherwise
  std::optional<std::string> m_query;
  std::optional<std::string> m_fragment;
  std::string m_href;
};

// Parses `input` against `base` (nullptr: an absolute URL is required).
// Failure texts: "empty host", "invalid international domain name",
// "invalid port number", "invalid IPv4 address", "invalid IPv6 address",
// "invalid domain character", "relative URL without a base",
// "relative URL with a cannot-be-a-base base",
// "URLs more than 4 GB are not supported".
[[nodiscard]] std::expected<Url, std::string> parse(std::string_view input,
                                                    const Url* base = nullptr);

}  // namespace kestrow::url
