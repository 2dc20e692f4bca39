// Build-time generator of the embedded page: encodes each ui file as one
// Brotli stream and writes a C++ source that defines AssetTable::embedded(),
// with the policy hash source of the script computed from its bytes as stored.
//
//   gen_assets OUTPUT.cpp SCRIPT_KEY FILE...
//
// Each FILE is stored under "/" + its file name; SCRIPT_KEY (e.g. "/main.js")
// names the file whose SHA-256 becomes the table's one script hash.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <ios>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

struct Asset {
  std::string key;
  std::string content;
  std::vector<unsigned char> encoded;
};

[[nodiscard]] std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot open " + path.string());
  std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return data;
}

[[nodiscard]] std::expected<std::vector<unsigned char>, std::string> brotli_encode(
    const std::string& data) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(data.size()) + 64);
  size_t out_size = out.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                            data.size(), reinterpret_cast<const uint8_t*>(data.data()), &out_size,
                            out.data()) != BROTLI_TRUE)
    return std::unexpected(std::string("brotli encoding failed"));
  out.resize(out_size);
  return out;
}

// CSP Level 3 hash source: 'sha256-' + Base64 (RFC 4648, padded) of the digest.
[[nodiscard]] std::expected<std::string, std::string> hash_source(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1)
    return std::unexpected(std::string("SHA-256 failed"));
  unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
  return "'sha256-" +
         std::string(reinterpret_cast<const char*>(base64), static_cast<size_t>(length)) + "'";
}

[[nodiscard]] std::string generate(const std::vector<Asset>& assets,
                                   const std::string& script_hash) {
  std::ostringstream out;
  out << "// Generated from ui/ by gen_assets; do not edit.\n"
         "#include \"shell/asset_table.hpp\"\n\n"
         "namespace kestrow::shell {\nnamespace {\n\n";
  for (size_t i = 0; i < assets.size(); ++i) {
    out << "// " << assets[i].key << ": " << assets[i].content.size() << " bytes, "
        << assets[i].encoded.size() << " encoded\n";
    out << "constexpr unsigned char k_file_" << i << "[] = {";
    for (size_t j = 0; j < assets[i].encoded.size(); ++j) {
      if (j % 16 == 0) out << "\n   ";
      out << ' ' << static_cast<unsigned>(assets[i].encoded[j]) << ',';
    }
    out << "\n};\n\n";
  }
  out << "constexpr AssetEntry k_files[] = {\n";
  for (size_t i = 0; i < assets.size(); ++i)
    out << "    {\"" << assets[i].key << "\", k_file_" << i << "},\n";
  out << "};\n\n}  // namespace\n\n"
         "AssetTable AssetTable::embedded() {\n"
         "  return AssetTable(k_files, {{HashEntry::Kind::script, \""
      << script_hash
      << "\"}},\n"
         "                    {{\"/index.html\", {}}});\n"
         "}\n\n}  // namespace kestrow::shell\n";
  return out.str();
}

[[nodiscard]] std::expected<void, std::string> run(int argc, char** argv) {
  if (argc < 4)
    return std::unexpected(std::string("usage: gen_assets OUTPUT.cpp SCRIPT_KEY FILE..."));
  const std::filesystem::path output = argv[1];
  const std::string script_key = argv[2];

  std::vector<Asset> assets;
  std::string script_hash;
  for (int i = 3; i < argc; ++i) {
    const std::filesystem::path path = argv[i];
    auto content = read_file(path);
    if (!content) return std::unexpected(content.error());
    auto encoded = brotli_encode(*content);
    if (!encoded) return std::unexpected(encoded.error());
    Asset asset{"/" + path.filename().string(), std::move(*content), std::move(*encoded)};
    if (asset.key == script_key) {
      auto hash = hash_source(asset.content);
      if (!hash) return std::unexpected(hash.error());
      script_hash = std::move(*hash);
    }
    assets.push_back(std::move(asset));
  }
  if (script_hash.empty()) return std::unexpected("no file for " + script_key);

  // Write beside the target and rename so that a failed run leaves no half file.
  const std::filesystem::path partial = output.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << generate(assets, script_hash);
    out.close();
    if (!out) return std::unexpected("cannot write " + partial.string());
  }
  std::error_code error;
  std::filesystem::rename(partial, output, error);
  if (error) return std::unexpected("cannot rename to " + output.string() + ": " + error.message());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (auto result = run(argc, argv); !result) {
    std::fprintf(stderr, "gen_assets: %s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
