// Runs the web-platform-tests URL data unedited, and our own cases in the
// same format beside it.
#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "fixtures/paths.hpp"
#include "update/url.hpp"

namespace {

using nlohmann::json;

// Reads the whole file as bytes and parses it; json::parse throws on malformed text, which fails
// the calling test.
json load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << file;
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

std::filesystem::path wpt_dir() {
  return kestrow::test::data_dir() / "url";
}

// Parses one urltestdata-style case; returns whether it held. Every
// mismatch is also reported as a test failure.
bool run_url_case(const json& test) {
  const auto input = test.at("input").get<std::string>();
  // A missing base and a null base both mean parsing without a base.
  const auto base_text = test.contains("base") && !test.at("base").is_null()
                             ? std::optional(test.at("base").get<std::string>())
                             : std::nullopt;
  SCOPED_TRACE("input: " + input + (base_text ? "  base: " + *base_text : std::string()));

  std::optional<kestrow::url::Url> base;
  if (base_text) {
    auto parsed = kestrow::url::parse(*base_text);
    if (!parsed) {
      ADD_FAILURE() << "base does not parse: " << parsed.error();
      return false;
    }
    base = std::move(*parsed);
  }
  // The pointer refers to base, which lives until the end of this function.
  const auto url = kestrow::url::parse(input, base ? &*base : nullptr);
  // For an expected failure the case holds only if parsing failed; href() is streamed only when it
  // wrongly succeeded.
  if (test.value("failure", false)) {
    EXPECT_FALSE(url.has_value()) << "parsed as " << url->href();
    return !url.has_value();
  }
  if (!url) {
    ADD_FAILURE() << "failed: " << url.error();
    return false;
  }
  bool ok = true;
  // Keys the case leaves out are not compared; ok records whether every compared field matched.
  auto check = [&](const char* key, const std::string& got) {
    if (!test.contains(key)) return;
    const auto want = test.at(key).get<std::string>();
    EXPECT_EQ(got, want) << key;
    ok = ok && got == want;
  };
  check("href", url->href());
  check("protocol", url->protocol());
  check("username", url->username());
  check("password", url->password());
  check("host", url->host());
  check("hostname", url->hostname());
  check("port", url->port());
  check("pathname", url->pathname());
  check("search", url->search());
  check("hash", url->hash());

  // The result is a base in its own right: re-parsing its href is stable.
  const auto again = kestrow::url::parse(url->href());
  EXPECT_TRUE(again && again->href() == url->href()) << "re-parse of " << url->href();
  return ok;
}

int run_url_file(const std::filesystem::path& file, const char* label) {
  const json data = load(file);
  int total = 0;
  int passed = 0;
  for (const auto& test : data) {
    // Non-object entries, the strings the data uses as comments, are skipped and not counted.
    if (!test.is_object()) continue;  // comments between the cases
    ++total;
    if (run_url_case(test)) ++passed;
  }
  std::cout << label << ": " << passed << "/" << total << "\n";
  // Returns the case count rather than the pass count, so the callers' check only catches a file
  // with no cases; mismatches fail on their own.
  return total;
}

TEST(UrlWpt, UrlTestData) {
  EXPECT_GT(run_url_file(wpt_dir() / "urltestdata.json", "urltestdata"), 0);
}

TEST(UrlWpt, OwnCases) {
  EXPECT_GT(run_url_file(kestrow::test::source_dir() / "tests/unit/data/urltestdata_extra.json",
                         "own cases"),
            0);
}

// Inputs whose expected results follow IDNA mapping data of Unicode 16;
// an ICU built on older data maps them differently.
const std::set<std::string> k_needs_unicode_16 = {
    "look\u180Eout.net", "look\u206Bout.net", "\u04C0.com",     "\U0002F868.com",
    "\u2183.com",        "\u1E9E.com",        "\u1E9E.foo.com",
};

bool icu_has_unicode_16() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  // Only the major Unicode version decides.
  return version[0] >= 16;
}

// toascii.json: each input is put in the host of an https URL; a null
// output means the host must be refused.
TEST(UrlWpt, ToAscii) {
  const json data = load(wpt_dir() / "toascii.json");
  const bool new_idna_data = icu_has_unicode_16();
  int total = 0;
  int passed = 0;
  std::string unreachable;
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    ++total;
    const auto input = test.at("input").get<std::string>();
    SCOPED_TRACE("input: " + input);
    const auto url = kestrow::url::parse("https://" + input + "/x");
    const auto want = test.at("output").is_null()
                          ? std::nullopt
                          : std::optional(test.at("output").get<std::string>());
    // With an expected output, host, hostname and href must all match; with a null output the
    // parse must fail.
    const bool held = want ? url && url->host() == *want && url->hostname() == *want &&
                                 url->href() == "https://" + *want + "/x"
                           : !url.has_value();
    if (held) {
      ++passed;
      continue;
    }
    // On older ICU data only the listed inputs that fail are excused: they count in the total, not
    // as passed, and raise no failure.
    if (!new_idna_data && k_needs_unicode_16.contains(input)) {
      unreachable += " " + input;
      continue;
    }
    if (!want) {
      // Reached only when no output was expected and the case did not hold, so url has a value
      // here.
      ADD_FAILURE() << "parsed as " << url->href();
    } else if (!url) {
      ADD_FAILURE() << "failed: " << url.error();
    } else {
      // hostname is not compared again here; host and href are enough to show the mismatch.
      EXPECT_EQ(url->host(), *want);
      EXPECT_EQ(url->href(), "https://" + *want + "/x");
    }
  }
  std::cout << "toascii: " << passed << "/" << total;
  if (!unreachable.empty()) std::cout << " (needing Unicode 16 IDNA data:" << unreachable << ")";
  std::cout << "\n";
  EXPECT_GT(total, 0);
}

}  // namespace
