/*
 * Finds the manifest URL by taking the first usable string from three sources: the environment
 * variable, launcher.json in the running executable's folder, then the built-in default. The
 * executable's folder comes from the /proc/self/exe link, so that step needs a Linux-style /proc.
 */
#include "update/manifest_location.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/environment.hpp"
#include "platform/read_file.hpp"
#include "text/json_tokens.hpp"
#include "text/utf8.hpp"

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
  if (!text || !text::utf8::is_valid(*text)) return std::nullopt;
  // The reader refuses a byte-order mark, a zero byte and anything but
  // whitespace after the value.
  using Kind = text::json::Token::Kind;
  text::json::Reader in(*text);
  const text::json::Token* first = in.next();
  if (first == nullptr || first->kind != Kind::begin_object) return std::nullopt;
  // Of two "manifest_url" members the later one counts.
  std::optional<std::string> url;
  for (;;) {
    const text::json::Token* key = in.next();
    if (key == nullptr) return std::nullopt;
    if (key->kind == Kind::end_object) break;
    const bool ours = key->text == "manifest_url";
    // The value is only peeked here, so next() consumes it when it is taken and skip_value()
    // consumes it otherwise.
    const text::json::Token* value = in.peek();
    if (value == nullptr) return std::nullopt;
    if (ours && value->kind == Kind::string) {
      url = value->text;
      in.next();
      continue;
    }
    // A non-string "manifest_url" after a string one clears it, so
    // {"manifest_url":"a","manifest_url":1} yields nothing.
    if (ours) url.reset();
    if (!in.skip_value()) return std::nullopt;
  }
  if (!in.finish()) return std::nullopt;
  return url;
}

std::string resolve_manifest_url() {
  if (const auto env = platform::environment_variable("KESTROW_MANIFEST_URL");
      env && text::utf8::is_valid(*env)) {
    return std::string(*env);
  }
  if (const auto folder = executable_folder()) {
    if (auto url = launcher_json_manifest_url(*folder)) return *std::move(url);
  }
  return KESTROW_DEFAULT_MANIFEST_URL;
}

}  // namespace kestrow::update
