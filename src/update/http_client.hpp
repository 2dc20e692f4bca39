#pragma once
// The launcher's HTTP/1.1 client: fixed User-Agent, built-in certificate
// roots, redirects followed by our own code, proxies from the environment.
// Every call blocks the calling (worker) thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrow::update {

// A failure is its whole text, as everywhere in the engine: the kind, a
// status part, " for url (ADDRESS)".
using HttpError = std::string;

// The failure of a body read past the caller's limit.
inline constexpr std::string_view k_body_past_limit = "body past its limit";

// Development and test seams; the launcher uses the defaults. The commands
// read them as managed state, so that the development host's --extra-root
// and the tests reach only their own app.
struct HttpOptions {
  std::string extra_root_pem;  // added to the built-in roots
  std::chrono::milliseconds connect_timeout{10'000};
};

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  [[nodiscard]] int status() const;
  // The body's length as the head announces it; nothing when it announces
  // none (chunked, or a body that ends with the connection).
  [[nodiscard]] std::optional<std::uint64_t> announced_length() const;

  // The next chunk of the body as the client received it; an empty optional
  // once the body has ended. The view is valid until the next call.
  // A failure while receiving is "error decoding response body".
  [[nodiscard]] std::expected<std::optional<std::string_view>, HttpError> next_chunk();

  // The same chunk handed over whole: `buffer` receives it, and its old
  // storage goes to the client to be filled again, so nothing is copied.
  // False once the body has ended.
  [[nodiscard]] std::expected<bool, HttpError> next_chunk_into(std::string& buffer);

  // The rest of the body, joined. Past `limit` bytes, announced or arrived,
  // it reads no further and fails with k_body_past_limit.
  [[nodiscard]] std::expected<std::string, HttpError> text(
      std::size_t limit = std::numeric_limits<std::size_t>::max());

  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> m_impl;
};

// Which redirects a request follows, ten at the most.
enum class Redirects {
  any,       // between http and https, either way
  keep_tls,  // never from https to plain http: "error following redirect"
};

class HttpClient {
 public:
  // A failure here is fatal for the command; the text is the cause.
  [[nodiscard]] static std::expected<HttpClient, std::string> create(const HttpOptions& options);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // GET, following redirects, then the status check (400 to 599 fail).
  // Returns once the final response's head has arrived.
  [[nodiscard]] std::expected<HttpResponse, HttpError> get(std::string_view url,
                                                           Redirects redirects = Redirects::any);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kestrow::update
