/*
 * Reads and writes the installed-version record. parse_installed walks reader tokens and accepts
 * either an object with exactly one string "version" and one string "exe" (other members skipped)
 * or a two-string array in that order, with nothing after. Both writers share append_installed and
 * differ only in their separator set. write_installed writes the pretty form to a fresh temporary
 * beside the target, syncs it, renames it over the target and then syncs the folder, keeping the
 * first failure it meets.
 */
#include "update/installed.hpp"

#include <fcntl.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/files.hpp"
#include "platform/read_file.hpp"
#include "text/json_tokens.hpp"
#include "text/json_writer.hpp"
#include "update/file_error.hpp"
#include "update/folders.hpp"

namespace kestrow::update {
namespace {

using text::append_json_string;
using text::json::Token;
using Kind = text::json::Token::Kind;

// The two written forms differ only in what stands between the tokens.
struct Separators {
  std::string_view open;
  std::string_view colon;
  std::string_view comma;
  std::string_view close;
};
// With version "1.2" and exe "bin/app" the indented set yields four lines with each member on its
// own two-space-indented line, and the compact set yields {"version":"1.2","exe":"bin/app"}.
constexpr Separators k_indented{"{\n  ", ": ", ",\n  ", "\n}"};
constexpr Separators k_compact{"{", ":", ",", "}"};

void append_installed(std::string& out, const Installed& record, const Separators& separators) {
  out += separators.open;
  append_json_string(out, "version");
  out += separators.colon;
  append_json_string(out, record.version);
  out += separators.comma;
  append_json_string(out, "exe");
  out += separators.colon;
  append_json_string(out, record.exe);
  out += separators.close;
}

}  // namespace

std::optional<Installed> parse_installed(std::string_view text) {
  // The reader refuses a byte-order mark and invalid UTF-8 anywhere
  // (outside strings any non-ASCII byte is a syntax error).
  text::json::Reader in(text);
  const Token* first = in.next();
  if (first == nullptr) return std::nullopt;

  Installed record;
  if (first->kind == Kind::begin_object) {
    bool have_version = false;
    bool have_exe = false;
    for (;;) {
      const Token* key = in.next();
      if (key == nullptr) return std::nullopt;
      if (key->kind == Kind::end_object) break;
      // The flag pointer also selects the field to fill, so a second member of the same name is
      // refused at the check below rather than overwriting the first.
      bool* seen = key->text == "version" ? &have_version
                   : key->text == "exe"   ? &have_exe
                                          : nullptr;
      if (seen == nullptr) {
        // Any other member is skipped whole, whatever its value.
        if (!in.skip_value()) return std::nullopt;
        continue;
      }
      if (*seen) return std::nullopt;
      const Token* value = in.next();
      if (value == nullptr || value->kind != Kind::string) return std::nullopt;
      *seen = true;
      (seen == &have_version ? record.version : record.exe) = value->text;
    }
    // Both members are required: {"version":"1.2"} alone reads as no record.
    if (!have_version || !have_exe) return std::nullopt;
  } else if (first->kind == Kind::begin_array) {
    const Token* version = in.next();
    if (version == nullptr || version->kind != Kind::string) return std::nullopt;
    record.version = version->text;
    const Token* exe = in.next();
    if (exe == nullptr || exe->kind != Kind::string) return std::nullopt;
    record.exe = exe->text;
    const Token* end = in.next();
    if (end == nullptr || end->kind != Kind::end_array) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // This holds for both forms, so anything after the closing brace or bracket refuses the whole
  // text.
  if (!in.finish()) return std::nullopt;
  return record;
}

std::optional<Installed> read_installed(const std::filesystem::path& data_dir) {
  auto text = platform::read_whole_file(data_dir / "installed.json");
  if (!text) return std::nullopt;
  return parse_installed(*text);
}

std::string installed_to_pretty_json(const Installed& record) {
  std::string out;
  append_installed(out, record, k_indented);
  return out;
}

void installed_to_json(const Installed& record, std::string& out) {
  append_installed(out, record, k_compact);
}

std::expected<void, std::string> write_installed(const std::filesystem::path& data_dir,
                                                 const Installed& record,
                                                 const platform::FileCalls& calls) {
  const auto fail = [](const std::error_code& cause) { return std::unexpected(file_error(cause)); };
  const auto target = data_dir / "installed.json";
  const auto temporary = data_dir / "installed.json.tmp";
  // Whatever a crash or someone else left there goes first: a folder would
  // refuse the open, a link would have the record written through it.
  remove_any_entry(temporary);
  // With O_EXCL the open fails if an entry reappeared after the removal, instead of reusing it or
  // following a link there.
  auto fd = platform::open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (!fd) return fail(fd.error());
  std::expected<void, std::string> written;
  if (const auto err = platform::write_all(fd->get(), installed_to_pretty_json(record))) {
    written = fail(err);
  }
  if (written) {
    if (const auto err = calls.sync_data(fd->get())) written = fail(err);
  }
  // A close failure counts only when nothing failed before, so the first error is the one
  // reported.
  if (const auto err = fd->close(); err && written) written = fail(err);
  // The build it names is durable already (the install syncs it before the
  // swap); the record's own bytes are, and its rename is made so after it.
  if (written) {
    if (const auto err = calls.rename(temporary, target)) written = fail(err);
  }
  if (!written) {
    (void)platform::remove_file(temporary);
    return written;
  }
  // Past the rename the temporary no longer exists, so a failed folder sync returns its error with
  // no cleanup, and the new record may already be in place.
  if (const auto err = calls.sync_folder(data_dir)) return fail(err);
  return {};
}

}  // namespace kestrow::update
