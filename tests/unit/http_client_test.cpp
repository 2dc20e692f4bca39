/*
 * Drives HttpClient against local TestServer instances, plain and TLS, and checks what it sends,
 * how it follows redirects, how it turns failures into error strings, how it streams bodies, which
 * roots it trusts and how it picks proxies from the environment. HttpClientTest clears every proxy
 * variable in SetUp and builds clients that trust the shared test CA, so each test starts with
 * direct connections and can reach the TLS server. Errors are strings of the form kind for url
 * (address), and error_of flattens a result into that string, so most checks compare one whole
 * string.
 */
#include "update/http_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fixtures/env_var.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/test_ca.hpp"
#include "fixtures/test_server.hpp"
#include "update/ca_bundle.hpp"

namespace kestrow::update {
namespace {

using test::Request;
using test::Response;
using test::ScopedEnv;
using test::TestServer;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both letter cases of every proxy variable are cleared, so the machine's own settings cannot
    // send test traffic through a proxy; the changes are held in m_env for the test.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      m_env.set(name, std::nullopt);
    }
  }

  // Builds a client that takes the shared test CA's root as an extra root, with a connect timeout
  // of ten seconds unless given one; a failed create is recorded as a test failure before the
  // value is taken.
  static HttpClient client(std::chrono::milliseconds connect_timeout = std::chrono::seconds(10)) {
    HttpOptions options;
    options.extra_root_pem = test::shared_test_ca().root_pem();
    options.connect_timeout = connect_timeout;
    auto c = HttpClient::create(options);
    EXPECT_TRUE(c.has_value());
    return *std::move(c);
  }

  // Returns the error text, or a message naming the status when the request succeeded, so an
  // unexpected success fails the string comparison with a readable value.
  static std::string error_of(std::string_view url, HttpClient c = client()) {
    auto r = c.get(url);
    if (r) return "(no error, status " + std::to_string(r->status()) + ")";
    return r.error();
  }

  ScopedEnv m_env;
};

TEST_F(HttpClientTest, SendsFixedHeadersOverHttp11Only) {
  auto server = TestServer::https();
  server->route("/m", Response::text("hello"));
  auto c = client();
  auto r = c.get(server->url("/m"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status(), 200);
  auto body = r->text();
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "hello");

  const auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Request& q = reqs[0];
  EXPECT_EQ(q.method, "GET");
  EXPECT_EQ(q.version, "HTTP/1.1");
  // Exactly one User-Agent and one Accept header are sent, and neither Accept-Encoding nor Cookie
  // is.
  EXPECT_EQ(q.header("User-Agent"), "Kestrow-Launcher/0.1.0");
  EXPECT_EQ(q.header_count("User-Agent"), 1u);
  EXPECT_EQ(q.header("Accept"), "*/*");
  EXPECT_EQ(q.header_count("Accept"), 1u);
  EXPECT_FALSE(q.header("Accept-Encoding"));
  EXPECT_FALSE(q.header("Cookie"));
  // The TLS handshake offers only http/1.1 through ALPN, matching the request line checked above.
  EXPECT_EQ(q.alpn_offered, std::vector<std::string>{"http/1.1"});
}

TEST_F(HttpClientTest, FollowsTenRedirectsAndRefusesTheEleventh) {
  TestServer server;
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
  // Locations in every relative form, each resolved against the current URL.
  const std::vector<std::pair<int, std::string>> hops = {
      {301, "r1"},           {302, "/a/../r2"},
      {303, origin + "/r3"}, {307, "//127.0.0.1:" + std::to_string(server.port()) + "/r4"},
      {308, "./r5?q=1"},     {302, "r6#frag"},
      {302, "/r7"},          {302, "/r8"},
      {302, "/r9"},          {302, "/r10"},
  };
  // Route /ri answers with hop i, so /r0 leads to r1, /r1 through /a/../r2 to /r2 and so on, until
  // /r9 points to /r10, which answers with text: ten redirects and eleven requests.
  server.route("/r0", Response::redirect(hops[0].second, hops[0].first));
  for (std::size_t i = 1; i < hops.size(); ++i) {
    server.route("/r" + std::to_string(i), Response::redirect(hops[i].second, hops[i].first));
  }
  server.route("/r10", Response::text("arrived"));

  auto r = client().get(server.url("/r0"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r->text(), "arrived");
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 11u);
  // The hop served at /r4, ./r5?q=1, keeps its query in the target of the sixth request.
  EXPECT_EQ(reqs[5].target, "/r5?q=1");
  // Every hop, 307 and 308 included, is sent as GET, the method of the first request.
  for (const auto& q : reqs) EXPECT_EQ(q.method, "GET");

  // One more hop in front makes eleven.
  server.route("/start", Response::redirect("/r0"));
  // /start, /r0 up to /r9 make eleven requests and /r9's redirect would be the eleventh, so the
  // error carries /r9, the address whose redirect was refused.
  EXPECT_EQ(error_of(server.url("/start")), "error following redirect for url (" + origin + "/r9)");
}

TEST_F(HttpClientTest, RedirectToAnotherSchemeIsABuilderError) {
  TestServer server;
  server.route("/ftp", Response::redirect("ftp://127.0.0.1/file"));
  server.route("/file", Response::redirect("FILE:///etc/passwd"));
  EXPECT_EQ(error_of(server.url("/ftp")), "builder error for url (ftp://127.0.0.1/file)");
  // The scheme appears lower-cased in the error, so the reported address is the parsed URL rather
  // than the raw Location header.
  EXPECT_EQ(error_of(server.url("/file")), "builder error for url (file:///etc/passwd)");
}

// Only a request that asks for it refuses to leave TLS; the hop that would
// is the address of the refusal.
TEST_F(HttpClientTest, RedirectFromTlsToPlainIsFollowedUnlessRefused) {
  auto tls = TestServer::https();
  TestServer plain;
  plain.route("/b", Response::text("plain"));
  tls->route("/b", Response::text("tls"));
  tls->route("/down", Response::redirect(plain.url("/b")));
  plain.route("/up", Response::redirect(tls->url("/b")));
  auto c = client();

  // Without keep_tls a hop from TLS to plain HTTP is followed.
  auto followed = c.get(tls->url("/down"));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(*followed->text(), "plain");
  // The scheme in any letter case.
  tls->route("/DOWN",
             Response::redirect("HTTP://127.0.0.1:" + std::to_string(plain.port()) + "/b"));
  for (const char* path : {"/down", "/DOWN"}) {
    // With keep_tls the hop is refused, for either letter case of the target scheme, and the error
    // names the TLS address that answered with it.
    auto refused = c.get(tls->url(path), Redirects::keep_tls);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "error following redirect for url (" + tls->url(path) + ")");
  }
  // keep_tls still allows the opposite direction, from plain to TLS.
  auto up = c.get(plain.url("/up"), Redirects::keep_tls);
  ASSERT_TRUE(up) << up.error();
  EXPECT_EQ(*up->text(), "tls");
  EXPECT_EQ(plain.request_count(), 2u);  // the followed hop and "/up"
}

TEST_F(HttpClientTest, UnusableUrlsFailBeforeSending) {
  // Strings that do not parse, or parse with no host, give builder error without an address;
  // parsed URLs with schemes such as file, mailto or ftp carry theirs.
  EXPECT_EQ(error_of(""), "builder error");
  EXPECT_EQ(error_of("not a url"), "builder error");
  EXPECT_EQ(error_of("https://"), "builder error");
  EXPECT_EQ(error_of("file:///tmp/x"), "builder error for url (file:///tmp/x)");
  EXPECT_EQ(error_of("mailto:someone@example.com"),
            "builder error for url (mailto:someone@example.com)");
  EXPECT_EQ(error_of("ftp://127.0.0.1/x"), "builder error for url (ftp://127.0.0.1/x)");
}

// One status row: reason is the phrase the server sends, raw_status_line when set is the whole
// status line it writes, and expected_prefix is the error text before the for url part.
struct StatusCase {
  const char* name;
  int status;
  std::optional<std::string> reason;
  std::optional<std::string> raw_status_line;
  std::string expected_prefix;  // empty: passes the status check
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name << " (" << c.status << ")";
}

// Derives from HttpClientTest so each row also starts with the proxy variables cleared.
class StatusCheckTest : public HttpClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusCheckTest, FinalStatus) {
  const StatusCase& c = GetParam();
  TestServer server;
  Response res = Response::text("body");
  res.status = c.status;
  res.reason = c.reason;
  res.raw_status_line = c.raw_status_line;
  // A 304 answer carries no body, so the text body is dropped for that row.
  if (c.status == 304) res.body.clear();
  server.route("/s", res);
  auto r = client().get(server.url("/s"));
  if (c.expected_prefix.empty()) {
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->status(), c.status);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected_prefix + " for url (" + server.url("/s") + ")");
  }
}

// In these rows 404 and 418 fail as client errors and 503 and 599 as server errors, while 200,
// 304, a 302 without Location and the out-of-range 600 and 999 come back as responses. A missing
// phrase, even with no space after the code, reads as 404 followed by a space; in OddPhrase quotes
// and backslashes get a backslash, the tab shows as \t, and other control and non-ASCII bytes show
// as lower-case \x escapes.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusCheckTest,
    ::testing::Values(
        StatusCase{"NotFound", 404, "Not Found", {}, "HTTP status client error (404 Not Found)"},
        StatusCase{"NoPhrase", 404, "", {}, "HTTP status client error (404 )"},
        StatusCase{"NoBlankAfterCode", 404, {}, "HTTP/1.1 404", "HTTP status client error (404 )"},
        StatusCase{"Unavailable",
                   503,
                   "Service Unavailable",
                   {},
                   "HTTP status server error (503 Service Unavailable)"},
        StatusCase{"OddPhrase",
                   503,
                   "Back \"soon\"\x7f\t\\ \xC3\xA9 ok",
                   {},
                   "HTTP status server error (503 Back \\\"soon\\\"\\x7f\\t\\\\ \\xc3\\xa9 ok)"},
        StatusCase{
            "Teapot", 418, "I'm a teapot", {}, "HTTP status client error (418 I'm a teapot)"},
        StatusCase{"Edge599", 599, "x", {}, "HTTP status server error (599 x)"},
        StatusCase{"Ok", 200, {}, {}, ""}, StatusCase{"NotModified", 304, {}, {}, ""},
        StatusCase{"RedirectWithoutLocation", 302, {}, {}, ""},
        StatusCase{"Six", 600, "Beyond", {}, ""}, StatusCase{"Nine", 999, "Far", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, StatusErrorCarriesTheFinalAddress) {
  TestServer server;
  server.route("/old", Response::redirect("/gone"));
  Response gone;
  gone.status = 410;
  gone.reason = "Gone";
  server.route("/gone", gone);
  // The status error names /gone, the address that gave the 410, not /old, which was asked for.
  EXPECT_EQ(error_of(server.url("/old")),
            "HTTP status client error (410 Gone) for url (" + server.url("/gone") + ")");
}

TEST_F(HttpClientTest, BodyCutOffMidwayIsADecodingError) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto server = tls ? TestServer::https() : std::make_unique<TestServer>();
    // The server promises 1,000,000 bytes but sends only 300,000 before ending, over plain HTTP
    // and TLS alike.
    Response cut = Response::text(std::string(300'000, 'x'));
    cut.content_length = 1'000'000;
    server->route("/cut", cut);
    auto c = client();

    auto whole = c.get(server->url("/cut"));
    ASSERT_TRUE(whole) << whole.error();
    // The response itself arrives; text() fails only once the body runs short.
    auto text = whole->text();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "error decoding response body");

    auto streamed = c.get(server->url("/cut"));
    ASSERT_TRUE(streamed);
    std::size_t received = 0;
    std::optional<HttpError> failure;
    // next_chunk yields an error, a chunk, or an empty value at the end; a cut body must end in
    // the error, not in the empty end.
    for (;;) {
      auto chunk = streamed->next_chunk();
      if (!chunk) {
        failure = chunk.error();
        break;
      }
      if (!*chunk) break;
      received += (*chunk)->size();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "error decoding response body");
    // The chunks handed out before the error add up to no more than was sent.
    EXPECT_LE(received, 300'000u);
  }
}

TEST_F(HttpClientTest, StreamsALargeBodyFromDiskInOrder) {
  test::TempDir dir;
  const auto path = dir.path() / "big.bin";
  // 48 MiB plus 12345 bytes, so the last block written is a partial one.
  constexpr std::size_t k_size = 48 * 1024 * 1024 + 12345;
  {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 16, '\0');
    for (std::size_t done = 0; done < k_size;) {
      for (std::size_t i = 0; i < block.size(); ++i) {
        // Each byte is a fixed function of its offset, so the reader can check any byte without
        // keeping the file.
        block[i] = static_cast<char>((done + i) * 2654435761u >> 13);
      }
      const std::size_t n = std::min(block.size(), k_size - done);
      out.write(block.data(), static_cast<std::streamsize>(n));
      done += n;
    }
  }
  auto server = TestServer::https();
  server->route("/big", Response::file(path));
  auto r = client().get(server->url("/big"));
  ASSERT_TRUE(r) << r.error();
  std::size_t offset = 0;
  std::size_t chunks = 0;
  bool in_order = true;
  for (;;) {
    auto chunk = r->next_chunk();
    ASSERT_TRUE(chunk) << chunk.error();
    if (!*chunk) break;
    ASSERT_FALSE((*chunk)->empty());
    // Sampling every 4093rd byte of each chunk checks the order without comparing all 48 MiB.
    for (std::size_t i = 0; i < (*chunk)->size(); i += 4093) {
      const std::size_t at = offset + i;
      in_order = in_order && (**chunk)[i] == static_cast<char>(at * 2654435761u >> 13);
    }
    offset += (*chunk)->size();
    ++chunks;
  }
  EXPECT_TRUE(in_order);
  EXPECT_EQ(offset, k_size);
  // Ends stay ended.
  auto after = r->next_chunk();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_GT(chunks, 0u);
}

TEST_F(HttpClientTest, ConnectionsAreClosedOnExec) {
  TestServer server;
  Response big = Response::text(std::string(8 << 20, 'b'));
  server.route("/b", big);
  // The response is held, not read, while the descriptors are scanned below.
  auto r = client().get(server.url("/b"));
  ASSERT_TRUE(r) << r.error();
  int connections = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Only sockets whose peer is the test server's port count; descriptors that are not sockets,
    // or lead elsewhere, are skipped.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != server.port()) {
      continue;
    }
    ++connections;
    // FD_CLOEXEC keeps the connection from passing into a program the process executes.
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // One request leaves exactly one connection to the server.
  EXPECT_EQ(connections, 1);
}

TEST_F(HttpClientTest, ConnectionFailuresAreSendingErrors) {
  std::string refused_url;
  {
    TestServer gone;
    // The server is destroyed when the block ends, so its port refuses the connection.
    refused_url = gone.url("/x");
  }
  EXPECT_EQ(error_of(refused_url), "error sending request for url (" + refused_url + ")");

  TestServer mute;
  Response nothing;
  // This server accepts and closes without a reply, which also counts as a sending error.
  nothing.close_without_answer = true;
  mute.route("/x", nothing);
  EXPECT_EQ(error_of(mute.url("/x")), "error sending request for url (" + mute.url("/x") + ")");
}

TEST_F(HttpClientTest, CertificatesAreVerified) {
  // Signed by the test CA, but for another host name.
  TestServer other(test::TlsConfig{test::shared_test_ca().issue({"DNS:other.invalid"})});
  other.route("/", Response::text("x"));
  // A host name mismatch fails the handshake and is reported as a sending error.
  EXPECT_EQ(error_of(other.url("/")), "error sending request for url (" + other.url("/") + ")");

  // The right host, but a root the client does not carry.
  auto server = TestServer::https();
  server->route("/", Response::text("x"));
  // Default options carry no extra root, so the test CA's server is refused.
  auto plain = HttpClient::create(HttpOptions{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(error_of(server->url("/"), *std::move(plain)),
            "error sending request for url (" + server->url("/") + ")");
  // No request reached the server: the refusal happens during the handshake.
  EXPECT_EQ(server->request_count(), 0u);

  // Roots added through the options (the development host's --extra-root).
  HttpOptions extra;
  extra.extra_root_pem = test::shared_test_ca().root_pem();
  auto with_extra = HttpClient::create(extra);
  ASSERT_TRUE(with_extra);
  auto r = with_extra->get(server->url("/"));
  EXPECT_TRUE(r) << r.error();
}

TEST_F(HttpClientTest, BuiltInRootsHoldIsrgRootX1) {
  // Parses the built-in bundle with OpenSSL and collects each certificate's common name; the loop
  // ends when PEM_read_bio_X509 finds no further certificate.
  const auto pem = detail::ca_bundle_pem();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ASSERT_NE(bio, nullptr);
  std::vector<std::string> names;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    names.emplace_back(cn);
    X509_free(cert);
  }
  BIO_free(bio);
  // More than 100 roots, including the one named below.
  EXPECT_GT(names.size(), 100u);
  EXPECT_NE(std::ranges::find(names, "ISRG Root X1"), names.end());
}

// The program trusts exactly the roots kept in the repository, whatever the
// building machine's own store holds.
TEST_F(HttpClientTest, BuiltInRootsAreTheRepositoryFile) {
  std::ifstream in(test::source_dir() / "src/update/ca_roots.pem", std::ios::binary);
  ASSERT_TRUE(in);
  const std::string file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The size check reports a length mismatch by itself before the comparison of every byte.
  EXPECT_EQ(file.size(), detail::ca_bundle_pem().size());
  EXPECT_TRUE(file == detail::ca_bundle_pem());
}

// A listener whose accept queue is full: further connection attempts are
// never answered.
class FullListenQueue {
 public:
  // Binds loopback on a port the kernel picks, listens with a backlog of 0 and starts four
  // non-blocking connects that are never accepted, filling the queue; any setup failure is
  // recorded and the object is left part built.
  FullListenQueue() {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) {
      ADD_FAILURE() << "socket: " << std::strerror(errno);
      return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(m_listener, 0) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "listener: " << std::strerror(errno);
      return;
    }
    m_port = ntohs(addr.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        ADD_FAILURE() << "socket: " << std::strerror(errno);
        return;
      }
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      m_fillers.push_back(fd);
    }
  }
  // Closing the fillers and the listener frees the port when the test ends.
  ~FullListenQueue() {
    for (int fd : m_fillers) ::close(fd);
    ::close(m_listener);
  }
  [[nodiscard]] std::uint16_t port() const { return m_port; }

 private:
  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::vector<int> m_fillers;
};

TEST_F(HttpClientTest, ConnectTimeOutIsASendingError) {
  FullListenQueue queue;
  const std::string url = "http://127.0.0.1:" + std::to_string(queue.port()) + "/manifest.json";
  // With a 300 ms connect timeout the unanswered connect ends as a sending error instead of
  // waiting.
  EXPECT_EQ(error_of(url, client(std::chrono::milliseconds(300))),
            "error sending request for url (" + url + ")");
}

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironment) {
  TestServer origin;
  origin.route("/p", Response::text("direct"));
  TestServer proxy_a;
  TestServer proxy_b;
  const std::string target = origin.url("/p");
  // Proxies receive the whole URL as the request target, so their routes are keyed by that URL
  // rather than by a path.
  proxy_a.route(target, Response::text("via a"));
  proxy_b.route(target, Response::text("via b"));

  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string body;
  };
  const std::string a = proxy_a.url("");
  const std::string b = "127.0.0.1:" + std::to_string(proxy_b.port());  // no scheme: http
  // The rows show the lower-case http_proxy winning over HTTP_PROXY unless it is empty, HTTP_PROXY
  // winning over all_proxy, ALL_PROXY used when nothing more specific is set, HTTPS_PROXY ignored
  // for an http target, and a no-proxy list naming the host, alone, among others or as *, sending
  // the request direct, while an unrelated entry does not.
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", a}}, "via a"},
      {{{"http_proxy", b}}, "via b"},
      {{{"http_proxy", a}, {"HTTP_PROXY", b}}, "via a"},
      {{{"http_proxy", ""}, {"HTTP_PROXY", b}}, "via b"},
      {{{"ALL_PROXY", b}}, "via b"},
      {{{"HTTP_PROXY", a}, {"all_proxy", b}}, "via a"},
      {{{"HTTPS_PROXY", a}}, "direct"},
      {{{"HTTP_PROXY", a}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {{{"HTTP_PROXY", a}, {"no_proxy", "example.com,127.0.0.1"}}, "direct"},
      {{{"HTTP_PROXY", a}, {"NO_PROXY", "*"}}, "direct"},
      {{{"HTTP_PROXY", a}, {"NO_PROXY", "example.com"}}, "via a"},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    std::string trace;
    for (const auto& [name, value] : c.env) {
      env.set(name, value);
      trace += name + "=" + value + " ";
    }
    SCOPED_TRACE(trace);
    auto r = client().get(target);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r->text(), c.body);
  }
  const auto seen = proxy_a.requests();
  ASSERT_FALSE(seen.empty());
  // The first request proxy a saw uses the absolute URL as its target and keeps the fixed
  // User-Agent.
  EXPECT_EQ(seen[0].target, target);
  EXPECT_EQ(seen[0].header("User-Agent"), "Kestrow-Launcher/0.1.0");
}

TEST_F(HttpClientTest, UnreachableProxyIsASendingError) {
  std::string dead;
  {
    TestServer gone;
    dead = gone.url("");
  }
  // An https target goes through HTTPS_PROXY, here the address of a server already destroyed.
  m_env.set("HTTPS_PROXY", dead);
  const std::string url = "https://127.0.0.1:1/m";
  // The error carries the target URL, not the proxy's.
  EXPECT_EQ(error_of(url), "error sending request for url (" + url + ")");
}

}  // namespace
}  // namespace kestrow::update
