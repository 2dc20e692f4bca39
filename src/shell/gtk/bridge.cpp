// The page's way in: calls arrive as JSON text {key, cmd, args} on the
// "kestrow" message channel, are checked against the run's key and the
// capability set, and are answered through the kept reply on the main thread.
// Events go the other way, batched into one script evaluation per loop turn.
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <string>

#include "shell/gtk/host.hpp"
#include "shell/invoke_key.hpp"

namespace kestrow::shell::gtk {

namespace {

using nlohmann::json;

constexpr const char* channel_name = "kestrow";

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

struct Settle {
  std::shared_ptr<PendingReply> target;
  Answer answer;
};

void settle_now(const PendingReply& target, const Answer& answer) {
  if (answer.kind == Answer::Kind::resolve) {
    JSCValue* value = jsc_value_new_string(target.js, answer.text.c_str());
    webkit_script_message_reply_return_value(target.reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(target.reply, answer.text.c_str());
  }
}

// A reply released without an answer stays referenced on purpose: the
// page's promise then stays unsettled, as for a command that failed fatally.
AnswerSink make_sink(WebKitScriptMessageReply* reply, JSCContext* js) {
  auto target = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js))});
  return [target](Answer answer) {
    auto* job = new Settle{target, std::move(answer)};
    // Runs at once on the main thread, else is queued to it.
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Settle> job(static_cast<Settle*>(data));
          settle_now(*job->target, job->answer);
          webkit_script_message_reply_unref(job->target->reply);
          g_object_unref(job->target->js);
          return G_SOURCE_REMOVE;
        },
        job);
  };
}

std::string json_text(std::string_view s) {
  return json(std::string(s)).dump();
}

View* find_view(Host& host, std::string_view label) {
  for (auto& v : host.views)
    if (v->label == label) return v.get();
  return nullptr;
}

// The shell's own commands that this front provides; an allowed command it
// does not provide gets a plain refusal.
void run_shell_command(Host& host, View& sender, const std::string& name, const json& args,
                       Responder responder) {
  std::string_view rest = std::string_view(name).substr(shell_command_prefix.size());
  const auto& package = host.context.package;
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
      return responder.reject("invalid args for command " + name +
                              ": expected a non-empty text `event` and an unsigned `id`");
    sender.listeners[*id] = *event;
    return responder.resolve(std::to_string(*id));
  }
  if (rest == "event:drop-listener" || rest == "app:drop-listener") {
    auto id = id_arg();
    if (!id)
      return responder.reject("invalid args for command " + name + ": expected an unsigned `id`");
    sender.listeners.erase(*id);
    return responder.resolve("null");
  }
  if (rest == "event:emit" || rest == "event:emit-to") {
    auto event = text_arg("event");
    if (!event || event->empty())
      return responder.reject("invalid args for command " + name +
                              ": expected a non-empty text `event`");
    std::string payload = args.contains("payload") ? args["payload"].dump() : "null";
    std::string target;
    if (rest == "event:emit-to") {
      auto label = text_arg("target");
      if (!label)
        return responder.reject("invalid args for command " + name + ": expected a text `target`");
      target = *label;
    }
    queue_event(host, *event, payload, target);
    return responder.resolve("null");
  }
  if (rest == "app:read-name") return responder.resolve(json_text(package.name));
  if (rest == "app:read-version") return responder.resolve(json_text(package.version.to_string()));
  if (rest == "app:read-identifier")
    return responder.resolve(json_text(host.context.config.identifier));
  if (rest == "window:read-title") {
    auto label = text_arg("label").value_or(sender.label);
    View* view = find_view(host, label);
    if (!view) return responder.reject("window not found");
    const char* title = gtk_window_get_title(GTK_WINDOW(view->window));
    return responder.resolve(json_text(title ? title : ""));
  }
  responder.reject("Command " + name + " is not available in this shell");
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& view = *static_cast<View*>(data);
  Host& host = *static_cast<Host*>(g_object_get_data(G_OBJECT(view.web_view), "kestrow-host"));
  Responder responder(make_sink(reply, jsc_value_get_context(value)));

  json message;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    message = json::parse(text, nullptr, false);
    g_free(text);
  }
  if (!message.is_object() || !message.contains("key") || !message["key"].is_string() ||
      !invoke_key_matches(host.invoke_key, message["key"].get<std::string>())) {
    responder.reject("invalid invoke key");
    return TRUE;
  }
  if (!message.contains("cmd") || !message["cmd"].is_string()) {
    responder.reject("invalid command call: missing `cmd`");
    return TRUE;
  }
  std::string name = message["cmd"].get<std::string>();
  json args = message.contains("args") ? message["args"] : json::object();

  if (is_shell_command(name)) {
    const char* uri = webkit_web_view_get_uri(view.web_view);
    auto from = uri && is_own_page(uri) ? ExecutionContext::local : ExecutionContext::remote;
    if (auto allowed = host.context.capabilities.check(name, view.label, from); !allowed) {
      responder.reject(allowed.error());
      return TRUE;
    }
    run_shell_command(host, view, name, args, std::move(responder));
    return TRUE;
  }
  route_to_handler(host.handler, CommandCall{std::move(name), args.dump(), view.label, host.app,
                                             std::move(responder)});
  return TRUE;
}

gboolean flush_events(gpointer data) {
  auto& host = *static_cast<Host*>(data);
  std::vector<PendingEvent> batch;
  {
    std::scoped_lock lock(host.events_mutex);
    batch.swap(host.events);
    host.flush_scheduled = false;
  }
  for (auto& view : host.views) {
    if (view->listeners.empty()) continue;
    // Each view gets the events its listeners asked for, in emission order.
    std::string script = "window.__kestrow_deliver([";
    bool any = false;
    for (const auto& e : batch) {
      if (!e.target.empty() && e.target != view->label) continue;
      bool wanted = false;
      for (const auto& [id, name] : view->listeners) wanted = wanted || name == e.name;
      if (!wanted) continue;
      if (any) script += ',';
      script += "[" + json_text(e.name) + "," + e.payload + "]";
      any = true;
    }
    if (!any) continue;
    script += "]);";
    webkit_web_view_evaluate_javascript(view->web_view, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void queue_event(Host& host, std::string_view name, std::string_view payload,
                 std::string_view target) {
  std::scoped_lock lock(host.events_mutex);
  host.events.push_back({std::string(name), std::string(payload), std::string(target)});
  if (host.flush_scheduled) return;
  host.flush_scheduled = true;
  g_idle_add_full(G_PRIORITY_DEFAULT, flush_events, &host, nullptr);
}

void attach_bridge(Host& host, View& view, WebKitUserContentManager* manager) {
  g_object_set_data(G_OBJECT(view.web_view), "kestrow-host", &host);
  std::string signal = std::string("script-message-with-reply-received::") + channel_name;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), &view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, channel_name,
                                                                         nullptr);
  if (!host.context.config.global_script) return;
  for (const auto& source : host.context.global_scripts) {
    std::string script = source;
    std::string key = json_text(host.invoke_key);
    for (auto at = script.find(invoke_key_placeholder); at != std::string::npos;
         at = script.find(invoke_key_placeholder, at + key.size()))
      script.replace(at, invoke_key_placeholder.size(), key);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
}

}  // namespace kestrow::shell::gtk
