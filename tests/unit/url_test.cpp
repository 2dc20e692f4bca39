// resolve_download_url, the parser's failure texts, and cases the conformance
// data in tests/data does not cover.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "update/download_url.hpp"
#include "update/url.hpp"

namespace {

using kestrow::update::resolve_download_url;

// ok selects whether want is compared with the resolved URL or with the error text.
struct ResolveCase {
  const char* manifest;
  const char* reference;
  const char* want;  // the URL, or the whole failure text
  bool ok;
};

TEST(ResolveDownloadUrl, ResolvesAgainstTheManifestUrl) {
  constexpr const char* manifest =
      "https://updates.example.com:8443/builds/manifest.json?ch=beta#x";
  // Failures carry a prefix naming which input broke, manifest or download, followed by the bare
  // parser text. Successes show the reference resolved against the manifest URL: the fragment is
  // always dropped, an empty reference keeps the query, surrounding whitespace is trimmed, an
  // inner space is percent-encoded, default ports and dot segments are removed, and hosts are
  // lowercased or converted to their ASCII form. For a special scheme, extra slashes are skipped,
  // so the text after three slashes becomes the host.
  const std::vector<ResolveCase> cases = {
      {manifest, "client-1.2.zip", "https://updates.example.com:8443/builds/client-1.2.zip", true},
      {manifest, "/files/c.zip", "https://updates.example.com:8443/files/c.zip", true},
      {manifest, "//cdn.example.net/c.zip", "https://cdn.example.net/c.zip", true},
      {manifest, "../c.zip", "https://updates.example.com:8443/c.zip", true},
      {manifest, "?ch=stable", "https://updates.example.com:8443/builds/manifest.json?ch=stable",
       true},
      {manifest, "", "https://updates.example.com:8443/builds/manifest.json?ch=beta", true},
      {manifest, "client build.zip", "https://updates.example.com:8443/builds/client%20build.zip",
       true},
      {manifest, "  c.zip\n", "https://updates.example.com:8443/builds/c.zip", true},
      {manifest, "HTTPS://CDN.Example.NET:443/a/./b/../c.zip", "https://cdn.example.net/a/c.zip",
       true},
      {manifest, "http://[0:0::1]:80/c.zip", "http://[::1]/c.zip", true},
      {manifest, "https://bücher.example/c.zip", "https://xn--bcher-kva.example/c.zip", true},
      {"updates.example.com/manifest.json", "c.zip",
       "Bad manifest URL: relative URL without a base", false},
      {"", "https://cdn.example.net/c.zip", "Bad manifest URL: relative URL without a base", false},
      {"https://updates.example.com:99999/m.json", "c.zip", "Bad manifest URL: invalid port number",
       false},
      {"mailto:ops@example.com", "c.zip",
       "Bad download URL: relative URL with a cannot-be-a-base base", false},
      // An absolute reference does not need a base that can be one.
      {"mailto:ops@example.com", "https://cdn.example.net/c.zip", "https://cdn.example.net/c.zip",
       true},
      {manifest, "https://bad host/c.zip", "Bad download URL: invalid domain character", false},
      {manifest, "https:///c.zip", "https://c.zip/", true},
      {manifest, "https://user@/c.zip", "Bad download URL: empty host", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.manifest) + " + " + c.reference);
    const auto got = resolve_download_url(c.manifest, c.reference);
    if (c.ok) {
      // The streamed message is built only when the assertion fails, which is exactly when error()
      // is present.
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.want);
    } else {
      // Likewise *got is read only when a value exists.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

// Every failure maps to one of the nine texts.
TEST(UrlParse, FailureTexts) {
  // Checked against the bare parser texts, without the prefix resolve_download_url adds. A port
  // past 65535, a non-digit port and a digit string far too long for any integer all report the
  // same port error. The non-special foo scheme still validates bracketed hosts and forbidden host
  // characters, and input beginning with a digit has no scheme, so it is a relative reference with
  // no base.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://", "empty host"},
      {"https://:443/", "empty host"},
      {"http://user:pass@/x", "empty host"},
      {"https://\xEF\xBF\xBD.com/", "invalid international domain name"},
      {"https://a\xE2\x80\x8C"
       "b.example/",
       "invalid international domain name"},
      {"https://xn--a.\xC3\x9F/", "invalid international domain name"},
      {"https://h:65536/", "invalid port number"},
      {"https://h:8a/", "invalid port number"},
      {"https://h:99999999999999999999999/", "invalid port number"},
      {"https://1.2.3.256/", "invalid IPv4 address"},
      {"https://0x100000000/", "invalid IPv4 address"},
      {"https://1.2.3.4.5/", "invalid IPv4 address"},
      {"https://[::1/", "invalid IPv6 address"},
      {"https://[1::2::3]/", "invalid IPv6 address"},
      {"https://[::1.2.3.256]/", "invalid IPv6 address"},
      {"foo://[x]/", "invalid IPv6 address"},
      {"https://a b/", "invalid domain character"},
      {"https://a%20b/", "invalid domain character"},
      {"https://a%7Fb/", "invalid domain character"},
      {"https://a^b/", "invalid domain character"},
      {"foo://a<b/", "invalid domain character"},
      {"example.com/manifest.json", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1http://example.com/", "relative URL without a base"},
  };
  for (const auto& [input, want] : cases) {
    const auto got = kestrow::url::parse(input);
    // href() is called only when the assertion fails, that is, when the input parsed.
    ASSERT_FALSE(got.has_value()) << input << " parsed as " << got->href();
    EXPECT_EQ(got.error(), want) << input;
  }
  const auto mail = kestrow::url::parse("mailto:ops@example.com");
  ASSERT_TRUE(mail.has_value());
  // The second argument is a pointer to the base URL; mail must outlive the call.
  const auto relative = kestrow::url::parse("c.zip", &*mail);
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error(), "relative URL with a cannot-be-a-base base");
  // A fragment alone is fine against such a base.
  const auto fragment = kestrow::url::parse("#top", &*mail);
  ASSERT_TRUE(fragment.has_value());
  EXPECT_EQ(fragment->href(), "mailto:ops@example.com#top");
}

TEST(UrlParse, RefusesInputPastFourGigabytes) {
  // Reserved but never touched: the length alone must refuse it.
  const std::size_t size = std::size_t{1} << 32 | 1;
  // A read-only anonymous mapping with MAP_NORESERVE: its pages are backed only if touched, so a
  // parser that checks the length first costs no memory.
  void* memory = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  const auto got = kestrow::url::parse(std::string_view(static_cast<const char*>(memory), size));
  // Unmapped before the assertions so that a failing ASSERT cannot skip the munmap.
  munmap(memory, size);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "URLs more than 4 GB are not supported");
}

TEST(UrlParse, ComponentsForTheHttpClient) {
  // Scheme and host are lowercased, while the percent-escape in the username is kept as written.
  const auto url = kestrow::url::parse("HTTPS://Us%65r:pw@Updates.Example.COM:8443/a/b?q#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://Us%65r:pw@updates.example.com:8443/a/b?q#f");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->hostname(), "updates.example.com");
  EXPECT_EQ(url->port_number(), std::optional<std::uint16_t>(8443));
  EXPECT_TRUE(url->has_host());
  EXPECT_TRUE(url->is_special());

  const auto plain = kestrow::url::parse("http://127.0.0.1:80/");
  ASSERT_TRUE(plain.has_value());
  // A port equal to the scheme's default is dropped and reads as nullopt.
  EXPECT_EQ(plain->port_number(), std::nullopt);  // the default port is dropped

  const auto v6 = kestrow::url::parse("http://[::1]:0/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->hostname(), "[::1]");
  // Port zero is kept and is distinct from having no port.
  EXPECT_EQ(v6->port_number(), std::optional<std::uint16_t>(0));

  const auto file = kestrow::url::parse("file:///C:/games/x.zip");
  ASSERT_TRUE(file.has_value());
  // A file URL has a host even when that host is empty.
  EXPECT_TRUE(file->has_host());
  EXPECT_EQ(file->hostname(), "");

  const auto opaque = kestrow::url::parse("mailto:ops@example.com");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->is_special());
}

TEST(UrlParse, ResultServesAsBaseAndSurvivesCopies) {
  auto first = kestrow::url::parse("https://u.example/a/b/m.json");
  ASSERT_TRUE(first.has_value());
  // A copy taken before first is reassigned; parsing below against the copy proves it shares
  // nothing with first.
  const kestrow::url::Url base = *first;
  first = kestrow::url::parse("https://other.example/");  // the copy must not follow
  // From the path /a/b/m.json, the last segment is replaced and ".." then removes b, giving /a/c/.
  auto second = kestrow::url::parse("../c/", &base);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->href(), "https://u.example/a/c/");
  // A parse result is itself usable as a base for the next parse.
  const auto third = kestrow::url::parse("d.zip?x", &*second);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->href(), "https://u.example/a/c/d.zip?x");
}

TEST(UrlParse, IllFormedUtf8BecomesReplacementCharacters) {
  const auto url = kestrow::url::parse("https://h/\xFF\xC3(?\xE2\x82#\x80");
  ASSERT_TRUE(url.has_value());
  // The path, query and fragment each carry their own replacements, and the delimiters between
  // them survive.
  EXPECT_EQ(url->href(), "https://h/%EF%BF%BD%EF%BF%BD(?%EF%BF%BD#%EF%BF%BD");
}

}  // namespace
