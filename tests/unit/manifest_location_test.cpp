/*
 * Tests how the manifest URL is chosen: the KESTROW_MANIFEST_URL variable first, otherwise a
 * launcher.json beside the executable, otherwise the built-in default. launcher_json_manifest_url
 * is checked directly against many file contents. The executable-relative path is checked by
 * running a linked copy of this test binary in a temporary folder with k_child_flag set. The
 * static initializer k_child_mode then prints the resolved URL and exits before any test runs, and
 * run_copy_beside captures that output.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>

#include "fixtures/env_var.hpp"
#include "fixtures/files.hpp"
#include "fixtures/paths.hpp"
#include "update/http_client.hpp"
#include "update/manifest_location.hpp"

namespace kestrow::update {
namespace {

// Set only in the child's environment; its presence turns the binary into a URL printer.
constexpr const char* k_child_flag = "KESTROW_TEST_PRINT_MANIFEST_URL";

// Run as a copy of this program beside a "launcher.json": print what the
// product path finds through /proc/self/exe, before any test starts.
const bool k_child_mode = [] {
  // Unset in an ordinary run, so the initializer yields false and the tests run as usual.
  if (std::getenv(k_child_flag) == nullptr) return false;
  const std::string url = resolve_manifest_url();
  std::fwrite(url.data(), 1, url.size(), stdout);
  // The flush is needed because std::_Exit leaves stdio buffers unwritten; exiting this way also
  // skips GoogleTest and static destructors.
  std::fflush(stdout);
  std::_Exit(0);
}();

using kestrow::test::EnvVar;
using kestrow::test::write_file;

// One launcher.json content and the URL it should give, std::nullopt when the file is not usable.
struct FileCase {
  const char* name;
  std::string content;
  std::optional<std::string> expected;
};

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name << ": " << testing::PrintToString(c.content);
}

class LauncherJsonTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(LauncherJsonTest, ReadsOnlyAUsableFile) {
  test::TempDir dir;
  write_file(dir.path() / "launcher.json", GetParam().content);
  EXPECT_EQ(launcher_json_manifest_url(dir.path()), GetParam().expected);
}

using namespace std::string_literals;

// Only the top-level manifest_url member counts, and its string is returned unescaped as UTF-8
// without trimming. The later of two duplicates wins, even when it is not a string. A byte order
// mark, a form feed, trailing bytes, bad UTF-8 or an encoded surrogate make the whole file
// unusable.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherJsonTest,
    ::testing::Values(
        FileCase{"Minimal", R"({"manifest_url":"https://qa.example/manifest.json"})",
                 "https://qa.example/manifest.json"},
        FileCase{"OtherMembers", R"({"a":[1,{"manifest_url":2}],"manifest_url":"u","z":null})",
                 "u"},
        FileCase{"EmptyString", R"({"manifest_url":""})", ""},
        FileCase{"NotTrimmed", R"({"manifest_url":"  x  "})", "  x  "},
        FileCase{"Escapes", R"({"manifest_url":"https:\/\/h\u00e9\ud83d\ude00/\"q\""})",
                 "https://h\xC3\xA9\xF0\x9F\x98\x80/\"q\""},
        FileCase{"JsonWhitespace", " \t\r\n{\"manifest_url\":\"w\"}\r\n\t ", "w"},
        FileCase{"Number", R"({"manifest_url":5})", std::nullopt},
        FileCase{"Null", R"({"manifest_url":null})", std::nullopt},
        FileCase{"Array", R"({"manifest_url":["u"]})", std::nullopt},
        FileCase{"Object", R"({"manifest_url":{"u":"v"}})", std::nullopt},
        FileCase{"Boolean", R"({"manifest_url":true})", std::nullopt},
        FileCase{"Missing", R"({"manifestUrl":"u"})", std::nullopt},
        FileCase{"TopLevelArray", R"(["https://x/manifest.json"])", std::nullopt},
        FileCase{"TopLevelString", R"("https://x/manifest.json")", std::nullopt},
        FileCase{"ByteOrderMark", "\xEF\xBB\xBF{\"manifest_url\":\"u\"}", std::nullopt},
        FileCase{"TrailingText", R"({"manifest_url":"u"} x)", std::nullopt},
        FileCase{"SecondValue", R"({"manifest_url":"u"}{})", std::nullopt},
        FileCase{"FormFeedIsNotWhitespace", "\f{\"manifest_url\":\"u\"}", std::nullopt},
        FileCase{"TrailingNul", "{\"manifest_url\":\"u\"}\0"s, std::nullopt},
        FileCase{"NotUtf8", "{\"manifest_url\":\"u\",\"x\":\"\xFF\"}", std::nullopt},
        FileCase{"EncodedSurrogate", "{\"manifest_url\":\"\xED\xA0\x80\"}", std::nullopt},
        FileCase{"Truncated", R"({"manifest_url":"u")", std::nullopt},
        FileCase{"Empty", "", std::nullopt},
        FileCase{"HugeNumbersBeside",
                 R"({"a":1e400,"b":[-1e400,)" + std::string(400, '9') + R"(],"manifest_url":"u"})",
                 "u"},
        FileCase{"HugeNumberAsUrl", R"({"manifest_url":1e400})", std::nullopt},
        FileCase{"LaterOfTwoWins", R"({"manifest_url":"a","manifest_url":"b"})", "b"},
        FileCase{"LaterNonStringWins", R"({"manifest_url":"a","manifest_url":1})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// No file, and a directory named launcher.json, both give std::nullopt instead of an error.
TEST(LauncherJson, MissingOrUnreadableFileIsSkipped) {
  test::TempDir dir;
  EXPECT_EQ(launcher_json_manifest_url(dir.path()), std::nullopt);
  std::filesystem::create_directory(dir.path() / "launcher.json");
  EXPECT_EQ(launcher_json_manifest_url(dir.path()), std::nullopt);
}

// Whatever the variable holds is returned as is, whether padded, not a URL, or empty; unset falls
// back to the default.
TEST(ResolveManifestUrl, EnvironmentVariableWinsUnchanged) {
  EnvVar env("KESTROW_MANIFEST_URL");
  for (const char* value : {"https://qa.example/m.json", " padded ", "not even a url", ""}) {
    env.set(value);
    EXPECT_EQ(resolve_manifest_url(), value);
  }
  env.unset();
  EXPECT_EQ(resolve_manifest_url(), KESTROW_DEFAULT_MANIFEST_URL);
  // A value that is not valid UTF-8 counts as unset.
  env.set("https://x/\xFF");
  EXPECT_EQ(resolve_manifest_url(), KESTROW_DEFAULT_MANIFEST_URL);
}

TEST(ResolveManifestUrl, BuiltInDefaultIsHttpsManifestJson) {
  const std::string url = KESTROW_DEFAULT_MANIFEST_URL;
  EXPECT_TRUE(url.starts_with("https://"));
  EXPECT_TRUE(url.ends_with("/manifest.json"));
}

// An empty variable still wins, so the empty URL reaches HttpClient::get, which reports it as
// "builder error".
TEST(ResolveManifestUrl, EmptyVariableFailsTheRequestAsBuilderError) {
  EnvVar env("KESTROW_MANIFEST_URL");
  env.set("");
  auto client = HttpClient::create(HttpOptions{});
  ASSERT_TRUE(client);
  auto r = client->get(resolve_manifest_url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "builder error");
}

// The product path: "launcher.json" beside the running executable.
std::string run_copy_beside(const std::filesystem::path& folder,
                            std::optional<std::string> env_value) {
  // /proc/self/exe links to the running test binary, which is what gets placed in the folder.
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  const auto copy = folder / "launcher";
  // The copy is made once per folder and reused by later calls; a hard link is tried first, and a
  // full copy only if linking fails.
  if (!std::filesystem::exists(copy)) {
    std::error_code ec;
    std::filesystem::create_hard_link(self, copy, ec);
    if (ec) std::filesystem::copy_file(self, copy);
  }
  // env -u removes any KESTROW_MANIFEST_URL inherited from the test run, so only the value passed
  // here reaches the child.
  std::string command = "env -u KESTROW_MANIFEST_URL ";
  if (env_value) command += "KESTROW_MANIFEST_URL='" + *env_value + "' ";
  command += std::string(k_child_flag) + "=1 '" + copy.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "(popen failed)";
  std::string out;
  char buf[256];
  while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  const int status = ::pclose(pipe);
  // A child that did not exit with status 0 yields a marker text that matches no expected URL.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "(child failed)";
  return out;
}

// One folder serves all four runs: the file's URL alone, the variable overriding it, an empty
// variable overriding it with the empty string, and a non-string member falling back to the
// default.
TEST(ResolveManifestUrl, ReadsLauncherJsonBesideTheExecutable) {
  test::TempDir dir;
  write_file(dir.path() / "launcher.json",
             R"({"channel":"qa","manifest_url":"http://127.0.0.1:8080/manifest.json"})");
  EXPECT_EQ(run_copy_beside(dir.path(), std::nullopt), "http://127.0.0.1:8080/manifest.json");
  EXPECT_EQ(run_copy_beside(dir.path(), "https://env.example/m.json"),
            "https://env.example/m.json");
  EXPECT_EQ(run_copy_beside(dir.path(), ""), "");

  write_file(dir.path() / "launcher.json", R"({"manifest_url":8080})");
  EXPECT_EQ(run_copy_beside(dir.path(), std::nullopt), KESTROW_DEFAULT_MANIFEST_URL);
}

}  // namespace
}  // namespace kestrow::update
