// The "check" command end to end: the real dispatch on a headless host
// against a loopback update server, with the data folder in a temporary
// folder.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "fixtures/address_space.hpp"
#include "fixtures/answers.hpp"
#include "fixtures/env_var.hpp"
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/test_ca.hpp"
#include "fixtures/test_server.hpp"
#include "launcher/commands.hpp"
#include "launcher/headless.hpp"
#include "launcher/launcher.hpp"
#include "shell/command.hpp"
#include "shell/headless.hpp"
#include "update/http_client.hpp"
#include "update/records.hpp"

namespace kestrow::launcher {
namespace {

using shell::Answer;
using test::rejected;
using test::resolved;

// A single windows build entry. Every manifest built below embeds it, so each one has a build for
// the platform that the check reports.
constexpr char k_build[] = R"({"url":"b.zip","sha256":"00","size":1,"exe":"game.exe"})";

// extra_client is spliced in right after the version's closing quote, so it must begin with a
// comma, as in R"(,"notes":"")". A non-empty launcher becomes the top-level "launcher" member. For
// example, manifest_json("1") gives
// {"client":{"version":"1","builds":{"windows":{…}}},"server":{"host":"play.example","port":7777}}.
std::string manifest_json(const std::string& version, const std::string& extra_client = "",
                          const std::string& launcher = "") {
  std::string json = R"({"client":{"version":")" + version + "\"" + extra_client +
                     R"(,"builds":{"windows":)" + k_build +
                     R"(}},"server":{"host":"play.example","port":7777})";
  // An empty argument leaves the member out entirely, which is a different manifest from one
  // passing the text "null".
  if (!launcher.empty()) json += ",\"launcher\":" + launcher;
  return json + "}";
}

using kestrow::test::EnvVar;

// Members are built in declaration order, so m_server and m_tmp exist before the two EnvVars read
// their URL and path, and m_host is built last.
class Check : public ::testing::Test {
 protected:
  // XDG_DATA_HOME points at the temporary folder and the manifest URL variable at the loopback
  // server. A fresh Launcher state is managed, so the data folder is data() and starts empty.
  Check()
      : m_xdg("XDG_DATA_HOME", m_tmp.path().c_str()),
        m_url("KESTROW_MANIFEST_URL", manifest_url().c_str()) {
    EXPECT_TRUE(m_host.app()->state().manage(std::make_shared<Launcher>()));
  }

  std::string manifest_url() const { return m_server.url("/manifest.json"); }
  std::filesystem::path data() const { return m_tmp.path() / "com.kestrow.launcher"; }

  void serve(std::string body) { m_server.route("/manifest.json", test::Response::text(body)); }

  void install_record(const std::string& json) { test::touch(data() / "installed.json", json); }

  // A call the host never settles fails the test, then turns into a rejection with "<unsettled>",
  // so any later comparison also fails visibly.
  Answer check() {
    auto answer = m_host.invoke("check");
    EXPECT_TRUE(answer) << "check was never answered";
    return answer.value_or(Answer{Answer::Kind::reject, "<unsettled>"});
  }

  // The manifest "install" and "play" would start from.
  std::expected<update::Manifest, Failure> stored() {
    // The state is looked up under the command name "install", and the copy is what that command
    // would read.
    auto state = launcher_state(*m_host.app(), "install");
    EXPECT_TRUE(state);
    return copy_stored_manifest(**state);
  }

  test::TestServer m_server;
  test::TempDir m_tmp;
  EnvVar m_xdg;
  EnvVar m_url;
  shell::HeadlessHost m_host{dispatch_command, headless_setup()};
};

TEST_F(Check, NothingInstalledGivesTheWholeStatus) {
  // The notes carry escaped quotes, a newline, a control character and a non-ASCII letter. The
  // expected answer shows they come back in the same JSON form.
  serve(manifest_json("1.2.0", R"(,"notes":"Fixes \"jumps\"\n\u0001 é")"));
  const std::string url = manifest_url();
  // With no installed.json, "installed" is null and needs_update is true; launcher_update is null
  // because the manifest has no launcher member.
  EXPECT_EQ(check(), resolved(R"({"platform":"windows","manifest_url":")" + url +
                              R"(","installed":null,"latest_version":"1.2.0",)"
                              R"("notes":"Fixes \"jumps\"\n\u0001 é","needs_update":true,)"
                              R"("server":"play.example:7777","launcher_update":null})"));
  auto manifest = stored();
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->client.version, "1.2.0");
  // Exactly one fetch, and the fetched manifest is kept for later commands.
  EXPECT_EQ(m_server.request_count(), 1u);
}

// needs_update is true whenever the installed text differs from the published one at all. A
// trailing blank, a suffix, a higher "2.0.0" and a leading zero all count, so no version ordering
// is applied.
TEST_F(Check, UpdateRuleComparesVersionsByteForByte) {
  serve(manifest_json("1.2.0"));
  struct Case {
    const char* installed;
    const char* needs_update;
  };
  for (const Case c : {Case{"1.2.0", "false"}, Case{"1.2.0 ", "true"}, Case{"1.2.0-RC", "true"},
                       Case{"2.0.0", "true"}, Case{"01.2.0", "true"}}) {
    SCOPED_TRACE(c.installed);
    // installed.json is rewritten before each check and read again every time; its record comes
    // back verbatim as "installed".
    install_record(std::string(R"({"version":")") + c.installed + R"(","exe":"bin/game"})");
    Answer a = check();
    ASSERT_EQ(a.kind, Answer::Kind::resolve) << a.text;
    EXPECT_NE(a.text.find(std::string(R"("installed":{"version":")") + c.installed +
                          R"(","exe":"bin/game"},)"),
              std::string::npos)
        << a.text;
    EXPECT_NE(a.text.find(std::string("\"needs_update\":") + c.needs_update + ","),
              std::string::npos)
        << a.text;
  }
  // Letter case matters.
  serve(manifest_json("Beta"));
  // "beta" against "Beta" differs only in letter case, and that alone still needs an update.
  install_record(R"({"version":"beta","exe":"g"})");
  EXPECT_NE(check().text.find(R"("needs_update":true)"), std::string::npos);
}

// Notes that are empty stay "", while notes that are missing or null both give null. The server
// member is host and port joined by one colon, without brackets, so "::1" with port 0 gives
// "::1:0" and an empty host gives ":65535".
TEST_F(Check, NotesAndServerAreCopiedAsPublished) {
  struct Case {
    std::string body;
    std::string notes;
    std::string server;
  };
  const Case cases[] = {
      {manifest_json("1", R"(,"notes":"")"), R"("notes":"")", R"("server":"play.example:7777")"},
      {manifest_json("1"), R"("notes":null)", R"("server":"play.example:7777")"},
      {manifest_json("1", R"(,"notes":null)"), R"("notes":null)",
       R"("server":"play.example:7777")"},
      {R"({"client":{"version":"1","builds":{"windows":)" + std::string(k_build) +
           R"(}},"server":{"host":"::1","port":0}})",
       R"("notes":null)", R"("server":"::1:0")"},
      {R"({"client":{"version":"1","builds":{"windows":)" + std::string(k_build) +
           R"(}},"server":{"host":"","port":65535}})",
       R"("notes":null)", R"("server":":65535")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    serve(c.body);
    Answer a = check();
    ASSERT_EQ(a.kind, Answer::Kind::resolve) << a.text;
    // The commas on both sides anchor each match to a whole member, so a match can't come from
    // inside some other value.
    EXPECT_NE(a.text.find("," + c.notes + ","), std::string::npos) << a.text;
    EXPECT_NE(a.text.find("," + c.server + ","), std::string::npos) << a.text;
  }
}

// Every case here gives null except those with a version other than "0.1.0" and a parseable
// windows link. The key must be exactly "windows". A relative link resolves against the manifest
// URL, so "dl/launcher.exe" becomes base + "dl/launcher.exe" and "/l.exe" becomes base + "l.exe".
TEST_F(Check, LauncherOfferRule) {
  const std::string base = m_server.url("/");
  struct Case {
    std::string launcher;  // "" : no launcher member
    std::string expected;
  };
  const Case cases[] = {
      {"", "null"},
      {"null", "null"},
      {R"({"version":"0.1.0","downloads":{"windows":"https://x.example/l.exe"}})", "null"},
      {R"({"version":"0.2.0"})", "null"},
      {R"({"version":"0.2.0","downloads":{}})", "null"},
      {R"({"version":"0.2.0","downloads":{"Windows":"l.exe"}})", "null"},
      {R"({"version":"0.2.0","downloads":{"windows":"http://[bad"}})", "null"},
      {R"({"version":"0.2.0","downloads":{"windows":"dl/launcher.exe"}})",
       "\"" + base + "dl/launcher.exe\""},
      // Any other text is an offer, an older version or a trailing blank too.
      {R"({"version":"0.0.9","downloads":{"windows":"https://x.example/l.exe"}})",
       "\"https://x.example/l.exe\""},
      {R"({"version":"0.1.0 ","downloads":{"windows":"/l.exe"}})", "\"" + base + "l.exe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launcher);
    serve(manifest_json("1", "", c.launcher));
    Answer a = check();
    ASSERT_EQ(a.kind, Answer::Kind::resolve) << a.text;
    // ends_with also pins launcher_update as the last member of the answer.
    EXPECT_TRUE(a.text.ends_with(",\"launcher_update\":" + c.expected + "}")) << a.text;
  }
}

// After one good check, each failed fetch is rejected while version 1.0.0 stays stored. A 304, an
// empty body, HTML, cut-off JSON or a client without builds all give the same decoding message.
// Builds without a lowercase "windows" key give the no-build message, and 404 or 503 give the
// status, reason and URL.
TEST_F(Check, FailuresKeepTheEarlierManifest) {
  serve(manifest_json("1.0.0"));
  ASSERT_EQ(check().kind, Answer::Kind::resolve);

  const std::string invalid =
      "The update server sent an invalid manifest: error decoding response body";
  const std::string url = manifest_url();
  struct Case {
    test::Response response;
    std::string message;
  };
  test::Response not_modified;
  not_modified.status = 304;
  test::Response gone = test::Response::text("nope", 404);
  // The quotes in this reason phrase come back backslash-escaped inside the message.
  gone.reason = "Gone \"Fishing\"";
  // With no reason of its own, the 503's standard phrase "Service Unavailable" shows up in the
  // message.
  test::Response unavailable = test::Response::text("", 503);
  const std::string windows_upper = R"({"client":{"version":"2","builds":{"Windows":)" +
                                    std::string(k_build) + R"(}},"server":{"host":"h","port":1}})";
  const Case cases[] = {
      {test::Response::text(""), invalid},
      {not_modified, invalid},
      {test::Response::text("<html>"), invalid},
      {test::Response::text(manifest_json("2").substr(0, 30)), invalid},
      {test::Response::text(R"({"client":{"version":"2"}})"), invalid},
      {test::Response::text(windows_upper), "No client build is published for windows yet."},
      {test::Response::text(
           R"({"client":{"version":"2","builds":{}},"server":{"host":"h","port":1}})"),
       "No client build is published for windows yet."},
      {gone,
       "Could not reach the update server: HTTP status client error (404 Gone \\\"Fishing\\\") "
       "for url (" +
           url + ")"},
      {unavailable,
       "Could not reach the update server: HTTP status server error (503 Service "
       "Unavailable) for url (" +
           url + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    m_server.route("/manifest.json", c.response);
    EXPECT_EQ(check(), rejected(c.message));
    auto manifest = stored();
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->client.version, "1.0.0");
  }
  // "play" still starts from the earlier manifest.
  auto play = m_host.invoke("play");
  ASSERT_TRUE(play);
  EXPECT_NE(play->text, "Check for updates first.");
}

// Text that doesn't parse as a URL, including empty text, fails as "builder error". This fixture
// never had a good check, so nothing is stored.
TEST_F(Check, UnreachableServerAndUnparsableUrl) {
  m_url.set("not a url");
  EXPECT_EQ(check(), rejected("Could not reach the update server: builder error"));
  m_url.set("");
  EXPECT_EQ(check(), rejected("Could not reach the update server: builder error"));
  EXPECT_FALSE(stored());
}

// Blanks around the URL don't stop the fetch, yet the answer repeats the variable's text as given,
// blanks included.
TEST_F(Check, ManifestUrlIsRepeatedAsResolved) {
  serve(manifest_json("1"));
  const std::string padded = "  " + manifest_url() + " ";
  m_url.set(padded.c_str());
  Answer a = check();
  ASSERT_EQ(a.kind, Answer::Kind::resolve) << a.text;
  EXPECT_NE(a.text.find(R"("manifest_url":")" + padded + "\""), std::string::npos) << a.text;
}

// With both HOME and XDG_DATA_HOME unset, the fetch still happens once and only then does the data
// folder lookup fail. The manifest isn't kept, so install and play still ask for a check first.
TEST_F(Check, UnknownDataFolderAfterFetchStoresNothing) {
  serve(manifest_json("1"));
  EnvVar no_home("HOME", nullptr);
  m_xdg.set(nullptr);
  EXPECT_EQ(check(), rejected("unknown path"));
  EXPECT_EQ(m_server.request_count(), 1u);
  auto manifest = stored();
  ASSERT_FALSE(manifest);
  EXPECT_EQ(manifest.error().text, "Check for updates first.");
}

// A manifest body is held whole, so one without end, or announced as larger
// than any manifest, is refused at a bound: a check with far less address
// space than such a body answers. A body at the bound is still read.
TEST_F(Check, ManifestBodyIsBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory fills any address space bound";
#endif
  // The child runs this test alone, with its own server and task runtime.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Framing = test::Response::Framing;
  // 128 << 20 = 134,217,728 bytes, the 128 MiB that the refusal message names.
  constexpr std::uint64_t k_bound = std::uint64_t{128} << 20;
  const std::string too_large = "The update server sent an invalid manifest: larger than 128 MiB";
  // Writes a valid manifest padded with trailing blanks to exactly `size` bytes, and JSON permits
  // trailing whitespace, so the at-bound file still parses. `size` must not be below the
  // manifest's own length, or resize would cut it.
  const auto padded = [&](const char* name, std::uint64_t size) {
    std::string body = manifest_json("2");
    body.resize(size, ' ');
    const auto path = m_tmp.path() / name;
    test::write_file(path, body);
    return path;
  };
  const auto at_bound = padded("at", k_bound);
  const auto past_bound = padded("past", k_bound + 1);
  struct Case {
    const char* name;
    test::Response response;
    std::string answer;  // a rejection, or "" for a resolved check
  };
  // An endless body repeats 64 KiB of blanks without end. It can be closed-framed, chunked, or
  // announced by a Content-Length of 1 << 40 bytes (1 TiB).
  const auto endless = [](Framing framing, std::optional<std::uint64_t> length = {}) {
    test::Response r = test::Response::text(std::string(64 << 10, ' '));
    r.framing = framing;
    r.endless = true;
    r.content_length = length;
    return r;
  };
  const auto file = [](const std::filesystem::path& path, Framing framing) {
    test::Response r = test::Response::file(path);
    r.framing = framing;
    return r;
  };
  // The bound is inclusive. Exactly 128 MiB resolves, while one byte more is refused whether the
  // size was announced up front or found by reading to the close.
  const Case cases[] = {
      {"endless", endless(Framing::close), too_large},
      {"endless-chunked", endless(Framing::chunked), too_large},
      {"endless-announced", endless(Framing::length, std::uint64_t{1} << 40), too_large},
      {"past-announced", file(past_bound, Framing::length), too_large},
      {"past", file(past_bound, Framing::close), too_large},
      {"at-announced", file(at_bound, Framing::length), ""},
      {"at", file(at_bound, Framing::close), ""},
  };
  for (const Case& c : cases) m_server.route(std::string("/") + c.name, c.response);

  // Runs in the death-test child under a 1 GiB (1 << 30) cap. A cap that can't be set exits with
  // 2; otherwise the exit code is the number of failed cases, so EXPECT_EXIT's code 0 requires
  // every case to pass.
  const auto bounded = [&] {
    // Room for the threads and one body at the bound, not for an endless one.
    if (!test::cap_address_space(std::uint64_t{1} << 30)) std::_Exit(2);
    int failed = 0;
    for (const Case& c : cases) {
      m_url.set(m_server.url(std::string("/") + c.name).c_str());
      const auto answer = m_host.invoke("check");
      const bool ok = answer && (c.answer.empty() ? answer->kind == Answer::Kind::resolve
                                                  : *answer == rejected(c.answer));
      if (!ok) {
        // Each failing case's name and answer go to stderr, so the death test's output shows which
        // case failed.
        std::fprintf(stderr, "%s: %s\n", c.name, answer ? answer->text.c_str() : "(no answer)");
        ++failed;
      }
    }
    // std::_Exit skips destructors and atexit handlers, so the child doesn't tear down the server
    // and runtime while still under the cap.
    std::_Exit(failed);
  };
  EXPECT_EXIT(bounded(), testing::ExitedWithCode(0), "");
}

// The first check must fail the TLS handshake. Managing HttpOptions with the test CA's root on the
// same host then makes the next check resolve, with no new host needed.
TEST(CheckHttps, FetchesOverTlsWithAnExtraRoot) {
  auto server = test::TestServer::https();
  server->route("/m.json", test::Response::text(manifest_json("3")));
  test::TempDir tmp;
  EnvVar xdg("XDG_DATA_HOME", tmp.path().c_str());
  EnvVar url("KESTROW_MANIFEST_URL", server->url("/m.json").c_str());
  shell::HeadlessHost host(dispatch_command, headless_setup());
  ASSERT_TRUE(host.app()->state().manage(std::make_shared<Launcher>()));

  // Without the test root the peer is not trusted.
  auto refused = host.invoke("check");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Answer::Kind::reject);
  // Only the prefix is fixed here; the error text that follows comes from the HTTP client.
  EXPECT_TRUE(refused->text.starts_with("Could not reach the update server: ")) << refused->text;

  auto http = std::make_shared<update::HttpOptions>();
  http->extra_root_pem = test::shared_test_ca().root_pem();
  ASSERT_TRUE(host.app()->state().manage(http));
  auto answer = host.invoke("check");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Answer::Kind::resolve) << answer->text;
}

// Whoever is on the path of a plain connection could choose the build and
// its digest: a manifest asked for over TLS is never read from plain HTTP,
// at whichever hop the redirect leaves TLS. Redirects that keep or gain TLS
// are followed.
TEST(CheckHttps, ManifestRedirectsNeverLeaveTls) {
  // Every route names the hop that leaves TLS. In /via-tls a TLS-to-TLS 301 comes first and the
  // plain hop second; in /back-to-plain the chain goes plain, then TLS, then plain. Plain-to-plain
  // and plain-to-TLS chains are followed.
  auto tls = test::TestServer::https();
  test::TestServer plain;
  for (test::TestServer* server : {tls.get(), &plain}) {
    server->route("/m.json", test::Response::text(manifest_json("3")));
  }
  tls->route("/to-plain", test::Response::redirect(plain.url("/m.json")));
  tls->route("/via-tls", test::Response::redirect(tls->url("/to-plain"), 301));
  tls->route("/to-tls", test::Response::redirect(tls->url("/m.json"), 307));
  plain.route("/to-plain", test::Response::redirect(plain.url("/m.json")));
  plain.route("/to-tls", test::Response::redirect(tls->url("/m.json"), 308));
  plain.route("/back-to-plain", test::Response::redirect(tls->url("/to-plain")));
  test::TempDir tmp;
  EnvVar xdg("XDG_DATA_HOME", tmp.path().c_str());
  // The variable starts unset and is set per case below.
  EnvVar url("KESTROW_MANIFEST_URL", nullptr);
  shell::HeadlessHost host(dispatch_command, headless_setup());
  ASSERT_TRUE(host.app()->state().manage(std::make_shared<Launcher>()));
  auto http = std::make_shared<update::HttpOptions>();
  http->extra_root_pem = test::shared_test_ca().root_pem();
  ASSERT_TRUE(host.app()->state().manage(http));

  const std::string refused =
      "Could not reach the update server: error following redirect for url (" +
      tls->url("/to-plain") + ")";
  struct Case {
    std::string url;
    std::string refusal;  // "" : the check answers
  };
  const Case cases[] = {
      {tls->url("/to-plain"), refused},       {tls->url("/via-tls"), refused},
      {plain.url("/back-to-plain"), refused}, {tls->url("/to-tls"), ""},
      {plain.url("/to-plain"), ""},           {plain.url("/to-tls"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    url.set(c.url.c_str());
    // The plain server's count restarts for each case, so the check below counts only this case's
    // requests.
    plain.clear_requests();
    auto answer = host.invoke("check");
    ASSERT_TRUE(answer);
    if (c.refusal.empty()) {
      EXPECT_EQ(answer->kind, Answer::Kind::resolve) << answer->text;
    } else {
      EXPECT_EQ(answer->kind, Answer::Kind::reject);
      EXPECT_EQ(answer->text, c.refusal);
      // Not even asked: nothing reached the plain server after TLS.
      EXPECT_EQ(plain.request_count(), c.url.starts_with("http:") ? 1u : 0u);
    }
  }
}

// The development host reads its --extra-root file into the options it
// manages for its own app.
TEST(CheckHttps, HeadlessHostTakesTheExtraRootFile) {
  auto server = test::TestServer::https();
  server->route("/m.json", test::Response::text(manifest_json("3")));
  test::TempDir tmp;
  EnvVar xdg("XDG_DATA_HOME", tmp.path().c_str());
  EnvVar url("KESTROW_MANIFEST_URL", server->url("/m.json").c_str());
  const auto run = [](const std::string& arguments) {
    // The binary path is single-quoted for the shell that popen runs. The child inherits
    // XDG_DATA_HOME and the manifest URL set above, and its output is read to the end before
    // pclose.
    const std::string command =
        "'" + (test::binary_dir() / "kestrow-headless").string() + "' " + arguments + " check";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return std::string("(popen failed)");
    std::string out;
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  };

  // Without --extra-root the host prints an error object for "check"; with the CA's root file it
  // prints an answer object.
  const std::string refused = run("");
  EXPECT_TRUE(
      refused.starts_with(R"({"command":"check","error":"Could not reach the update server: )"))
      << refused;
  const std::string root = test::shared_test_ca().root_file().string();
  const std::string answer = run("--extra-root '" + root + "'");
  EXPECT_TRUE(answer.starts_with(R"({"command":"check","answer":{)")) << answer;
}

}  // namespace
}  // namespace kestrow::launcher
