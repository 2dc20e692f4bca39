#include "update/manifest_location.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/read_file.hpp"
#include "update/utf8.hpp"

namespace kestrow::update {
namespace {

std::optional<std::filesystem::path> executable_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

std::optional<std::string> launcher_json_manifest_url(const std::filesystem::path& folder) {
  const auto text = platform::read_whole_file(folder / "launcher.json");
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  // The JSON library would skip a byte-order mark; RFC 8259 text has none.
  if (text->starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // The library stops at a zero byte as if the input ended there; no JSON
  // text holds one (RFC 8259 7: control characters in strings are escaped).
  if (text->find('\0') != std::string::npos) return std::nullopt;
  const auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;  // also a parse failure (discarded)
  const auto member = value.find("manifest_url");
  if (member == value.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

std::string resolve_manifest_url() {
  if (const char* env = std::getenv("KESTROW_MANIFEST_URL");
      env != nullptr && utf8::is_valid(env)) {
    return env;
  }
  if (const auto folder = executable_folder()) {
    if (auto url = launcher_json_manifest_url(*folder)) return *std::move(url);
  }
  return KESTROW_DEFAULT_MANIFEST_URL;
}

}  // namespace kestrow::update
