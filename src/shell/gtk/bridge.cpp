// The page's way in: calls arrive as JSON text on the "kestrow" message
// channel and go to the shell's bridge; answers return through the kept reply
// on the main thread. Events go the other way, one script evaluation per
// window and loop turn.
#include <jsc/jsc.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/bridge.hpp"
#include "shell/capabilities.hpp"
#include "shell/command.hpp"
#include "shell/events.hpp"
#include "shell/gtk/host.hpp"
#include "text/json_writer.hpp"

namespace kestrow::shell::gtk {

namespace {

constexpr const char* k_channel_name = "kestrow";

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  const View* view;    // views live as long as the process
  std::uint64_t page;  // the view's page that made the call
};

struct Settle {
  std::shared_ptr<PendingReply> target;
  Answer answer;
};

void settle_now(const PendingReply& target, const Answer& answer) {
  // The page that asked is gone with its process: its answer is not handed
  // to the page loaded after it.
  if (target.view->recovery.page() != target.page) return;
  // Texts go by length; a rejection goes as a JSON string (the engine takes
  // it as a C string), which the page script reads back.
  if (answer.kind == Answer::Kind::resolve) {
    GBytes* bytes = g_bytes_new(answer.text.data(), answer.text.size());
    JSCValue* value = jsc_value_new_string_from_bytes(target.js, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(target.reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(target.reply,
                                                     text::page_text_json(answer.text).c_str());
  }
}

// A reply released without an answer stays referenced on purpose: the
// page's promise then stays unsettled, as for a command that failed fatally.
AnswerSink make_sink(WebKitScriptMessageReply* reply, JSCContext* js, const View& view) {
  auto target = std::shared_ptr<PendingReply>(
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(js)), &view,
                       view.recovery.page()});
  return [target](Answer answer) {
    auto* job = new Settle{target, std::move(answer)};
    // Runs at once on the main thread, else is queued to it.
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
          std::unique_ptr<Settle> settle(static_cast<Settle*>(data));
          settle_now(*settle->target, settle->answer);
          webkit_script_message_reply_unref(settle->target->reply);
          g_object_unref(settle->target->js);
          return G_SOURCE_REMOVE;
        },
        job);
  };
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& view = *static_cast<View*>(data);
  Host& host = *static_cast<Host*>(g_object_get_data(G_OBJECT(view.web_view), "kestrow-host"));
  Responder responder(make_sink(reply, jsc_value_get_context(value), view));

  if (jsc_value_is_string(value)) {
    // A string has at least as many UTF-8 bytes as UTF-16 units: one longer
    // than the bound is refused before it is copied out of the engine.
    JSCValue* length = jsc_value_object_get_property(value, "length");
    const double units = jsc_value_to_double(length);
    g_object_unref(length);
    if (units > static_cast<double>(k_max_call_bytes)) {
      Bridge::refuse_oversized(std::move(responder));
      return TRUE;
    }
  }
  GBytes* bytes = jsc_value_is_string(value) ? jsc_value_to_string_as_bytes(value) : nullptr;
  std::optional<std::string_view> message;
  if (bytes) {
    gsize size = 0;
    const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    message = std::string_view(text ? text : "", size);
  }
  const char* uri = webkit_web_view_get_uri(view.web_view);
  auto from = uri && is_own_page(uri) ? ExecutionContext::local : ExecutionContext::remote;
  host.bridge.receive(message, view.label, from, host.app, std::move(responder));
  if (bytes) g_bytes_unref(bytes);
  return TRUE;
}

gboolean flush_events(gpointer data) {
  auto& host = *static_cast<Host*>(data);
  for (const Delivery& d : host.bridge.events().drain()) {
    for (auto& view : host.views) {
      if (view->label != d.label) continue;
      webkit_web_view_evaluate_javascript(view->web_view, d.script.c_str(),
                                          static_cast<gssize>(d.script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void queue_event(Host& host, std::string_view name, std::string_view payload,
                 std::string_view target) {
  // One drain per loop turn, however many events arrive before it.
  if (host.bridge.events().queue(name, payload, target))
    g_idle_add_full(G_PRIORITY_DEFAULT, flush_events, &host, nullptr);
}

void attach_bridge(Host& host, View& view, WebKitUserContentManager* manager) {
  g_object_set_data(G_OBJECT(view.web_view), "kestrow-host", &host);
  std::string signal = std::string("script-message-with-reply-received::") + k_channel_name;
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), &view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, k_channel_name,
                                                                         nullptr);
  host.bridge.events().add_window(view.label);
  if (!host.context.config.global_script) return;
  for (const auto& source : host.context.global_scripts) {
    std::string script = host.bridge.page_script(source);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);
  }
}

}  // namespace kestrow::shell::gtk
