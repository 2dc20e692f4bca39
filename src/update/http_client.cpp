#include "update/http_client.hpp"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrow/version.hpp"
#include "platform/environment.hpp"
#include "platform/files.hpp"
#include "update/ca_bundle.hpp"
#include "update/url.hpp"

namespace kestrow::update {
namespace {

// curl's 16 KiB default would make tens of thousands of chunks (and progress
// events) per GiB; 512 KiB is the most curl takes.
constexpr long k_receive_buffer = 512L * 1024;
// Chunks handed to the caller are joined up to this size while data keeps
// arriving; whatever has arrived goes out once the socket has stayed quiet
// for a moment. Each chunk becomes a progress event of the install, so a
// fast download should not hand out tens of thousands of them.
constexpr std::size_t k_chunk_target = std::size_t{1024} * 1024;
constexpr std::chrono::milliseconds k_gather_window{5};
constexpr int k_max_redirects = 10;
constexpr int k_poll_ms = 1000;

[[nodiscard]] bool global_init() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return result == CURLE_OK;
}

HttpError with_url(std::string_view kind, const url::Url& address) {
  return {std::string(kind) + " for url (" + address.href() + ")"};
}

HttpError decoding_error() {
  return {"error decoding response body"};
}

// The reason phrase as it appears inside an error text.
std::string escape_reason(std::string_view reason) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : reason) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == 0) {
      out += "\\0";
    } else if (c < 0x20 || c > 0x7E) {
      out += "\\x";
      out += k_hex[c >> 4];
      out += k_hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string status_part(int status, std::string_view reason) {
  std::string code = std::to_string(status);
  return " (" + code + " " + escape_reason(reason) + ")";
}

bool iequals_prefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (static_cast<char>(std::tolower(c)) != lower_prefix[i]) return false;
  }
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string env_or_empty(const char* name) {
  const auto v = platform::environment_variable(name);
  return v ? std::string(*v) : std::string();
}

// Proxy choice, per request and per redirect hop:
//  - for an http URL: http_proxy, then HTTP_PROXY, then all_proxy, then
//    ALL_PROXY; for https: https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY;
//  - the lower-case name wins over the upper-case one (the older and more
//    common convention); an empty value counts as unset;
//  - no_proxy, then NO_PROXY, in curl's syntax: comma-separated host names
//    (a name also matches its subdomains), IP addresses or CIDR ranges, or
//    "*" for every host.
// We set both explicitly so that curl never reads the environment itself.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
};

ProxyChoice proxy_for(std::string_view scheme) {
  auto first = [](std::initializer_list<const char*> names) {
    for (const char* n : names) {
      if (auto v = env_or_empty(n); !v.empty()) return v;
    }
    return std::string();
  };
  ProxyChoice c;
  c.proxy = scheme == "https" ? first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                              : first({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
  c.no_proxy = first({"no_proxy", "NO_PROXY"});
  return c;
}

bool is_redirect_status(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// curl opens its sockets without close-on-exec; a game started meanwhile
// must not inherit a download's connection.
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  return platform::open_socket(address->family, address->socktype, address->protocol);
}

struct MultiHandle {
  CURLM* multi = nullptr;
  ~MultiHandle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

}  // namespace

// One transfer: its own multi handle (so that nothing else's messages are
// read from it) driving one easy handle, paused whenever the caller has a
// full chunk waiting.
struct HttpResponse::Impl {
  MultiHandle multi;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;

  int status = 0;
  std::string reason;
  std::optional<std::string> location;
  bool head_done = false;

  bool done = false;
  CURLcode result = CURLE_OK;
  bool paused = false;
  std::string pending;
  std::chrono::steady_clock::time_point pending_since;
  std::string current;

  ~Impl() {
    if (easy != nullptr) {
      if (multi.multi != nullptr) curl_multi_remove_handle(multi.multi, easy);
      curl_easy_cleanup(easy);
    }
    curl_slist_free_all(headers);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Impl*>(self);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
      // RFC 9112 4: status-line = HTTP-version SP status-code SP [ reason ]
      t.status = 0;
      t.reason.clear();
      t.location.reset();
      std::string_view rest = line;
      while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
      const auto sp = rest.find(' ');
      if (sp != std::string_view::npos && rest.size() >= sp + 4) {
        const auto code = rest.substr(sp + 1, 3);
        for (const char c : code) t.status = t.status * 10 + (c - '0');
        if (rest.size() > sp + 4 && rest[sp + 4] == ' ') t.reason = rest.substr(sp + 5);
      }
    } else if (line == "\r\n" || line == "\n") {
      // Interim (1xx) heads are followed by the real one.
      if (t.status >= 200 || t.status == 101 || t.status < 100) t.head_done = true;
    } else if (iequals_prefix(line, "location:")) {
      t.location = std::string(trim_ows(line.substr(9)));
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto& t = *static_cast<Impl*>(self);
    if (t.pending.size() >= k_chunk_target) {
      t.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (t.pending.empty()) t.pending_since = std::chrono::steady_clock::now();
    t.pending.append(data, size * count);
    return size * count;
  }

  // Lets curl do whatever the sockets allow right now.
  void perform() {
    int running = 0;
    if (curl_multi_perform(multi.multi, &running) != CURLM_OK) {
      done = true;
      result = CURLE_FAILED_INIT;
      return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  // Waits up to `wait_ms` for the sockets; the number that became ready.
  // A paused transfer leaves its socket out of curl's poll set, so there is
  // nothing to wait for then.
  int wait(int wait_ms) {
    if (done || paused) return 0;
    int ready = 0;
    if (curl_multi_poll(multi.multi, nullptr, 0, wait_ms, &ready) != CURLM_OK) {
      done = true;
      result = CURLE_FAILED_INIT;
    }
    return ready;
  }

  void resume() {
    if (!paused) return;
    paused = false;
    // May call on_body at once with the data curl held back.
    curl_easy_pause(easy, CURLPAUSE_CONT);
  }

  std::string_view hand_out() {
    std::swap(current, pending);
    pending.clear();
    resume();
    return current;
  }
};

struct HttpClient::Impl {
  HttpOptions options;
  std::string roots;  // PEM: built-in, then the extra ones

  [[nodiscard]] std::expected<std::unique_ptr<HttpResponse::Impl>, HttpError> start(
      const url::Url& address) const {
    auto t = std::make_unique<HttpResponse::Impl>();
    t->multi.multi = curl_multi_init();
    t->easy = curl_easy_init();
    if (t->multi.multi == nullptr || t->easy == nullptr) {
      return std::unexpected(with_url("error sending request", address));
    }
    t->headers = curl_slist_append(nullptr, "Accept: */*");
    const ProxyChoice proxy = proxy_for(address.scheme());
    // curl copies the blob; it never writes through the pointer.
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
    CURL* e = t->easy;
    bool ok = true;
    auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
    set(curl_easy_setopt(e, CURLOPT_URL, address.href().c_str()));
    // Our parser has already normalised the path; send it as serialised.
    set(curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L));
    set(curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(e, CURLOPT_HTTPGET, 1L));
    set(curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
    const std::string user_agent = "Kestrow-Launcher/" + std::string(k_launcher_version);
    set(curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str()));  // curl copies it
    set(curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers));
    set(curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L));
    const long connect_ms = options.connect_timeout.count();  // curl reads a long
    set(curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms));
    set(curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L));
    set(curl_easy_setopt(e, CURLOPT_BUFFERSIZE, k_receive_buffer));
    // Only the roots carried in the program: no CA file, no CA folder.
    set(curl_easy_setopt(e, CURLOPT_CAINFO, nullptr));
    set(curl_easy_setopt(e, CURLOPT_CAPATH, nullptr));
    set(curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob));
    set(curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, nullptr));
    set(curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, nullptr));
    set(curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(e, CURLOPT_PROXY, proxy.proxy.c_str()));
    set(curl_easy_setopt(e, CURLOPT_NOPROXY, proxy.no_proxy.c_str()));
    set(curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    set(curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_socket));
    set(curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::on_header));
    set(curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get()));
    set(curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::on_body));
    set(curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get()));
    if (!ok || curl_multi_add_handle(t->multi.multi, e) != CURLM_OK) {
      return std::unexpected(with_url("error sending request", address));
    }
    for (;;) {
      t->perform();
      if (t->head_done || t->done) break;
      t->wait(k_poll_ms);
    }
    if (!t->head_done) return std::unexpected(with_url("error sending request", address));
    return t;
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const {
  return m_impl->status;
}

std::optional<std::uint64_t> HttpResponse::announced_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(m_impl->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK ||
      length < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(length);
}

std::expected<std::optional<std::string_view>, HttpError> HttpResponse::next_chunk() {
  Impl& t = *m_impl;
  t.current.clear();
  for (;;) {
    if (t.pending.size() >= k_chunk_target || (t.done && !t.pending.empty())) return t.hand_out();
    if (t.done) {
      if (t.result != CURLE_OK) return std::unexpected(decoding_error());
      return std::nullopt;
    }
    t.resume();
    t.perform();
    if (t.done || t.paused || t.pending.size() >= k_chunk_target) continue;
    if (t.pending.empty()) {
      t.wait(k_poll_ms);
      continue;
    }
    // Some data is here: gather more while it keeps coming, briefly.
    const auto waited = std::chrono::steady_clock::now() - t.pending_since;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(k_gather_window - waited);
    if (left.count() <= 0 || t.wait(static_cast<int>(left.count())) == 0) return t.hand_out();
  }
}

std::expected<bool, HttpError> HttpResponse::next_chunk_into(std::string& buffer) {
  auto chunk = next_chunk();
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  if (!*chunk) return false;
  std::swap(buffer, m_impl->current);
  return true;
}

std::expected<std::string, HttpError> HttpResponse::text(std::size_t limit) {
  const auto past_limit = [] { return std::unexpected(HttpError(k_body_past_limit)); };
  if (const auto announced = announced_length(); announced && *announced > limit) {
    return past_limit();
  }
  std::string body;
  for (;;) {
    auto chunk = next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error()));
    const auto& piece = *chunk;
    if (!piece) return body;
    if (piece->size() > limit - body.size()) return past_limit();
    body.append(*piece);
  }
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

std::expected<HttpClient, std::string> HttpClient::create(const HttpOptions& options) {
  if (!global_init()) return std::unexpected("curl_global_init failed");
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return std::unexpected("libcurl was built without TLS support");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->roots = std::string(detail::ca_bundle_pem());
  impl->roots += '\n';
  impl->roots += options.extra_root_pem;
  return HttpClient(std::move(impl));
}

std::expected<HttpResponse, HttpError> HttpClient::get(std::string_view url_text, Redirects rule) {
  auto parsed = url::parse(url_text);
  if (!parsed) return std::unexpected(HttpError{"builder error"});
  url::Url current = *std::move(parsed);
  if (!current.has_host() || current.hostname().empty()) {
    return std::unexpected(with_url("builder error", current));
  }
  if (current.scheme() != "http" && current.scheme() != "https") {
    return std::unexpected(with_url("builder error", current));
  }

  for (int redirects = 0;;) {
    auto started = m_impl->start(current);
    if (!started) return std::unexpected(std::move(started.error()));
    std::unique_ptr<HttpResponse::Impl> t = *std::move(started);

    if (const auto& location = t->location; is_redirect_status(t->status) && location) {
      // A Location that does not parse leaves this response as the final one.
      if (auto next = url::parse(*location, &current)) {
        if (redirects == k_max_redirects) {
          return std::unexpected(with_url("error following redirect", current));
        }
        if (next->scheme() != "http" && next->scheme() != "https") {
          return std::unexpected(with_url("builder error", *next));
        }
        if (rule == Redirects::keep_tls && current.scheme() == "https" &&
            next->scheme() == "http") {
          return std::unexpected(with_url("error following redirect", current));
        }
        ++redirects;
        current = *std::move(next);
        continue;
      }
    }

    if (t->status >= 400 && t->status <= 499) {
      return std::unexpected(
          with_url("HTTP status client error" + status_part(t->status, t->reason), current));
    }
    if (t->status >= 500 && t->status <= 599) {
      return std::unexpected(
          with_url("HTTP status server error" + status_part(t->status, t->reason), current));
    }
    return HttpResponse(std::move(t));
  }
}

}  // namespace kestrow::update
