#include "shell/bridge.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/app.hpp"
#include "shell/capabilities.hpp"
#include "shell/command.hpp"
#include "shell/context.hpp"
#include "shell/invoke_key.hpp"
#include "text/json_tokens.hpp"
#include "text/json_writer.hpp"

namespace kestrow::shell {

namespace {

using text::json::Reader;
using text::json::Token;

Answer resolved(std::string text) {
  return {Answer::Kind::resolve, std::move(text)};
}

Answer rejected(std::string text) {
  return {Answer::Kind::reject, std::move(text)};
}

const std::string k_too_deep_text =
    "invalid command call: nested deeper than " + std::to_string(k_max_call_nesting) + " levels";
const std::string k_too_large_text =
    "invalid command call: larger than " + std::to_string(k_max_call_bytes) + " bytes";

// One member of a JSON object: its value's first token and the value as
// written.
struct Member {
  std::string name;
  Token value;
  std::string_view json;
};

// Reads a JSON object member by member without building it: nested values
// are only checked and measured, so neither depth nor size reaches the stack
// and a caller can stop at the first member it refuses. Strings keep lone
// surrogates, as script strings may hold them.
class ObjectReader {
 public:
  enum class Refusal { malformed, too_deep };

  explicit ObjectReader(std::string_view text)
      : m_text(text), m_reader(text, Reader::LoneSurrogates::keep) {}

  // The next member; nothing at the end of the object or on a refusal.
  std::optional<Member> next() {
    if (m_done) return std::nullopt;
    if (!m_started) {
      m_started = true;
      const Token* open = m_reader.next();
      if (!open || open->kind != Token::Kind::begin_object) return refuse(Refusal::malformed);
    }
    const Token* key = m_reader.next();
    if (!key) return refuse(Refusal::malformed);
    if (key->kind == Token::Kind::end_object) {
      m_done = true;
      if (!m_reader.finish()) return refuse(Refusal::malformed);
      return std::nullopt;
    }
    Member member{key->text, {}, {}};
    // RFC 8259 4: the value follows the name separator and any whitespace.
    std::size_t start = key->offset;
    while (start < m_text.size() &&
           (m_text[start] == ':' || m_text[start] == ' ' || m_text[start] == '\t' ||
            m_text[start] == '\n' || m_text[start] == '\r'))
      ++start;
    const Token* value = m_reader.next();
    if (!value) return refuse(Refusal::malformed);
    member.value = *value;
    std::size_t end = value->offset;
    if (value->kind == Token::Kind::begin_object || value->kind == Token::Kind::begin_array) {
      // The object itself is the first level.
      std::size_t depth = 2;
      while (depth > 1) {
        if (depth > k_max_call_nesting) return refuse(Refusal::too_deep);
        const Token* t = m_reader.next();
        if (!t) return refuse(Refusal::malformed);
        if (t->kind == Token::Kind::begin_object || t->kind == Token::Kind::begin_array) ++depth;
        if (t->kind == Token::Kind::end_object || t->kind == Token::Kind::end_array) --depth;
        end = t->offset;
      }
    } else if (value->kind != Token::Kind::string && value->kind != Token::Kind::null &&
               value->kind != Token::Kind::boolean) {
      // A number's token ends after the character that ended it; its text
      // is the number as written.
      end = start + value->text.size();
    }
    member.json = m_text.substr(start, end - start);
    return member;
  }

  [[nodiscard]] std::optional<Refusal> refusal() const { return m_refusal; }

 private:
  std::nullopt_t refuse(Refusal why) {
    m_done = true;
    m_refusal = why;
    return std::nullopt;
  }

  std::string_view m_text;
  Reader m_reader;
  bool m_started = false;
  bool m_done = false;
  std::optional<Refusal> m_refusal;
};

// The fields the shell's commands read; a field of another type counts as
// missing, and the last of two with one name counts.
struct ShellArguments {
  std::optional<std::string> event;
  std::optional<std::string> target;
  std::optional<std::string> label;
  std::optional<std::uint64_t> id;
  std::string_view payload = "null";
};

std::optional<std::string> text_of(const Member& m) {
  if (m.value.kind != Token::Kind::string) return std::nullopt;
  return m.value.text;
}

// Nothing when the arguments nest too deeply; text that is no JSON object
// gives no fields.
std::optional<ShellArguments> read_shell_arguments(std::string_view json) {
  ShellArguments args;
  ObjectReader reader(json);
  while (auto m = reader.next()) {
    if (m->name == "event") args.event = text_of(*m);
    if (m->name == "target") args.target = text_of(*m);
    if (m->name == "label") args.label = text_of(*m);
    if (m->name == "payload") args.payload = m->json;
    if (m->name == "id")
      args.id = m->value.kind == Token::Kind::unsigned_integer
                    ? std::optional(m->value.unsigned_value)
                    : std::nullopt;
  }
  if (reader.refusal() == ObjectReader::Refusal::too_deep) return std::nullopt;
  if (reader.refusal()) return ShellArguments{};
  return args;
}

}  // namespace

Bridge::Bridge(std::string invoke_key, ShellInfo info, CapabilitySet capabilities,
               CommandHandler handler, TitleReader titles, Emitter emit)
    : m_key(std::move(invoke_key)),
      m_info(std::move(info)),
      m_capabilities(std::move(capabilities)),
      m_handler(std::move(handler)),
      m_titles(std::move(titles)),
      m_emit(std::move(emit)) {}

void Bridge::receive(std::optional<std::string_view> message, std::string_view label,
                     ExecutionContext from, const AppHandle& app, Responder responder) {
  if (!message) return responder.reject("invalid invoke key");
  // Before any reading: no page of ours sends a call of this size.
  if (message->size() > k_max_call_bytes) return refuse_oversized(std::move(responder));
  ObjectReader reader(*message);
  bool key_seen = false;
  std::optional<std::string> name;
  std::string_view arguments = "{}";
  // Every member with the name "key" must hold the key; the read stops at
  // the first that does not.
  while (auto m = reader.next()) {
    if (m->name == "key") {
      if (m->value.kind != Token::Kind::string || !invoke_key_matches(m_key, m->value.text))
        return responder.reject("invalid invoke key");
      key_seen = true;
    } else if (m->name == "cmd") {
      name = text_of(*m);
    } else if (m->name == "args") {
      arguments = m->json;
    }
  }
  // What the message holds is told only to a caller with the key.
  if (!key_seen || reader.refusal() == ObjectReader::Refusal::malformed)
    return responder.reject("invalid invoke key");
  if (reader.refusal()) return responder.reject(k_too_deep_text);
  if (!name) return responder.reject("invalid command call: missing `cmd`");
  call(*std::move(name), std::string(arguments), label, from, app, std::move(responder));
}

void Bridge::refuse_oversized(Responder responder) {
  responder.reject(k_too_large_text);
}

void Bridge::call(std::string name, std::string arguments_json, std::string_view label,
                  ExecutionContext from, const AppHandle& app, Responder responder) {
  if (!is_shell_command(name)) {
    route_to_handler(m_handler, CommandCall{std::move(name), std::move(arguments_json),
                                            std::string(label), app, std::move(responder)});
    return;
  }
  if (auto allowed = m_capabilities.check(name, label, from); !allowed)
    return responder.reject(allowed.error());
  Answer answer = run_shell_command(name, arguments_json, label);
  if (answer.kind == Answer::Kind::resolve)
    responder.resolve(std::move(answer.text));
  else
    responder.reject(std::move(answer.text));
}

// The shell commands this bridge provides; an allowed command it does not
// provide gets a plain refusal.
Answer Bridge::run_shell_command(const std::string& name, std::string_view arguments_json,
                                 std::string_view label) {
  std::string_view rest = std::string_view(name).substr(k_shell_command_prefix.size());
  auto read = read_shell_arguments(arguments_json);
  if (!read) return rejected(k_too_deep_text);
  ShellArguments& args = *read;

  if (rest == "event:add-listener" || rest == "app:add-listener") {
    if (!args.event || args.event->empty() || !args.id)
      return rejected("invalid args for command " + name +
                      ": expected a non-empty text `event` and an unsigned `id`");
    m_events.add_listener(label, *args.id, *std::move(args.event));
    return resolved(std::to_string(*args.id));
  }
  if (rest == "event:drop-listener" || rest == "app:drop-listener") {
    if (!args.id)
      return rejected("invalid args for command " + name + ": expected an unsigned `id`");
    m_events.drop_listener(label, *args.id);
    return resolved("null");
  }
  if (rest == "event:emit" || rest == "event:emit-to") {
    if (!args.event || args.event->empty())
      return rejected("invalid args for command " + name + ": expected a non-empty text `event`");
    std::string target;
    if (rest == "event:emit-to") {
      if (!args.target)
        return rejected("invalid args for command " + name + ": expected a text `target`");
      // No window has the empty label; to the emitter it means every window.
      if (args.target->empty()) return resolved("null");
      target = *std::move(args.target);
    }
    if (m_emit) m_emit(*args.event, args.payload, target);
    return resolved("null");
  }
  if (rest == "app:read-name") return resolved(text::page_text_json(m_info.name));
  if (rest == "app:read-version") return resolved(text::page_text_json(m_info.version));
  if (rest == "app:read-identifier") return resolved(text::page_text_json(m_info.identifier));
  if (rest == "window:read-title") {
    auto wanted = args.label.value_or(std::string(label));
    auto title = m_titles ? m_titles(wanted) : std::nullopt;
    if (!title) return rejected("window not found");
    return resolved(text::page_text_json(*title));
  }
  return rejected("Command " + name + " is not available in this shell");
}

std::string Bridge::page_script(std::string_view source) const {
  std::string script(source);
  std::string key = text::page_text_json(m_key);
  for (auto at = script.find(k_invoke_key_placeholder); at != std::string::npos;
       at = script.find(k_invoke_key_placeholder, at + key.size()))
    script.replace(at, k_invoke_key_placeholder.size(), key);
  return script;
}

}  // namespace kestrow::shell
