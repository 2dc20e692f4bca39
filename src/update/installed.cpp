#include "update/installed.hpp"

#include "platform/read_file.hpp"
#include "update/json_tokens.hpp"

namespace kestrow::update {
namespace {

using json::Token;
using Kind = json::Token::Kind;

}  // namespace

std::optional<Installed> parse_installed(std::string_view text) {
  // The reader refuses a byte-order mark and invalid UTF-8 anywhere
  // (outside strings any non-ASCII byte is a syntax error).
  json::Reader in(text);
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
      bool* seen = key->text == "version" ? &have_version
                   : key->text == "exe"   ? &have_exe
                                          : nullptr;
      if (seen == nullptr) {
        if (!in.skip_value()) return std::nullopt;
        continue;
      }
      if (*seen) return std::nullopt;
      const Token* value = in.next();
      if (value == nullptr || value->kind != Kind::string) return std::nullopt;
      *seen = true;
      (seen == &have_version ? record.version : record.exe) = value->text;
    }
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
  if (in.finish()) return std::nullopt;
  return record;
}

std::optional<Installed> read_installed(const std::filesystem::path& data_dir) {
  auto text = platform::read_whole_file(data_dir / "installed.json");
  if (!text) return std::nullopt;
  return parse_installed(*text);
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0x08:
        out += "\\b";
        break;
      case 0x09:
        out += "\\t";
        break;
      case 0x0A:
        out += "\\n";
        break;
      case 0x0C:
        out += "\\f";
        break;
      case 0x0D:
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

std::string installed_to_pretty_json(const Installed& record) {
  std::string out = "{\n  ";
  append_json_string(out, "version");
  out += ": ";
  append_json_string(out, record.version);
  out += ",\n  ";
  append_json_string(out, "exe");
  out += ": ";
  append_json_string(out, record.exe);
  out += "\n}";
  return out;
}

void installed_to_json(const Installed& record, std::string& out) {
  out += "{";
  append_json_string(out, "version");
  out += ":";
  append_json_string(out, record.version);
  out += ",";
  append_json_string(out, "exe");
  out += ":";
  append_json_string(out, record.exe);
  out += "}";
}

}  // namespace kestrow::update
