/*
 * Builds the compact JSON answer of a check by hand. update_status_to_json opens the object, and
 * before each member append_key writes the separating comma, the quoted key and the colon. The
 * value follows straight after, written as null when an optional field is empty.
 */
#include "launcher/update_status.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "text/json_writer.hpp"
#include "update/installed.hpp"
#include "update/records.hpp"

namespace kestrow::launcher {
namespace {

// A member's start: a comma unless it is the first after "{", the key, a
// colon.
void append_key(std::string& out, std::string_view key) {
  // Only "{" is in out before the first key, so a size of 1 means no member yet and each later key
  // is preceded by a comma.
  if (out.size() > 1) out += ',';
  text::append_json_string(out, key);
  out += ':';
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    text::append_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::string update_status_to_json(const UpdateStatus& status) {
  std::string out;
  // A starting capacity: a fixed allowance plus the two strings here with no bound, the URL and
  // the notes.
  out.reserve(256 + status.manifest_url.size() + (status.notes ? status.notes->size() : 0));
  out += '{';
  append_key(out, "platform");
  text::append_json_string(out, update::k_platform_key);
  append_key(out, "manifest_url");
  text::append_json_string(out, status.manifest_url);
  append_key(out, "installed");
  if (status.installed) {
    update::installed_to_json(*status.installed, out);
  } else {
    out += "null";
  }
  append_key(out, "latest_version");
  text::append_json_string(out, status.latest_version);
  append_key(out, "notes");
  append_optional_string(out, status.notes);
  append_key(out, "needs_update");
  out += status.needs_update ? "true" : "false";
  append_key(out, "server");
  text::append_json_string(out, status.server);
  append_key(out, "launcher_update");
  append_optional_string(out, status.launcher_update);
  out += '}';
  return out;
}

}  // namespace kestrow::launcher
