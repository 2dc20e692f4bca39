#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

#include "shell/context.hpp"
#include "shell/invoke_key.hpp"

namespace kestrow::shell {

namespace {

using nlohmann::json;

std::string json_text(std::string_view s) {
  return json(std::string(s)).dump();
}

Answer resolved(std::string text) {
  return {Answer::Kind::resolve, std::move(text)};
}

Answer rejected(std::string text) {
  return {Answer::Kind::reject, std::move(text)};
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
  json parsed;
  if (message) parsed = json::parse(*message, nullptr, false);
  if (!parsed.is_object() || !parsed.contains("key") || !parsed["key"].is_string() ||
      !invoke_key_matches(m_key, parsed["key"].get<std::string>()))
    return responder.reject("invalid invoke key");
  if (!parsed.contains("cmd") || !parsed["cmd"].is_string())
    return responder.reject("invalid command call: missing `cmd`");
  std::string name = parsed["cmd"].get<std::string>();
  std::string arguments = parsed.contains("args") ? parsed["args"].dump() : "{}";
  call(std::move(name), std::move(arguments), label, from, app, std::move(responder));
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
  std::string_view rest = std::string_view(name).substr(shell_command_prefix.size());
  json args = json::parse(arguments_json, nullptr, false);
  auto text_arg = [&](const char* field) -> std::optional<std::string> {
    if (!args.is_object() || !args.contains(field) || !args[field].is_string()) return std::nullopt;
    return args[field].get<std::string>();
  };
  auto id_arg = [&]() -> std::optional<std::uint64_t> {
    if (!args.is_object() || !args.contains("id") || !args["id"].is_number_unsigned())
      return std::nullopt;
    return args["id"].get<std::uint64_t>();
  };

  if (rest == "event:add-listener" || rest == "app:add-listener") {
    auto event = text_arg("event");
    auto id = id_arg();
    if (!event || event->empty() || !id)
      return rejected("invalid args for command " + name +
                      ": expected a non-empty text `event` and an unsigned `id`");
    m_events.add_listener(label, *id, *std::move(event));
    return resolved(std::to_string(*id));
  }
  if (rest == "event:drop-listener" || rest == "app:drop-listener") {
    auto id = id_arg();
    if (!id) return rejected("invalid args for command " + name + ": expected an unsigned `id`");
    m_events.drop_listener(label, *id);
    return resolved("null");
  }
  if (rest == "event:emit" || rest == "event:emit-to") {
    auto event = text_arg("event");
    if (!event || event->empty())
      return rejected("invalid args for command " + name + ": expected a non-empty text `event`");
    std::string payload =
        args.is_object() && args.contains("payload") ? args["payload"].dump() : "null";
    std::string target;
    if (rest == "event:emit-to") {
      auto to = text_arg("target");
      if (!to) return rejected("invalid args for command " + name + ": expected a text `target`");
      target = *std::move(to);
    }
    if (m_emit) m_emit(*event, payload, target);
    return resolved("null");
  }
  if (rest == "app:read-name") return resolved(json_text(m_info.name));
  if (rest == "app:read-version") return resolved(json_text(m_info.version));
  if (rest == "app:read-identifier") return resolved(json_text(m_info.identifier));
  if (rest == "window:read-title") {
    auto wanted = text_arg("label").value_or(std::string(label));
    auto title = m_titles ? m_titles(wanted) : std::nullopt;
    if (!title) return rejected("window not found");
    return resolved(json_text(*title));
  }
  return rejected("Command " + name + " is not available in this shell");
}

std::string Bridge::page_script(std::string_view source) const {
  std::string script(source);
  std::string key = json_text(m_key);
  for (auto at = script.find(invoke_key_placeholder); at != std::string::npos;
       at = script.find(invoke_key_placeholder, at + key.size()))
    script.replace(at, invoke_key_placeholder.size(), key);
  return script;
}

}  // namespace kestrow::shell
