/*
 * Checks the embedded UI asset table against the files in the source tree's ui directory. Each
 * entry is looked up by its key, decoded, and compared byte for byte with the file it was built
 * from. The tests also cover refusal of unknown keys, the per-page script hash, refusal of damaged
 * compressed streams, and content types by extension.
 */
#include "shell/asset_table.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <ios>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/paths.hpp"

namespace kestrow::shell {
namespace {

std::string read_ui_file(const std::string& name) {
  // Opened in binary so the bytes compare exactly. A missing file is reported, and the empty
  // string returned then fails the comparison as well.
  std::ifstream in(test::source_dir() / "ui" / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Computed here independently of the generator: 'sha256-' + padded Base64.
std::string expected_hash_source(const std::string& data) {
  // A SHA-256 digest is 32 bytes.
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  // 32 bytes make 11 Base64 groups of 4 characters, so 44 characters with one '=' of padding.
  // EVP_EncodeBlock also writes a terminating NUL, hence 45.
  unsigned char base64[45];
  EVP_EncodeBlock(base64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), 44) + "'";
}

TEST(AssetTable, EveryEntryDecodesToItsUiFile) {
  const AssetTable table = AssetTable::embedded();
  std::vector<std::string> keys;
  for (const AssetEntry& entry : table.entries()) {
    keys.emplace_back(entry.key);
    const auto decoded = table.lookup(entry.key);
    ASSERT_TRUE(decoded) << entry.key;
    // The file name is the key without its leading slash, so "/main.js" is compared with
    // ui/main.js.
    EXPECT_EQ(*decoded, read_ui_file(std::string(entry.key.substr(1)))) << entry.key;
    // Stored compressed, not as the plain file.
    EXPECT_LT(entry.data.size(), decoded->size()) << entry.key;
  }
  // The order is pinned as well, so later tests can take entries()[1] as the script.
  EXPECT_EQ(keys, (std::vector<std::string>{"/index.html", "/main.js", "/style.css"}));
}

TEST(AssetTable, DecodesAfreshOnEveryLookup) {
  const AssetTable table = AssetTable::embedded();
  const auto first = table.lookup("/main.js");
  const auto second = table.lookup("/main.js");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

// Matching is exact: no case folding, slash trimming, query stripping or path resolution.
TEST(AssetTable, UnknownKeysGiveNothing) {
  const AssetTable table = AssetTable::embedded();
  for (const char* key : {"", "/", "index.html", "main.js", "/INDEX.HTML", "/index.html/",
                          "/ui/index.html", "/../ui/main.js", "/favicon.ico", "/main.js?x=1"})
    EXPECT_FALSE(table.lookup(key)) << '"' << key << '"';
}

TEST(AssetTable, PageHashesOfIndexAreTheOneScriptHash) {
  const AssetTable table = AssetTable::embedded();
  const auto hashes = table.page_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, HashEntry::Kind::script);
  EXPECT_EQ(hashes[0].source, expected_hash_source(read_ui_file("main.js")));
  // 53 is 9 characters of quotes and "sha256-" plus 44 of Base64.
  EXPECT_EQ(hashes[0].source.size(), 53u);
  // Any other page still gets the table-wide script hash, and no more.
  const auto other = table.page_hashes("/other.html");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].source, hashes[0].source);
}

TEST(AssetTable, DamagedStreamGivesNothing) {
  const AssetTable good = AssetTable::embedded();
  const AssetEntry& script = good.entries()[1];
  // Three damaged streams: one byte short, one trailing zero byte too many, and four 0xff bytes.
  std::vector<unsigned char> cut(script.data.begin(), script.data.end() - 1);
  std::vector<unsigned char> trailing(script.data.begin(), script.data.end());
  trailing.push_back(0);
  std::vector<unsigned char> garbage{0xff, 0xff, 0xff, 0xff};
  for (const auto* bytes : {&cut, &trailing, &garbage}) {
    const AssetEntry files[] = {{"/main.js", *bytes}};
    const AssetTable table(files, {}, {});
    EXPECT_FALSE(table.lookup("/main.js"));
  }
}

TEST(AssetTable, ContentTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/main.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},   {"/data.bin", "application/octet-stream"},
      {"/", "application/octet-stream"},
  };
  // Keys with no known extension, the bare "/" among them, fall back to application/octet-stream.
  for (const auto& [key, type] : cases) EXPECT_EQ(content_type_for(key), type) << key;
}

}  // namespace
}  // namespace kestrow::shell
