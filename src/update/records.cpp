/*
 * Turns the update server's JSON manifest text into a Manifest by pulling tokens one at a time
 * from a text::json::Reader. Each record reader declares an array of Field entries whose closures
 * read one value and store it straight into a local struct. It then hands the array to
 * read_record, which accepts the record either as an object keyed by field name or as an array in
 * field order. The first failure stops the whole read and travels outward as the diagnostic text
 * of a std::expected. read_manifest is the entry point and, after the top record, requires that
 * only whitespace remain.
 */
#include "update/records.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/json_tokens.hpp"

namespace kestrow::update {
namespace {

using Cursor = text::json::Reader;
using text::json::Token;
using Kind = text::json::Token::Kind;

// Every reader yields either the value or the diagnostic text, so a failure deep inside a nested
// record returns unchanged through each caller.
template <class T>
using Read = std::expected<T, std::string>;

// Consumes exactly one token; anything but a string, null included, is refused, so `42` gives
// "invalid type: ..., expected a string" at that token.
Read<std::string> read_text(Cursor& in) {
  const Token* token = in.next();
  if (token == nullptr) return std::unexpected(in.end_error());
  if (token->kind != Kind::string) {
    return std::unexpected(in.error_at(
        token, "invalid type: " + text::json::describe(*token) + ", expected a string"));
  }
  return token->text;
}

Read<std::optional<std::string>> read_optional_text(Cursor& in) {
  // Peeks first so that only a null is consumed here and becomes an empty optional; any other
  // token, or the end of input, is left for read_text to accept or refuse.
  const Token* token = in.peek();
  if (token != nullptr && token->kind == Kind::null) {
    in.next();
    return std::nullopt;
  }
  auto text = read_text(in);
  if (!text) return std::unexpected(text.error());
  return std::move(*text);
}

// An integer with no sign, fraction or exponent, at most `max`.
Read<std::uint64_t> read_unsigned(Cursor& in, std::uint64_t max, std::string_view type) {
  const Token* token = in.next();
  if (token == nullptr) return std::unexpected(in.end_error());
  // The type label, such as "u64" or "u16", ends every refusal message, e.g. "invalid value: ...,
  // expected u16".
  const std::string expected = std::string(", expected ") + std::string(type);
  switch (token->kind) {
    case Kind::unsigned_integer:
      // With max 65535, a port of 70000 is refused here as an invalid value rather than truncated.
      if (token->unsigned_value > max) {
        return std::unexpected(
            in.error_at(token, "invalid value: " + text::json::describe(*token) + expected));
      }
      return token->unsigned_value;
    // A negative number is the right type with the wrong value, so it reads "invalid value" rather
    // than "invalid type".
    case Kind::negative:
      return std::unexpected(
          in.error_at(token, "invalid value: " + text::json::describe(*token) + expected));
    case Kind::floating:
      // An integer beyond 64 bits arrives as floating; it is out of range,
      // not of the wrong type.
      if (token->text.find_first_of(".eE") == std::string::npos) {
        return std::unexpected(
            in.error_at(token, "invalid value: integer `" + token->text + "`" + expected));
      }
      [[fallthrough]];
    default:
      return std::unexpected(
          in.error_at(token, "invalid type: " + text::json::describe(*token) + expected));
  }
}

// Both maps: an object only; a repeated key keeps its later value.
template <class V>
Read<std::map<std::string, V>> read_map(Cursor& in, const std::function<Read<V>(Cursor&)>& value) {
  // The value reader is called with the cursor just past each key, so it consumes exactly the
  // value's tokens; the result is ordered by key, not by document order, and an empty object gives
  // an empty map.
  const Token* token = in.next();
  if (token == nullptr) return std::unexpected(in.end_error());
  if (token->kind != Kind::begin_object) {
    return std::unexpected(
        in.error_at(token, "invalid type: " + text::json::describe(*token) + ", expected a map"));
  }
  std::map<std::string, V> map;
  std::string name;
  for (;;) {
    const Token* key = in.next();
    if (key == nullptr) return std::unexpected(in.end_error());
    if (key->kind == Kind::end_object) return map;
    name = key->text;  // the token does not outlive the value's reading
    auto item = value(in);
    if (!item) return std::unexpected(item.error());
    map.insert_or_assign(name, std::move(*item));
  }
}

// One field of a record: how to read it and what its absence means.
struct Field {
  // Compared with each key's text exactly, case included.
  std::string_view name;
  bool required;
  std::function<Read<void>(Cursor&)> read;  // or the refusal text
  // Called only when a field that is not required never appears; required fields leave it empty.
  std::function<void()> set_default;        // for optional fields
};

// The shared steps of every record: an object (fields by name, in any
// order) or an array (fields by position).
Read<void> read_record(Cursor& in, std::string_view type_text, std::span<const Field> fields) {
  // type_text names the record in refusals, e.g. "expected struct Build with 4 elements".
  const Token* token = in.next();
  if (token == nullptr) return std::unexpected(in.end_error());
  const std::string type(type_text);

  if (token->kind == Kind::begin_object) {
    // Parallel to fields: marks which ones the object has already supplied, for the duplicate and
    // missing checks.
    std::vector<bool> seen(fields.size(), false);
    for (;;) {
      const Token* key = in.next();
      if (key == nullptr) return std::unexpected(in.end_error());
      if (key->kind == Kind::end_object) {
        // Each unseen optional field is reset to its default, and the first unseen required field
        // in declaration order is reported at the closing brace.
        for (std::size_t i = 0; i < fields.size(); ++i) {
          if (seen[i]) continue;
          if (fields[i].required) {
            return std::unexpected(
                in.error_at(key, "missing field `" + std::string(fields[i].name) + "`"));
          }
          fields[i].set_default();
        }
        return {};
      }
      // Linear search by name; an unknown key has its whole value skipped, and a false from
      // skip_value is reported as the end of input.
      std::size_t index = 0;
      while (index < fields.size() && fields[index].name != key->text) ++index;
      if (index == fields.size()) {
        if (!in.skip_value()) return std::unexpected(in.end_error());
        continue;
      }
      // A repeated known key is refused even if both values are equal, so a field's read closure
      // runs at most once.
      if (seen[index]) {
        return std::unexpected(in.error_at(key, "duplicate field `" + key->text + "`"));
      }
      seen[index] = true;
      // The closure has already stored its value into the record's struct before the next key is
      // read.
      if (auto read = fields[index].read(in); !read) return read;
    }
  }

  // Positional form: a short array is padded only by optional fields, so a Build written as
  // ["u","h"] fails with "invalid length 2, expected struct Build with 4 elements".
  if (token->kind == Kind::begin_array) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Peeks so the closing bracket stays for the check after the loop; every later field then
      // sees it too.
      const Token* item = in.peek();
      if (item == nullptr) return std::unexpected(in.end_error());
      if (item->kind == Kind::end_array) {
        if (!fields[i].required) {
          fields[i].set_default();
          continue;
        }
        return std::unexpected(in.error_at(item, "invalid length " + std::to_string(i) +
                                                     ", expected " + type + " with " +
                                                     std::to_string(fields.size()) + " elements"));
      }
      if (auto read = fields[i].read(in); !read) return read;
    }
    // After every field is read the array must close; a surplus element gives "trailing
    // characters".
    const Token* end = in.next();
    if (end == nullptr) return std::unexpected(in.end_error());
    if (end->kind != Kind::end_array)
      return std::unexpected(in.error_at(end, "trailing characters"));
    return {};
  }

  // Any other token, such as a string or a number where a record belongs, is a type refusal.
  return std::unexpected(
      in.error_at(token, "invalid type: " + text::json::describe(*token) + ", expected " + type));
}

// Adapts a typed reader to a field that stores into `target`.
template <class T>
std::function<Read<void>(Cursor&)> into(T& target, std::function<Read<T>(Cursor&)> reader) {
  // Captures target by reference, so the closure must not outlive the struct; each reader keeps
  // both in one scope. The target is written only when the reader succeeds.
  return [&target, reader = std::move(reader)](Cursor& in) -> Read<void> {
    auto value = reader(in);
    if (!value) return std::unexpected(std::move(value.error()));
    target = std::move(*value);
    return {};
  };
}

// The analyzer loses the small-object storage of the std::function fields
// kept in each reader's std::array and reports a leak at every return; the
// ASan run's leak checker covers these readers.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks)
Read<Build> read_build(Cursor& in) {
  // All four fields are required; size takes the whole u64 range.
  Build build;
  const std::array fields{
      Field{"url", true, into<std::string>(build.url, read_text), {}},
      Field{"sha256", true, into<std::string>(build.sha256, read_text), {}},
      Field{"size",
            true,
            into<std::uint64_t>(build.size,
                                [](Cursor& c) { return read_unsigned(c, UINT64_MAX, "u64"); }),
            {}},
      Field{"exe", true, into<std::string>(build.exe, read_text), {}},
  };
  if (auto read = read_record(in, "struct Build", fields); !read)
    return std::unexpected(read.error());
  return build;
}

// Maps each platform key, such as k_platform_key, to its Build.
Read<std::map<std::string, Build>> read_builds(Cursor& in) {
  return read_map<Build>(in, read_build);
}

Read<ClientRelease> read_client_release(Cursor& in) {
  // notes may be absent or null, both leaving it empty; version and builds are required.
  ClientRelease client;
  const std::array fields{
      Field{"version", true, into<std::string>(client.version, read_text), {}},
      Field{"notes", false, into<std::optional<std::string>>(client.notes, read_optional_text),
            [&] { client.notes.reset(); }},
      Field{"builds", true, into<std::map<std::string, Build>>(client.builds, read_builds), {}},
  };
  if (auto read = read_record(in, "struct ClientRelease", fields); !read)
    return std::unexpected(read.error());
  return client;
}

Read<ServerAddress> read_server_address(Cursor& in) {
  ServerAddress server;
  // Read into a 64-bit temporary bounded to 65535, so the narrowing cast after the record cannot
  // change the value.
  std::uint64_t port = 0;
  const std::array fields{
      Field{"host", true, into<std::string>(server.host, read_text), {}},
      Field{"port",
            true,
            into<std::uint64_t>(port, [](Cursor& c) { return read_unsigned(c, 65535, "u16"); }),
            {}},
  };
  if (auto read = read_record(in, "struct ServerAddress", fields); !read)
    return std::unexpected(read.error());
  server.port = static_cast<std::uint16_t>(port);
  return server;
}

Read<std::optional<LauncherRelease>> read_launcher_release(Cursor& in) {
  // A null launcher is consumed and gives nullopt; an absent one is reset by read_manifest's
  // default instead.
  const Token* token = in.peek();
  if (token != nullptr && token->kind == Kind::null) {
    in.next();
    return std::nullopt;
  }
  LauncherRelease launcher;
  // downloads may be absent, leaving an empty map; when present, every value must be a string.
  const std::array fields{
      Field{"version", true, into<std::string>(launcher.version, read_text), {}},
      Field{"downloads", false,
            into<std::map<std::string, std::string>>(
                launcher.downloads, [](Cursor& c) { return read_map<std::string>(c, read_text); }),
            [&] { launcher.downloads.clear(); }},
  };
  if (auto read = read_record(in, "struct LauncherRelease", fields); !read)
    return std::unexpected(read.error());
  return launcher;
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view body) {
  // The cursor reads from body for the whole call; the Manifest is filled in place by the field
  // closures.
  Cursor in(body);
  Manifest manifest;
  // client and server are required; launcher may be absent or null.
  const std::array fields{
      Field{"client", true, into<ClientRelease>(manifest.client, read_client_release), {}},
      Field{"server", true, into<ServerAddress>(manifest.server, read_server_address), {}},
      Field{"launcher", false,
            into<std::optional<LauncherRelease>>(manifest.launcher, read_launcher_release),
            [&] { manifest.launcher.reset(); }},
  };
  if (auto read = read_record(in, "struct Manifest", fields); !read)
    return std::unexpected(read.error());
  // Only whitespace may follow the value.
  if (auto end = in.finish(); !end) return std::unexpected(end.error());
  return manifest;
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

}  // namespace kestrow::update
