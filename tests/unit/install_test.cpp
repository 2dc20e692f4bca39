#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/answers.hpp"
#include "fixtures/env_var.hpp"
#include "fixtures/files.hpp"
#include "fixtures/fuse_mount.hpp"
#include "fixtures/game_script.hpp"
#include "fixtures/paths.hpp"
#include "fixtures/test_ca.hpp"
#include "fixtures/test_server.hpp"
#include "fixtures/zip_writer.hpp"
#include "launcher/headless.hpp"
#include "launcher/launcher.hpp"
#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/remove_tree.hpp"
#include "shell/command.hpp"
#include "shell/headless.hpp"
#include "update/download.hpp"
#include "update/http_client.hpp"
#include "update/installed.hpp"
#include "update/records.hpp"

namespace fs = std::filesystem;
using kestrow::platform::os_error;
using kestrow::shell::Answer;
using kestrow::test::read_file;
using kestrow::test::rejected;
using kestrow::test::resolved;
using kestrow::test::write_file;

namespace {

constexpr char k_corrupted[] = "The download was corrupted (checksum mismatch). Please try again.";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    static constexpr char k_hex[] = "0123456789abcdef";
    hex += k_hex[b >> 4];
    hex += k_hex[b & 15];
  }
  return hex;
}

kestrow::test::ZipTestEntry entry(std::string name, std::string data) {
  kestrow::test::ZipTestEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  return e;
}

// A build whose "game" records how it was started; `filler` bytes of
// incompressible data make the download arrive in several chunks.
std::string game_zip(const fs::path& marker, std::string_view extra_name = "data/readme.txt",
                     std::size_t filler = 0) {
  kestrow::test::ZipTestArchive zip;
  kestrow::test::ZipTestEntry game;
  game.name = "bin/game.sh";
  game.data = kestrow::test::game_script_text(marker);
  game.method = 8;
  game.version_made_by = (3 << 8) | 20;  // Unix, so the mode below counts
  game.external_attributes = 0100755u << 16;
  zip.entries.push_back(game);
  zip.entries.push_back(entry(std::string(extra_name), "hello"));
  if (filler > 0) {
    std::mt19937_64 random(42);
    std::string noise(filler, '\0');
    for (auto& c : noise) c = static_cast<char>(random());
    zip.entries.push_back(entry("data/noise.bin", noise));
  }
  return kestrow::test::build_zip(zip);
}

std::string manifest_json(const std::string& version, const std::string& sha256, std::uint64_t size,
                          const std::string& url = "build.zip") {
  nlohmann::json m = {
      {"client",
       {{"version", version},
        {"builds",
         {{"windows",
           {{"url", url}, {"sha256", sha256}, {"size", size}, {"exe", "bin/game.sh"}}}}}}},
      {"server", {{"host", "game.kestrow.test"}, {"port", 4242}}}};
  return m.dump();
}

class Install : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_host.app()->state().manage(m_state));
    ASSERT_TRUE(m_host.app()->state().manage(m_files));
  }

  // The write used for "download.zip" by later installs (none: the system's).
  void set_download_write(kestrow::platform::WriteCall write) {
    m_files->write = write ? std::move(write) : ::write;
  }

  fs::path data() const { return m_data_home / "com.kestrow.launcher"; }
  fs::path client() const { return data() / "client"; }
  fs::path marker() const { return m_tmp.path() / "marker"; }

  // Serves `body` as the build and publishes it, with the given digest and
  // size, in the stored manifest (as a successful check would).
  void publish(const std::string& version, const std::string& body,
               std::optional<std::string> sha256 = {}, std::optional<std::uint64_t> size = {}) {
    publish_response(version, kestrow::test::Response::text(body),
                     sha256.value_or(sha256_hex(body)), size.value_or(body.size()));
  }
  void publish_response(const std::string& version, kestrow::test::Response response,
                        const std::string& sha256, std::uint64_t size) {
    m_server.route("/build.zip", std::move(response));
    const auto text = manifest_json(version, sha256, size);
    m_server.route("/manifest.json", kestrow::test::Response::text(text));
    auto manifest = kestrow::update::read_manifest(text);
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(kestrow::launcher::store_manifest(*m_state, std::move(*manifest)));
  }

  // Publishes `zip` but sends only its first 100 bytes, then closes.
  void publish_cut_off(const std::string& version, const std::string& zip) {
    auto cut = kestrow::test::Response::text(zip.substr(0, 100));
    cut.content_length = zip.size();
    publish_response(version, cut, sha256_hex(zip), zip.size());
  }

  void record(const std::string& version) {
    fs::create_directories(data());
    write_file(data() / "installed.json",
               kestrow::update::installed_to_pretty_json({version, "bin/game.sh"}));
  }

  std::optional<Answer> install() { return m_host.invoke("install"); }

  // An install with the process's descriptor limit lowered to `limit`.
  std::optional<Answer> install_with_descriptor_limit(rlim_t limit) {
    rlimit old{};
    if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return std::nullopt;
    rlimit limited = old;
    limited.rlim_cur = limit;
    if (::setrlimit(RLIMIT_NOFILE, &limited) != 0) return std::nullopt;
    auto answer = install();
    ::setrlimit(RLIMIT_NOFILE, &old);
    return answer;
  }

  // Notes the calls of the swap and the record in m_calls, paths relative to
  // the data folder ("data": the folder itself). The call numbered `stop_at`
  // throws instead, before it does anything: the install ends there as if
  // killed. `refuse_exchange`: as on a file system that cannot exchange.
  void trace_calls(bool refuse_exchange, std::size_t stop_at = SIZE_MAX) {
    m_calls.clear();
    const auto note = [this, stop_at](std::string call) {
      if (m_calls.size() == stop_at) throw Stopped{};
      m_calls.push_back(std::move(call));
    };
    const auto name = [this](const fs::path& path) {
      const auto relative = fs::relative(path, data()).string();
      return relative == "." ? std::string("data") : relative;
    };
    m_files->sync_file_system = [=](const fs::path& path) {
      note("syncfs " + name(path));
      return kestrow::platform::sync_file_system(path);
    };
    m_files->exchange = [=](const fs::path& a, const fs::path& b) {
      note("exchange " + name(a) + " " + name(b));
      return refuse_exchange ? os_error(EINVAL) : kestrow::platform::exchange_entries(a, b);
    };
    m_files->rename = [=](const fs::path& from, const fs::path& to) {
      note("rename " + name(from) + " " + name(to));
      return kestrow::platform::rename_entry(from, to);
    };
    m_files->sync_folder = [=](const fs::path& path) {
      note("fsync " + name(path));
      return kestrow::platform::sync_folder(path);
    };
    m_files->remove_tree = [=](const fs::path& path) {
      note("remove " + name(path));
      return kestrow::platform::remove_tree(path);
    };
    m_files->sync_data = [=](int fd) {
      note("fdatasync " + name(fs::read_symlink("/proc/self/fd/" + std::to_string(fd))));
      return kestrow::platform::sync_data(fd);
    };
  }
  struct Stopped {};
  std::vector<std::string> m_calls;

  // The "progress" payloads, as (downloaded, total).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const auto& e : m_host.events()) {
      EXPECT_EQ(e.name, "progress");
      const auto j = nlohmann::json::parse(e.payload);
      EXPECT_EQ(e.payload,
                "{\"downloaded\":" + std::to_string(j["downloaded"].get<std::uint64_t>()) +
                    ",\"total\":" + std::to_string(j["total"].get<std::uint64_t>()) + "}");
      out.emplace_back(j["downloaded"], j["total"]);
    }
    return out;
  }

  kestrow::test::TempDir m_tmp;
  fs::path m_data_home = m_tmp.path();  // XDG_DATA_HOME
  kestrow::test::TestServer m_server;
  // Set before the host's workers start and restored after they end.
  kestrow::test::EnvVar m_xdg{"XDG_DATA_HOME", m_tmp.path().string()};
  kestrow::test::EnvVar m_url{"KESTROW_MANIFEST_URL", m_server.url("/manifest.json")};
  std::shared_ptr<kestrow::launcher::Launcher> m_state =
      std::make_shared<kestrow::launcher::Launcher>();
  std::shared_ptr<kestrow::platform::FileCalls> m_files =
      std::make_shared<kestrow::platform::FileCalls>();
  kestrow::shell::HeadlessHost m_host{kestrow::launcher::dispatch_command,
                                      kestrow::launcher::headless_setup()};
};

TEST_F(Install, CheckInstallPlayRoad) {
  const auto zip = game_zip(marker());
  m_server.route("/build.zip", kestrow::test::Response::text(zip));
  m_server.route("/manifest.json", kestrow::test::Response::text(
                                       manifest_json("1.0 beta", sha256_hex(zip), zip.size())));
  fs::create_directories(client() / "0.9");
  fs::create_directories(client() / "1.0.partial");
  write_file(client() / "notes.txt", "mine");

  const auto checked = m_host.invoke("check");
  ASSERT_TRUE(checked && checked->kind == Answer::Kind::resolve)
      << (checked ? checked->text : "none");
  EXPECT_EQ(install(), resolved(R"({"version":"1.0 beta","exe":"bin/game.sh"})"));

  const auto events = progress();
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].second, zip.size());
    if (i > 0) {
      EXPECT_GT(events[i].first, events[i - 1].first);
    }
  }
  EXPECT_EQ(events.back().first, zip.size());

  EXPECT_EQ(read_file(data() / "installed.json"),
            kestrow::update::installed_to_pretty_json({"1.0 beta", "bin/game.sh"}));
  EXPECT_FALSE(fs::exists(data() / "download.zip"));
  EXPECT_FALSE(fs::exists(data() / "installed.json.tmp"));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(client())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"1.0_beta", "notes.txt"}));
  EXPECT_EQ(read_file(client() / "1.0_beta" / "data" / "readme.txt"), "hello");

  const auto again = m_host.invoke("check");
  ASSERT_TRUE(again);
  EXPECT_NE(again->text.find("\"needs_update\":false"), std::string::npos) << again->text;

  EXPECT_EQ(m_host.invoke("play"), resolved("null"));
  const auto run = kestrow::test::wait_for_game(marker());
  ASSERT_TRUE(run);
  EXPECT_EQ(run->args, (std::vector<std::string>{"--", "game.kestrow.test", "4242"}));
  EXPECT_EQ(run->cwd, fs::canonical(client() / "1.0_beta").string());
}

TEST_F(Install, RefusalsBeforeAnyNetworkOrFileWork) {
  EXPECT_EQ(install(), rejected("Check for updates first."));
  kestrow::update::Manifest no_windows;
  no_windows.client.version = "1";
  no_windows.client.builds["Windows"] = {"build.zip", "", 0, "x"};
  ASSERT_TRUE(kestrow::launcher::store_manifest(*m_state, no_windows));
  EXPECT_EQ(install(), rejected("No build for this platform."));

  // Versions that would name "client" itself or the data folder.
  record("1.0");
  fs::create_directories(client() / "1.0");
  for (const char* version : {"", ".", ".."}) {
    publish(version, game_zip(marker()));
    EXPECT_EQ(install(),
              rejected("This version cannot be installed: its name gives no folder name."))
        << version;
  }
  EXPECT_EQ(m_server.request_count(), 0u);
  EXPECT_TRUE(fs::exists(client() / "1.0"));
  EXPECT_TRUE(fs::exists(data() / "installed.json"));
  EXPECT_FALSE(fs::exists(data() / "download.zip"));
}

// The system's own error for the data folder, never one made up on the way.
TEST_F(Install, DataFolderThatCannotBeCreated) {
  struct Case {
    fs::path plain_file;  // where a folder is needed
    fs::path data_home;
    std::string message;
  };
  const Case cases[] = {
      {data(), m_tmp.path(), "File error: File exists (os error 17)"},
      {m_tmp.path() / "file", m_tmp.path() / "file" / "home",
       "File error: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    write_file(c.plain_file, "x");
    m_xdg.set(c.data_home.c_str());
    publish("1.0", game_zip(marker()));
    EXPECT_EQ(install(), rejected(c.message)) << c.plain_file;
    EXPECT_EQ(m_server.request_count(), 0u);
    fs::remove(c.plain_file);
  }
}

TEST_F(Install, DigestIsComparedWithoutCaseButOtherwiseExactly) {
  const auto zip = game_zip(marker());
  auto upper = sha256_hex(zip);
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  publish("1.0", zip, upper);
  EXPECT_EQ(install(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));

  for (const auto& digest : {" " + sha256_hex(zip), sha256_hex(zip) + " ", "0x" + sha256_hex(zip),
                             sha256_hex(zip).substr(1), sha256_hex("other")}) {
    publish("2.0", zip, digest);
    EXPECT_EQ(install(), rejected(k_corrupted)) << digest;
    EXPECT_FALSE(fs::exists(data() / "download.zip"));
    EXPECT_FALSE(fs::exists(client() / "2.0"));
    EXPECT_EQ(kestrow::update::read_installed(data())->version, "1.0");
  }
}

// A digest that could not be computed is empty: it must not pass for a
// manifest that publishes an empty one.
TEST(SameDigest, NoComputedDigestNeverMatches) {
  EXPECT_FALSE(kestrow::update::same_digest("", ""));
  EXPECT_TRUE(kestrow::update::same_digest("ab", "AB"));
}

// A longer body never gets this far (below).
TEST_F(Install, ShorterBodyIsRejectedAfterTheWholeBody) {
  const auto zip = game_zip(marker());
  publish("1.0", zip, std::nullopt, zip.size() + 1);
  EXPECT_EQ(install(), rejected(k_corrupted));
  const auto events = progress();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, zip.size());
  EXPECT_EQ(events.back().second, zip.size() + 1);
  EXPECT_FALSE(fs::exists(data() / "download.zip"));
}

// However much a server sends or announces, "download.zip" never takes more
// than the published size: a Content-Length above it is refused before any
// write, and the chunk that would pass it ends the download unwritten.
TEST_F(Install, DownloadNeverGrowsPastThePublishedSize) {
  using kestrow::test::Response;
  using Framing = Response::Framing;
  std::uint64_t written = 0;
  // A guard, so that an unbounded download fails soon instead of filling the disk.
  constexpr std::uint64_t k_guard = std::uint64_t{64} << 20;
  set_download_write([&written](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (written > k_guard) {
      errno = ENOSPC;
      return -1;
    }
    const ssize_t n = ::write(fd, bytes, size);
    if (n > 0) written += static_cast<std::uint64_t>(n);
    return n;
  });
  const auto body = [](std::string bytes, Framing framing, bool endless = false,
                       std::optional<std::uint64_t> length = {}) {
    Response r = Response::text(std::move(bytes));
    r.framing = framing;
    r.endless = endless;
    r.content_length = length;
    return r;
  };
  const std::string block(64 << 10, 'x');
  const std::string two_mib(2 << 20, 'x');
  struct Case {
    const char* name;
    Response response;
    std::uint64_t size;
    std::string answer;            // a prefix of it
    bool refused_at_head = false;  // nothing written, no event
  };
  const Case cases[] = {
      {"endless", body(block, Framing::close, true), 10, k_corrupted},
      {"endless chunked", body(block, Framing::chunked, true), 10, k_corrupted},
      {"endless past 3 MiB", body(block, Framing::close, true), 3 << 20, k_corrupted},
      {"larger length", body(block, Framing::length, true, 1'000'000'000'000), 3 << 20, k_corrupted,
       true},
      {"length one past the size", body(two_mib, Framing::length), (2 << 20) - 1, k_corrupted,
       true},
      {"one byte past the size", body(two_mib, Framing::close), (2 << 20) - 1, k_corrupted},
      {"size 0, a body", body("x", Framing::close), 0, k_corrupted},
      {"size 0, a length", body("x", Framing::length), 0, k_corrupted, true},
      {"size 0, chunked", body("x", Framing::chunked), 0, k_corrupted},
      // At the size exactly, the download passes its check.
      {"exactly the size", body(two_mib, Framing::close), 2 << 20, "Bad archive: "},
      {"exactly the size, chunked", body(two_mib, Framing::chunked), 2 << 20, "Bad archive: "},
      {"a shorter length", body(two_mib, Framing::length, false, 1 << 20), 2 << 20, k_corrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    written = 0;
    const std::size_t events_before = m_host.events().size();
    publish_response("1.0", c.response, sha256_hex(two_mib), c.size);
    const auto answer = install();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->kind, Answer::Kind::reject);
    EXPECT_TRUE(answer->text.starts_with(c.answer)) << answer->text;
    EXPECT_LE(written, c.size);
    auto events = progress();
    events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(events_before));
    if (c.refused_at_head) {
      EXPECT_EQ(written, 0u);
      EXPECT_TRUE(events.empty());
    }
    // The last event tells what has been written, never past the size.
    EXPECT_TRUE(std::ranges::all_of(events, [&](const auto& e) { return e.second == c.size; }));
    EXPECT_EQ(events.empty() ? 0 : events.back().first, written);
    if (c.answer == k_corrupted) {
      EXPECT_FALSE(fs::exists(data() / "download.zip"));
    }
  }
}

// The manifest fixes the build's digest, so the build may come from plain
// HTTP, even after a redirect from TLS.
TEST_F(Install, BuildFollowsARedirectFromTlsToPlain) {
  auto tls = kestrow::test::TestServer::https();
  auto http = std::make_shared<kestrow::update::HttpOptions>();
  http->extra_root_pem = kestrow::test::shared_test_ca().root_pem();
  ASSERT_TRUE(m_host.app()->state().manage(http));
  const auto zip = game_zip(marker());
  m_server.route("/build.zip", kestrow::test::Response::text(zip));
  tls->route("/build.zip", kestrow::test::Response::redirect(m_server.url("/build.zip")));
  auto manifest = kestrow::update::read_manifest(
      manifest_json("1.0", sha256_hex(zip), zip.size(), tls->url("/build.zip")));
  ASSERT_TRUE(manifest);
  ASSERT_TRUE(kestrow::launcher::store_manifest(*m_state, std::move(*manifest)));
  EXPECT_EQ(install(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
}

TEST_F(Install, EmptyBodyPassesTheCheckAndFailsInExtraction) {
  publish("1.0", "", sha256_hex(""), 0);
  const auto answer = install();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->kind, Answer::Kind::reject);
  EXPECT_TRUE(answer->text.starts_with("Bad archive: ")) << answer->text;
  EXPECT_TRUE(progress().empty());
  EXPECT_EQ(fs::file_size(data() / "download.zip"), 0u);
  EXPECT_FALSE(fs::exists(data() / "installed.json"));
}

TEST_F(Install, InterruptedOrFailedDownloads) {
  const auto zip = game_zip(marker());
  publish_cut_off("1.0", zip);
  EXPECT_EQ(install(), rejected("Download interrupted: error decoding response body"));
  // Left as written so far.
  EXPECT_EQ(read_file(data() / "download.zip"), zip.substr(0, 100));

  // A refused request leaves the earlier archive alone.
  m_server.route("/build.zip", kestrow::test::Response::text("gone", 404));
  const auto answer = install();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->text.starts_with("Download failed: ")) << answer->text;
  EXPECT_EQ(read_file(data() / "download.zip"), zip.substr(0, 100));
}

TEST_F(Install, RefusedRequestLeavesNoArchiveBehind) {
  publish_response("1.0", kestrow::test::Response::text("gone", 404), sha256_hex("x"), 1);
  const auto answer = install();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->text.starts_with("Download failed: ")) << answer->text;
  EXPECT_TRUE(fs::exists(data()));
  EXPECT_FALSE(fs::exists(data() / "download.zip"));
}

TEST_F(Install, LeftoverArchiveIsCutBeforeTheDownload) {
  // Longer than what arrives, so a file that was not cut keeps a stale tail.
  fs::create_directories(data());
  write_file(data() / "download.zip", std::string(4096, 'x'));
  const auto zip = game_zip(marker());
  publish_cut_off("1.0", zip);
  EXPECT_EQ(install(), rejected("Download interrupted: error decoding response body"));
  EXPECT_EQ(read_file(data() / "download.zip"), zip.substr(0, 100));

  publish("1.0", zip);
  ASSERT_EQ(install(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
  EXPECT_FALSE(fs::exists(data() / "download.zip"));
}

TEST_F(Install, SameVersionAgainReplacesTheFolderWhole) {
  publish("1.0", game_zip(marker(), "old-only.txt"));
  ASSERT_EQ(install(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
  ASSERT_TRUE(fs::exists(client() / "1.0" / "old-only.txt"));
  // Leftovers of a failed install of the same version are cleared first.
  fs::create_directories(client() / "1.partial");
  write_file(client() / "1.partial" / "stale.txt", "x");

  publish("1.0", game_zip(marker(), "new-only.txt"));
  ASSERT_EQ(install(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
  EXPECT_FALSE(fs::exists(client() / "1.0" / "old-only.txt"));
  EXPECT_FALSE(fs::exists(client() / "1.0" / "stale.txt"));
  EXPECT_TRUE(fs::exists(client() / "1.0" / "new-only.txt"));
  EXPECT_FALSE(fs::exists(client() / "1.partial"));
}

TEST_F(Install, FailedSwapKeepsTheRecordedInstallation) {
  publish("1.0", game_zip(marker()));
  ASSERT_EQ(install(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));

  // An archive without entries extracts to nothing: no staging folder.
  publish("1.0", kestrow::test::build_zip({}));
  EXPECT_EQ(install(), rejected("File error: No such file or directory (os error 2)"));
  EXPECT_TRUE(fs::exists(client() / "1.0" / "bin" / "game.sh"));
  EXPECT_EQ(kestrow::update::read_installed(data())->version, "1.0");
  EXPECT_FALSE(fs::exists(data() / "download.zip"));

  // A version folder that is its own staging folder.
  publish("2.partial", game_zip(marker()));
  EXPECT_EQ(install(), rejected("File error: No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(client() / "2.partial"));
  EXPECT_EQ(kestrow::update::read_installed(data())->version, "1.0");
  EXPECT_TRUE(fs::exists(client() / "1.0" / "bin" / "game.sh"));
  EXPECT_FALSE(fs::exists(data() / "download.zip"));
}

// Where the file system refuses to exchange two folders (network and FUSE
// file systems do), the installed version must survive a failed rename.
TEST_F(Install, SwapWhereFoldersCannotBeExchanged) {
  publish("1.0", game_zip(marker(), "old-only.txt"));
  ASSERT_EQ(install(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
  m_files->exchange = [](const fs::path&, const fs::path&) { return os_error(EINVAL); };
  // Whatever holds the set-aside name is cleared first, a plain file too.
  write_file(client() / "1.0~old", "junk");

  publish("1.0", game_zip(marker(), "new-only.txt"));
  ASSERT_EQ(install(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
  EXPECT_FALSE(fs::exists(client() / "1.0" / "old-only.txt"));
  EXPECT_TRUE(fs::exists(client() / "1.0" / "new-only.txt"));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(client())) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"1.0"}));

  // The staging folder cannot take the old one's place (an I/O error, a file
  // held open): the old one comes back.
  m_files->rename = [](const fs::path& from, const fs::path& to) {
    return from.filename() == "1.partial" ? os_error(EIO)
                                          : kestrow::platform::rename_entry(from, to);
  };
  publish("1.0", game_zip(marker(), "third.txt"));
  EXPECT_EQ(install(), rejected("File error: Input/output error (os error 5)"));
  EXPECT_TRUE(fs::exists(client() / "1.0" / "new-only.txt"));
  EXPECT_FALSE(fs::exists(client() / "1.0" / "third.txt"));
  EXPECT_EQ(kestrow::update::read_installed(data())->version, "1.0");
  EXPECT_EQ(m_host.invoke("play"), resolved("null"));
  EXPECT_TRUE(kestrow::test::wait_for_game(marker()));
}

TEST_F(Install, RecordThatCannotBeWritten) {
  fs::create_directories(data() / "installed.json");  // a folder where the file belongs
  publish("1.0", game_zip(marker()));
  EXPECT_EQ(install(), rejected("File error: Is a directory (os error 21)"));
  EXPECT_TRUE(fs::exists(client() / "1.0" / "bin" / "game.sh"));
  EXPECT_FALSE(fs::exists(data() / "download.zip"));
  EXPECT_FALSE(fs::exists(data() / "installed.json.tmp"));
}

// Whatever is left where the record's temporary file goes is cleared first.
TEST_F(Install, LeftoverWhereTheRecordIsWritten) {
  const auto temporary = data() / "installed.json.tmp";
  const auto outside = m_tmp.path() / "outside.txt";
  const std::function<void()> leftovers[] = {
      [&] {  // a folder with contents
        fs::create_directories(temporary / "inside");
        write_file(temporary / "inside" / "f", "x");
      },
      [&] { write_file(temporary, "half a record"); },
      [&] { fs::create_symlink(outside, temporary); },  // never written through
  };
  for (const auto& leave : leftovers) {
    write_file(outside, "theirs");
    fs::create_directories(data());
    leave();
    publish("1.0", game_zip(marker()));
    EXPECT_EQ(install(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
    EXPECT_EQ(read_file(data() / "installed.json"),
              kestrow::update::installed_to_pretty_json({"1.0", "bin/game.sh"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    EXPECT_EQ(read_file(outside), "theirs");
  }
}

// A leftover staging folder that is only partly cleared must never end up
// in the version folder.
TEST_F(Install, StagingLeftoversNeverReachTheNewBuild) {
  const auto staging = client() / "1.partial";
  // Deeper than the descriptor limit allows one descriptor per level.
  std::string deep = (staging / "old").string();
  fs::create_directories(deep);
  for (int level = 0; level < 600; ++level) {
    deep += "/d";
    ASSERT_EQ(::mkdir(deep.c_str(), 0777), 0);
  }
  write_file(staging / "stale.txt", "x");
  publish("1.0", game_zip(marker()));
  const auto answer = install_with_descriptor_limit(256);
  EXPECT_EQ(answer, resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
  EXPECT_FALSE(fs::exists(client() / "1.0" / "old"));
  EXPECT_FALSE(fs::exists(client() / "1.0" / "stale.txt"));
  EXPECT_TRUE(fs::exists(client() / "1.0" / "bin" / "game.sh"));

  // A leftover that cannot be removed at all ends the install before the
  // extraction writes anything.
  fs::create_directories(staging / "locked");
  write_file(staging / "locked" / "f", "x");
  if (!kestrow::test::pin_folder(staging / "locked", true))
    GTEST_SKIP() << "cannot pin a folder here";
  publish("1.5", game_zip(marker(), "new-only.txt"));  // stages in "1.partial" too
  const auto refused = install();
  kestrow::test::pin_folder(staging / "locked", false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, Answer::Kind::reject);
  EXPECT_TRUE(refused->text.starts_with("File error: ")) << refused->text;
  EXPECT_NE(refused->text.find(" (os error "), std::string::npos) << refused->text;
  EXPECT_FALSE(fs::exists(staging / "bin"));
  EXPECT_FALSE(fs::exists(staging / "new-only.txt"));
  EXPECT_FALSE(fs::exists(client() / "1.5"));
  EXPECT_TRUE(fs::exists(data() / "download.zip"));
  EXPECT_EQ(kestrow::update::read_installed(data())->version, "1.0");
}

const Answer k_installed_1_0 = resolved(R"({"version":"1.0","exe":"bin/game.sh"})");

// The new build is on disk before any name leads to it; the swap's entries
// are on disk before the tree it replaced goes; the record is renamed last.
TEST_F(Install, NewBuildIsDurableBeforeTheSwapAndTheOldGoesAfterIt) {
  struct Case {
    const char* what;
    const char* installed_before;
    bool refuse_exchange;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"new version",
       "0.9",
       false,
       {"syncfs client/1.partial", "exchange client/1.partial client/1.0",
        "rename client/1.partial client/1.0", "fsync client", "fdatasync installed.json.tmp",
        "rename installed.json.tmp installed.json", "fsync data"}},
      {"reinstall of the recorded version",
       "1.0",
       false,
       {"syncfs client/1.partial", "exchange client/1.partial client/1.0", "fsync client",
        "remove client/1.partial", "fdatasync installed.json.tmp",
        "rename installed.json.tmp installed.json", "fsync data"}},
      {"reinstall, exchange refused",
       "1.0",
       true,
       {"syncfs client/1.partial", "exchange client/1.partial client/1.0",
        "rename client/1.0 client/1.0~old", "rename client/1.partial client/1.0", "fsync client",
        "remove client/1.0~old", "fdatasync installed.json.tmp",
        "rename installed.json.tmp installed.json", "fsync data"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(data());
    *m_files = {};
    publish(c.installed_before, game_zip(marker(), "old-only.txt"));
    ASSERT_TRUE(install()) << c.what;
    trace_calls(c.refuse_exchange);
    publish("1.0", game_zip(marker(), "new-only.txt"));
    ASSERT_EQ(install(), k_installed_1_0) << c.what;
    EXPECT_EQ(m_calls, c.calls) << c.what;
    EXPECT_TRUE(fs::exists(client() / "1.0" / "new-only.txt")) << c.what;
  }

  // A build that may not be on disk is never swapped in.
  *m_files = {};
  m_files->sync_file_system = [](const fs::path&) { return os_error(EIO); };
  publish("2.0", game_zip(marker()));
  EXPECT_EQ(install(), rejected("File error: Input/output error (os error 5)"));
  EXPECT_FALSE(fs::exists(client() / "2.0"));
  EXPECT_TRUE(fs::exists(client() / "1.0" / "new-only.txt"));
  EXPECT_EQ(kestrow::update::read_installed(data())->version, "1.0");
  EXPECT_FALSE(fs::exists(data() / "installed.json.tmp"));
}

// Killed between any two steps of the swap and the record, the install
// leaves the recorded version's folder holding one whole build, old or new,
// which "play" starts; the next install tidies the rest away.
TEST_F(Install, StopBetweenAnyTwoStepsLeavesAWholeRecordedBuild) {
  for (const char* before : {"0.9", "1.0"}) {
    for (const bool refused : {false, true}) {
      for (std::size_t stop = 0;; ++stop) {
        const std::string what = std::string(before) + (refused ? ", refused" : "") +
                                 ", stopped at call " + std::to_string(stop);
        fs::remove_all(data());
        *m_files = {};
        publish(before, game_zip(marker(), "old-only.txt"));
        ASSERT_TRUE(install()) << what;
        trace_calls(refused, stop);
        publish("1.0", game_zip(marker(), "new-only.txt"));
        const auto answer = install();
        *m_files = {};
        if (answer) {  // past the last call
          EXPECT_EQ(answer, k_installed_1_0) << what;
          EXPECT_GT(stop, 5u) << what;
          break;
        }
        const auto recorded = kestrow::update::read_installed(data());
        ASSERT_TRUE(recorded) << what;
        fs::remove(marker());
        EXPECT_EQ(m_host.invoke("play"), resolved("null")) << what;
        EXPECT_TRUE(kestrow::test::wait_for_game(marker())) << what;
        const auto folder = client() / recorded->version;
        EXPECT_TRUE(fs::exists(folder / "bin" / "game.sh")) << what;
        EXPECT_NE(fs::exists(folder / "old-only.txt"), fs::exists(folder / "new-only.txt")) << what;
        if (recorded->version == "0.9") {
          EXPECT_TRUE(fs::exists(folder / "old-only.txt")) << what;
        }

        EXPECT_EQ(install(), k_installed_1_0) << what;
        std::set<std::string> left;
        for (const auto& e : fs::directory_iterator(client())) left.insert(e.path().filename());
        EXPECT_EQ(left, (std::set<std::string>{"1.0"})) << what;
      }
    }
  }
}

// Stopped between the fallback's two renames, the recorded build sits under
// its set-aside name; an install of that version puts it back before its own
// swap, so a failing swap cannot lose it.
TEST_F(Install, SetAsideBuildIsPutBackBeforeTheSwap) {
  publish("1.0", game_zip(marker(), "old-only.txt"));
  ASSERT_EQ(install(), k_installed_1_0);
  m_files->exchange = [](const fs::path&, const fs::path&) { return os_error(EINVAL); };
  m_files->rename = [](const fs::path& from, const fs::path& to) -> std::error_code {
    if (from.filename() == "1.partial") throw Stopped{};
    return kestrow::platform::rename_entry(from, to);
  };
  publish("1.0", game_zip(marker(), "new-only.txt"));
  EXPECT_FALSE(install());
  ASSERT_FALSE(fs::exists(client() / "1.0"));
  ASSERT_TRUE(fs::exists(client() / "1.0~old" / "old-only.txt"));

  m_files->rename = [](const fs::path& from, const fs::path& to) {
    return from.filename() == "1.partial" ? os_error(EIO)
                                          : kestrow::platform::rename_entry(from, to);
  };
  publish("1.0", game_zip(marker(), "third.txt"));
  EXPECT_EQ(install(), rejected("File error: Input/output error (os error 5)"));
  EXPECT_TRUE(fs::exists(client() / "1.0" / "old-only.txt"));
  EXPECT_TRUE(fs::exists(client() / "1.0" / "bin" / "game.sh"));
  EXPECT_EQ(kestrow::update::read_installed(data())->version, "1.0");
}

TEST_F(Install, WriteFailuresEndTheDownload) {
  const auto zip = game_zip(marker(), "data/readme.txt", 6 << 20);
  write_file(m_tmp.path() / "build.zip", zip);
  // Disk faults through the install's write seam.
  int writes = 0;
  const auto full_on_third = [&writes](int fd, const void* bytes, std::size_t size) -> ssize_t {
    if (++writes == 3) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, bytes, size);
  };
  const auto writes_nothing = [](int, const void*, std::size_t) -> ssize_t { return 0; };
  struct Case {
    kestrow::platform::WriteCall write;
    std::string message;
    bool full_on_third;
  };
  for (const auto& c :
       {Case{full_on_third, "File error: No space left on device (os error 28)", true},
        Case{writes_nothing, "File error: failed to write whole buffer", false}}) {
    writes = 0;
    publish_response("1.0", kestrow::test::Response::file(m_tmp.path() / "build.zip"),
                     sha256_hex(zip), zip.size());
    set_download_write(c.write);
    EXPECT_EQ(install(), rejected(c.message));
    set_download_write(nullptr);
    // What was written stays: a prefix of the body.
    const auto left = read_file(data() / "download.zip");
    EXPECT_EQ(left, zip.substr(0, left.size()));
    if (c.full_on_third) {
      EXPECT_EQ(writes, 3);
      EXPECT_GT(left.size(), 0u);  // the first two chunks
    }
    EXPECT_FALSE(fs::exists(client()));
  }
}

// Whether `fd` is a file in the client folder (the extraction's).
bool writes_into_client(int fd) {
  std::error_code ec;
  const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return !ec && target.string().find("/client/") != std::string::npos;
}

TEST_F(Install, DiskFullDuringExtractionKeepsTheRecordedBuild) {
  publish("1.0", game_zip(marker(), "old-only.txt"));
  ASSERT_EQ(install(), k_installed_1_0);
  // The extraction's writes fail from the third on; the archive's go
  // through. Counted across the extraction's threads.
  std::atomic<int> extraction_writes{0};
  const auto extraction_full_on_third = [&extraction_writes](int fd, const void* bytes,
                                                             std::size_t size) -> ssize_t {
    if (writes_into_client(fd) && ++extraction_writes >= 3) {
      errno = ENOSPC;
      return -1;
    }
    return ::write(fd, bytes, size);
  };
  const auto extraction_writes_nothing = [&extraction_writes](int fd, const void* bytes,
                                                              std::size_t size) -> ssize_t {
    if (writes_into_client(fd) && ++extraction_writes >= 3) return 0;
    return ::write(fd, bytes, size);
  };
  struct Case {
    kestrow::platform::WriteCall write;
    std::string message;
  };
  for (const auto& c :
       {Case{extraction_full_on_third, "File error: No space left on device (os error 28)"},
        Case{extraction_writes_nothing, "File error: failed to write whole buffer"}}) {
    extraction_writes = 0;
    publish("1.0", game_zip(marker(), "new-only.txt", 1 << 20));
    set_download_write(c.write);
    EXPECT_EQ(install(), rejected(c.message));
    set_download_write(nullptr);
    EXPECT_GE(extraction_writes, 3);
    EXPECT_EQ(kestrow::update::read_installed(data())->version, "1.0");
    EXPECT_TRUE(fs::exists(client() / "1.0" / "old-only.txt"));
    EXPECT_FALSE(fs::exists(client() / "1.0" / "new-only.txt"));
    EXPECT_TRUE(fs::exists(data() / "download.zip"));  // verified, kept for the next try
    EXPECT_TRUE(fs::exists(client() / "1.partial"));
  }
  EXPECT_EQ(m_host.invoke("play"), resolved("null"));
  EXPECT_TRUE(kestrow::test::wait_for_game(marker()));
}

// An install on a thread of its own, held inside its `hold_at`-th write of
// "download.zip" until released (at the latest when it goes out of scope: a
// thread still joinable there would end the whole test binary). It sets the
// holding write in `files` before it starts.
class HeldInstall {
 public:
  HeldInstall(kestrow::platform::FileCalls& files,
              const std::function<std::optional<Answer>()>& install, int hold_at = 1) {
    files.write = [gate = m_gate, hold_at](int fd, const void* bytes, std::size_t size) -> ssize_t {
      std::unique_lock lock(gate->mutex);
      if (++gate->writes < hold_at) return ::write(fd, bytes, size);
      gate->entered = true;
      gate->changed.notify_all();
      gate->changed.wait(lock, [&gate] { return gate->released; });
      return ::write(fd, bytes, size);
    };
    m_runner = std::thread([this, install] { m_answer = install(); });
  }
  HeldInstall(const HeldInstall&) = delete;
  HeldInstall& operator=(const HeldInstall&) = delete;
  ~HeldInstall() { (void)release(); }

  [[nodiscard]] bool entered() {
    std::unique_lock lock(m_gate->mutex);
    return m_gate->changed.wait_for(lock, std::chrono::seconds(30),
                                    [this] { return m_gate->entered; });
  }
  std::optional<Answer> release() {
    {
      std::scoped_lock lock(m_gate->mutex);
      m_gate->released = true;
    }
    m_gate->changed.notify_all();
    if (m_runner.joinable()) m_runner.join();
    return m_answer;
  }

 private:
  // Shared with the write, which the file calls may keep after this ends.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int writes = 0;
    bool entered = false;
    bool released = false;
  };
  std::shared_ptr<Gate> m_gate = std::make_shared<Gate>();
  std::optional<Answer> m_answer;
  std::thread m_runner;
};

TEST_F(Install, SecondInstallWhileOneRunsIsRefused) {
  const auto zip = game_zip(marker());
  publish("1.0", zip);
  HeldInstall first(*m_files, [this] { return install(); });
  ASSERT_TRUE(first.entered());
  const auto requests = m_server.request_count();
  EXPECT_EQ(install(), rejected("Another install is already running."));
  EXPECT_EQ(m_server.request_count(), requests);  // refused before any connection
  EXPECT_EQ(first.release(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
  EXPECT_TRUE(fs::exists(client() / "1.0" / "bin" / "game.sh"));

  // Another launcher process holding the archive: refused, its bytes untouched.
  set_download_write(nullptr);
  write_file(data() / "download.zip", "theirs");
  const int other = ::open((data() / "download.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  EXPECT_EQ(install(), rejected("Another install is already running."));
  EXPECT_EQ(m_server.request_count(), requests);
  ::close(other);
  EXPECT_EQ(read_file(data() / "download.zip"), "theirs");
}

// A page loaded again during an install checks while it runs: the check
// answers once the install is over, with what it installed. Another
// launcher's install on the same data folder is not waited for.
TEST_F(Install, CheckWaitsForTheRunningInstall) {
  const auto zip = game_zip(marker());
  publish("1.0", zip);
  HeldInstall first(*m_files, [this] { return install(); });
  ASSERT_TRUE(first.entered());
  std::optional<Answer> checked;
  std::mutex mutex;
  std::condition_variable answered;
  std::thread checker([&] {
    auto answer = m_host.invoke("check");
    std::scoped_lock lock(mutex);
    checked = std::move(answer);
    answered.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    EXPECT_FALSE(answered.wait_for(lock, std::chrono::milliseconds(500),
                                   [&] { return checked.has_value(); }))
        << "answered during the install: " << checked->text;
  }
  EXPECT_EQ(first.release(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
  checker.join();
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->kind, Answer::Kind::resolve) << checked->text;
  const auto status = nlohmann::json::parse(checked->text);
  EXPECT_EQ(status["installed"], nlohmann::json({{"version", "1.0"}, {"exe", "bin/game.sh"}}));
  EXPECT_EQ(status["needs_update"], false);

  // A failed install ends its run too.
  set_download_write(nullptr);
  publish("2.0", zip, std::string(64, '0'));
  EXPECT_EQ(install(), rejected(k_corrupted));
  // Another launcher's install holds the archive: the check answers at once.
  write_file(data() / "download.zip", "theirs");
  const int theirs = ::open((data() / "download.zip").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::flock(theirs, LOCK_EX), 0);
  const auto again = m_host.invoke("check", std::chrono::seconds(10));
  ::close(theirs);
  ASSERT_TRUE(again);
  EXPECT_EQ(nlohmann::json::parse(again->text)["latest_version"], "2.0");
}

// The data folder on a disk that ignores letter case (a FUSE passthrough
// that folds case), which can exchange two folders or, as the parameter
// says, cannot.
class InstallOnCaseFoldingDisk : public Install, public testing::WithParamInterface<bool> {
 protected:
  InstallOnCaseFoldingDisk() {
    m_data_home = m_disk.path();
    m_xdg_disk.set(m_data_home.c_str());
  }
  void SetUp() override {
    if (!m_disk.failure().empty()) GTEST_SKIP() << m_disk.failure();
    Install::SetUp();
  }

  // The names "client" holds.
  std::set<std::string> client_entries() const {
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(client())) left.insert(e.path().filename());
    return left;
  }

  kestrow::test::CaseFoldMount m_disk{m_tmp.path(), GetParam()};
  kestrow::test::EnvVar m_xdg_disk{"XDG_DATA_HOME"};
};

INSTANTIATE_TEST_SUITE_P(ExchangeOrNot, InstallOnCaseFoldingDisk, testing::Bool(),
                         [](const auto& info) { return info.param ? "Exchange" : "NoExchange"; });

// The disk keeps the name a folder was first stored under: the version
// folder of "1.0-beta" may be listed as "1.0-Beta", and is still the one
// pruning keeps.
TEST_P(InstallOnCaseFoldingDisk, VersionDifferingOnlyInCaseKeepsItsBuild) {
  publish("1.0-Beta", game_zip(marker(), "old-only.txt"));
  ASSERT_EQ(install(), resolved(R"({"version":"1.0-Beta","exe":"bin/game.sh"})"));
  write_file(client() / "stray.txt", "a plain file stays");
  fs::create_directories(client() / "0.9" / "bin");

  publish("1.0-beta", game_zip(marker(), "new-only.txt"));
  ASSERT_EQ(install(), resolved(R"({"version":"1.0-beta","exe":"bin/game.sh"})"));
  EXPECT_TRUE(fs::exists(client() / "1.0-beta" / "new-only.txt"));
  EXPECT_FALSE(fs::exists(client() / "1.0-beta" / "old-only.txt"));
  const auto left = client_entries();
  ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);
  EXPECT_TRUE(left.contains("stray.txt"));
  EXPECT_TRUE(left.contains("1.0-Beta") || left.contains("1.0-beta"));
  EXPECT_EQ(m_host.invoke("play"), resolved("null"));
  EXPECT_TRUE(kestrow::test::wait_for_game(marker()));

  // A version whose folder the disk takes for its own staging folder
  // ("2.PARTIAL" and "2.partial") is refused as the exact same name is.
  publish("2.PARTIAL", game_zip(marker(), "third.txt"));
  EXPECT_EQ(install(), rejected("File error: No such file or directory (os error 2)"));
  EXPECT_FALSE(fs::exists(client() / "2.partial"));
  EXPECT_EQ(kestrow::update::read_installed(data())->version, "1.0-beta");
  EXPECT_TRUE(fs::exists(client() / "1.0-beta" / "new-only.txt"));
}

// Where syncfs does not reach the disk (FUSE), every file and folder of the
// new tree is synced on its own before the swap's first rename: a power cut
// after it never finds a recorded build with empty files. Under a descriptor
// limit that a descriptor per folder level would exceed.
TEST_P(InstallOnCaseFoldingDisk, EveryFileAndFolderIsSyncedBeforeTheSwap) {
  std::string deep = "deep";
  for (int level = 0; level < 40; ++level) deep += "/d";
  struct Case {
    const char* what;
    const char* installed_before;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"new version on the threads", "0.9", {"bin/game.sh", deep + "/x.txt", "a/top.txt"}},
      {"reinstall on the threads", "1.0", {"bin/game.sh", "a/b/c/deep.txt", "empty/"}},
      // Names the disk takes for one go to the one-thread path.
      {"reinstall in turn", "1.0", {"bin/game.sh", "Twin/x.txt", "twin/X.txt", "a/b.txt"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(data());
    publish(c.installed_before, game_zip(marker(), "old-only.txt"));
    ASSERT_TRUE(install()) << c.what;
    kestrow::test::ZipTestArchive zip;
    for (const auto& name : c.names)
      zip.entries.push_back(entry(name, name.ends_with('/') ? "" : name));
    publish("1.0", kestrow::test::build_zip(zip));
    (void)m_disk.take_log();
    ASSERT_EQ(install_with_descriptor_limit(32), k_installed_1_0) << c.what;

    std::set<std::string> synced;
    bool swapped = false;
    for (const auto& line : m_disk.take_log()) {
      if (line.starts_with("rename ") || line.starts_with("exchange ")) {
        swapped = true;
        break;
      }
      const auto space = line.find(' ');
      synced.insert(line.substr(space + 1));
    }
    EXPECT_TRUE(swapped) << c.what;
    // The staging folder as the disk's log names it.
    const auto staging = "/" + fs::relative(client() / "1.partial", m_disk.path()).string();
    std::set<std::string> tree{staging};
    for (const auto& e : fs::recursive_directory_iterator(client() / "1.0")) {
      tree.insert(staging + "/" + fs::relative(e.path(), client() / "1.0").string());
    }
    EXPECT_GT(tree.size(), c.names.size()) << c.what;
    for (const auto& path : tree) EXPECT_TRUE(synced.contains(path)) << c.what << ": " << path;
  }
}

// A check on a thread of its own, as a page loaded again during an install
// calls it.
class Checker {
 public:
  explicit Checker(kestrow::shell::HeadlessHost& host)
      : m_runner([this, &host] {
          auto answer = host.invoke("check");
          std::scoped_lock lock(m_mutex);
          m_answer = std::move(answer);
          m_answered.notify_all();
        }) {}
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;
  ~Checker() {
    if (m_runner.joinable()) m_runner.join();
  }

  [[nodiscard]] bool answered_within(std::chrono::milliseconds wait) {
    std::unique_lock lock(m_mutex);
    return m_answered.wait_for(lock, wait, [this] { return m_answer.has_value(); });
  }
  std::optional<Answer> answer() {
    m_runner.join();
    return m_answer;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_answered;
  std::optional<Answer> m_answer;
  std::thread m_runner;
};

// The events recorded after the first `skip`, once there are `count` more.
std::vector<kestrow::shell::RecordedEvent> events_after(const kestrow::shell::HeadlessHost& host,
                                                        std::size_t skip, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto events = host.events();
  while (events.size() < skip + count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    events = host.events();
  }
  return {events.begin() + static_cast<std::ptrdiff_t>(std::min(skip, events.size())),
          events.end()};
}

// A page loaded again during an install that then fails ends as the page
// that started it would: every check that waited for it answers with the
// install's own message. A check started after the failure answers as usual.
TEST_F(Install, ChecksThatWaitedForAFailedInstallAnswerWithItsMessage) {
  const auto zip = game_zip(marker(), "data/readme.txt", 200'000);
  struct Case {
    const char* name;
    std::function<void()> publish;
    std::string message;
  };
  const Case cases[] = {
      {"cut off", [&] { publish_cut_off("1.0", zip); },
       "Download interrupted: error decoding response body"},
      {"wrong digest", [&] { publish("1.0", zip, std::string(64, 'a')); }, k_corrupted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    std::optional<Answer> installed;
    {
      HeldInstall held(*m_files, [this] { return install(); });
      ASSERT_TRUE(held.entered());
      Checker first(m_host);
      Checker second(m_host);
      EXPECT_FALSE(first.answered_within(std::chrono::milliseconds(300)));
      installed = held.release();
      EXPECT_EQ(first.answer(), rejected(c.message));
      EXPECT_EQ(second.answer(), rejected(c.message));
    }
    EXPECT_EQ(installed, rejected(c.message));
    set_download_write(nullptr);
    const auto later = m_host.invoke("check");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->kind, Answer::Kind::resolve) << later->text;
  }
}

// The page's own check after its own install never waits for it, so it
// never answers with a failure of that install; neither does a check that
// waited only for an install refused because another one runs.
TEST_F(Install, OnlyTheInstallThatHeldTheDownloadGivesItsOutcome) {
  const auto zip = game_zip(marker());
  publish("1.0", zip, std::string(64, 'a'));
  EXPECT_EQ(install(), rejected(k_corrupted));
  auto after = m_host.invoke("check");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->kind, Answer::Kind::resolve) << after->text;

  publish("1.0", zip);
  HeldInstall first(*m_files, [this] { return install(); });
  ASSERT_TRUE(first.entered());
  Checker waiting(m_host);
  EXPECT_EQ(install(), rejected("Another install is already running."));
  EXPECT_FALSE(waiting.answered_within(std::chrono::milliseconds(300)));
  EXPECT_EQ(first.release(), resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
  const auto answer = waiting.answer();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->kind, Answer::Kind::resolve) << answer->text;
  EXPECT_EQ(nlohmann::json::parse(answer->text)["needs_update"], false);
}

// A check that starts waiting tells its page at once what runs: the stored
// manifest's status as the install's page was shown it, then the install's
// latest progress again (none before its first chunk).
TEST_F(Install, WaitingCheckShowsTheRunningInstallAtOnce) {
  const auto zip = game_zip(marker(), "data/readme.txt", 200'000);
  publish("1.0", zip);
  record("0.9");
  const std::string status =
      R"({"platform":"windows","manifest_url":")" + m_server.url("/manifest.json") +
      R"(","installed":{"version":"0.9","exe":"bin/game.sh"},"latest_version":"1.0",)"
      R"("notes":null,"needs_update":true,"server":"game.kestrow.test:4242",)"
      R"("launcher_update":null})";
  for (const int hold_at : {1, 3}) {
    SCOPED_TRACE(hold_at);
    std::optional<Answer> installed;
    {
      HeldInstall held(*m_files, [this] { return install(); }, hold_at);
      ASSERT_TRUE(held.entered());
      const auto before = m_host.events();
      Checker checker(m_host);
      const auto shown = events_after(m_host, before.size(), hold_at == 1 ? 1 : 2);
      ASSERT_EQ(shown.size(), hold_at == 1 ? 1U : 2U);
      EXPECT_EQ(shown[0].name, "install-running");
      EXPECT_EQ(shown[0].payload, status);
      if (hold_at > 1) {
        EXPECT_EQ(shown[1].name, "progress");
        EXPECT_EQ(shown[1].payload, before.back().payload);
        EXPECT_EQ(before.back().name, "progress");
      }
      EXPECT_FALSE(checker.answered_within(std::chrono::milliseconds(200)));
      installed = held.release();
      const auto answer = checker.answer();
      ASSERT_TRUE(answer);
      EXPECT_EQ(nlohmann::json::parse(answer->text)["needs_update"], false) << answer->text;
    }
    EXPECT_EQ(installed, resolved(R"({"version":"1.0","exe":"bin/game.sh"})"));
    set_download_write(nullptr);
    record("0.9");
  }
  // With no install running a check emits nothing.
  const auto count = m_host.events().size();
  ASSERT_TRUE(m_host.invoke("check"));
  EXPECT_EQ(m_host.events().size(), count);
}

}  // namespace
