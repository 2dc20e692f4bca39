#include "shell/gtk/application.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/environment.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "shell/command.hpp"
#include "shell/context.hpp"
#include "shell/gtk/host.hpp"
#include "shell/invoke_key.hpp"
#include "shell/page_recovery.hpp"

namespace kestrow::shell::gtk {

namespace {

// Worker threads may still be running a task: end without running
// destructors or waiting for them.
[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      // The view never leaves the application's own origin.
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri && is_own_page(uri))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// The page is the whole interface: the web engine's own menu (Back,
// Reload, ...) would let a right click reload it in the middle of an install.
// Only Copy stays, for the texts that can be selected.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  std::vector<WebKitContextMenuItem*> others;
  for (GList* l = webkit_context_menu_get_items(menu); l != nullptr; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    if (webkit_context_menu_item_get_stock_action(item) != WEBKIT_CONTEXT_MENU_ACTION_COPY) {
      others.push_back(item);
    }
  }
  for (WebKitContextMenuItem* item : others) webkit_context_menu_remove(menu, item);
  return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
}

void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  auto& view = *static_cast<View*>(data);
  if (event == WEBKIT_LOAD_FINISHED) view.recovery.page_loaded();
  // A new document starts without listeners.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto& host = *static_cast<Host*>(g_object_get_data(G_OBJECT(web_view), "kestrow-host"));
  host.bridge.events().clear_listeners(view.label);
}

// The page's process is gone and the window would stay on its last picture.
// Before the page ever loaded this is a start-up failure; after it the page
// loads again (and checks again), unless the process keeps dying.
void on_web_process_terminated(WebKitWebView* web_view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto& view = *static_cast<View*>(data);
  auto& host = *static_cast<Host*>(g_object_get_data(G_OBJECT(web_view), "kestrow-host"));
  WebProcessEnd why = WebProcessEnd::crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) why = WebProcessEnd::out_of_memory;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) why = WebProcessEnd::ended_on_request;
  host.bridge.events().clear_listeners(view.label);
  auto decision = view.recovery.web_process_ended(why, PageRecovery::Clock::now());
  if (decision.action == PageRecovery::Decision::Action::fail) {
    std::fprintf(stderr, "%s\n", decision.line.c_str());
    end_process(101);
  }
  webkit_web_view_reload(web_view);
}

std::string_view field_text(const GLogField& field) {
  if (field.value == nullptr) return {};
  const auto* text = static_cast<const char*>(field.value);
  return field.length < 0 ? std::string_view(text)
                          : std::string_view(text, static_cast<std::size_t>(field.length));
}

// The engine reports a process of its own that ended before it sent its id
// with a fatal message, and traps as soon as this writer returns. Here that
// end is counted like any other, and since nothing can carry on after it,
// the launcher ends with 101 and its line instead of the trap. The engine
// sends it on the main thread, from its main loop; anywhere else the views
// are not ours to read, and the line cannot say whether the page had loaded.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count,
                           gpointer data) {
  if ((level & G_LOG_LEVEL_ERROR) != 0) {
    std::string_view domain;
    std::string_view message;
    for (gsize i = 0; i < count; ++i) {
      const std::string_view key = fields[i].key;
      if (key == "GLIB_DOMAIN") domain = field_text(fields[i]);
      if (key == "MESSAGE") message = field_text(fields[i]);
    }
    if (is_web_process_start_failure(domain, message)) {
      auto& host = *static_cast<Host*>(data);
      std::string line =
          "The page's web process ended while it started, which the web engine does not "
          "survive; giving up.";
      if (g_main_context_is_owner(g_main_context_default()) && !host.views.empty())
        line = host.views.front()
                   ->recovery.web_process_failed_to_start(PageRecovery::Clock::now())
                   .line;
      std::fprintf(stderr, "%s\n", line.c_str());
      end_process(101);
    }
  }
  return g_log_writer_default(level, fields, count, nullptr);
}

void on_window_destroyed(GtkWidget*, gpointer) {
  // The only window: closing it ends the application.
  end_process(0);
}

std::expected<WebKitWebContext*, std::string> make_web_context(Host& host) {
  WebKitWebsiteDataManager* data = nullptr;
  if (auto dir = host.app->app_local_data_dir()) {
    // The web view keeps its profile inside the application's data folder.
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    std::string base = (*dir / "webview").string();
    std::string cache = (*dir / "webview" / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                           "base-cache-directory", cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  if (!data) return std::unexpected("cannot create the web view's data manager");
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  if (!context) return std::unexpected("cannot create the web view's context");
  // One small page: no need for a large memory cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(host, context);
  return context;
}

GdkPixbuf* make_pixbuf(const RgbaImage& icon) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

std::expected<void, std::string> create_window(Host& host, const WindowConfig& config) {
  if (!host.web_context) {
    auto context = make_web_context(host);
    if (!context) return std::unexpected(context.error());
    host.web_context = *context;
  }
  auto view = std::make_unique<View>();
  view->label = config.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, !config.javascript_disabled);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // One small static page draws fine in software; the GL compositor would
  // cost its context in every process and most of the start-up time.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* web_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.web_context,
                              "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  if (!web_widget) return std::unexpected("cannot create the web view of window " + config.label);
  view->web_view = WEBKIT_WEB_VIEW(web_widget);
  attach_bridge(host, *view, content);
  g_signal_connect(web_widget, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(web_widget, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(web_widget, "load-changed", G_CALLBACK(on_load_changed), view.get());
  g_signal_connect(web_widget, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   view.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return std::unexpected("cannot create window " + config.label);
  view->window = window;
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, config.title.c_str());
  // Logical pixels of the content area; GTK applies the display's scale.
  auto width = static_cast<int>(config.width);
  auto height = static_cast<int>(config.height);
  gtk_window_set_default_size(w, width, height);
  gtk_widget_set_size_request(web_widget, width, height);
  gtk_window_set_resizable(w, config.resizable);
  gtk_window_set_decorated(w, config.decorations);
  gtk_window_set_deletable(w, config.closable);
  gtk_window_set_skip_taskbar_hint(w, config.skip_taskbar);
  gtk_window_set_keep_above(w, config.always_on_top);
  gtk_window_set_keep_below(w, config.always_on_bottom);
  gtk_window_set_accept_focus(w, config.focusable);
  gtk_window_set_focus_on_map(w, config.focus);
  if (config.position)
    gtk_window_move(w, static_cast<int>(config.position->first),
                    static_cast<int>(config.position->second));
  else if (config.center)
    gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  // Every size the icon has, so docks and task switchers need not scale one up.
  GList* icons = nullptr;
  for (const RgbaImage& icon : host.context.window_icons)
    if (GdkPixbuf* pixbuf = make_pixbuf(icon)) icons = g_list_append(icons, pixbuf);
  if (!icons && host.context.default_window_icon)
    if (GdkPixbuf* pixbuf = make_pixbuf(*host.context.default_window_icon))
      icons = g_list_append(icons, pixbuf);
  if (icons) {
    gtk_window_set_icon_list(w, icons);
    g_list_free_full(icons, g_object_unref);
  }
  gtk_container_add(GTK_CONTAINER(window), web_widget);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroyed), nullptr);

  std::string url = std::string(k_asset_origin) + "/" + config.url;
  webkit_web_view_load_uri(view->web_view, url.c_str());
  if (config.maximized) gtk_window_maximize(w);
  if (config.fullscreen) gtk_window_fullscreen(w);
  if (config.visible) gtk_widget_show_all(window);
  host.views.push_back(std::move(view));
  return {};
}

gboolean create_windows(gpointer data) {
  auto& host = *static_cast<Host*>(data);
  for (const auto& config : host.context.config.windows) {
    if (!config.create) continue;
    if (auto made = create_window(host, config); !made) {
      std::fprintf(stderr, "Failed to setup app: %s\n", made.error().c_str());
      end_process(101);
    }
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

Application::Application(std::unique_ptr<Host> host) : m_host(std::move(host)) {}
Application::Application(Application&&) noexcept = default;
Application& Application::operator=(Application&&) noexcept = default;
Application::~Application() = default;

void Application::run() {
  // One writer per process; the program runs one application.
  g_log_set_writer_func(write_log, m_host.get(), nullptr);
  g_idle_add_full(G_PRIORITY_HIGH, create_windows, m_host.get(), nullptr);
  gtk_main();
  end_process(0);
}

std::expected<Builder, std::string> Builder::create_default() {
  auto key = generate_invoke_key();
  if (!key) return std::unexpected("cannot make the invoke key: " + key.error());
  return Builder(*std::move(key));
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  m_handler = std::move(handler);
  return *this;
}

std::expected<Application, std::string> Builder::build(Context context) && {
  // The page is drawn in software (hardware acceleration is never used), so
  // skip GTK's GL probing when it opens the display and WebKit's GPU
  // buffer-sharing renderer: each loads and starts the GL driver, in this
  // process and in the web process, before the page can load. A value the
  // user set wins. No other thread runs yet. Programs started later get the
  // environment as it was before.
  platform::keep_start_environment();
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  if (!gtk_init_check(nullptr, nullptr)) {
    const auto display = platform::environment_variable("DISPLAY");
    return std::unexpected("cannot open display " +
                           (display ? std::string(*display) : std::string("(unset)")));
  }
  auto host = std::make_unique<Host>(std::move(context), [this](Host& made) {
    Host* raw = &made;
    const auto& package = raw->context.package;
    return Bridge(
        std::move(m_invoke_key),
        ShellInfo{package.name, package.version.to_string(), raw->context.config.identifier},
        raw->context.capabilities, std::move(m_handler),
        [raw](std::string_view label) -> std::optional<std::string> {
          for (const auto& v : raw->views) {
            if (v->label != label) continue;
            const char* title = gtk_window_get_title(GTK_WINDOW(v->window));
            return std::string(title ? title : "");
          }
          return std::nullopt;
        },
        [raw](std::string_view name, std::string_view payload, std::string_view target) {
          queue_event(*raw, name, payload, target);
        });
  });
  Host* raw = host.get();
  host->app = std::make_shared<App>(
      raw->context.config.identifier,
      [raw](std::string_view name, std::string_view payload) -> std::expected<void, std::string> {
        queue_event(*raw, name, payload);
        return {};
      });
  for (auto& manage : m_state) {
    if (!manage(host->app->state())) {
      std::fputs("state for this type is already managed\n", stderr);
      std::abort();
    }
  }
  return Application(std::move(host));
}

}  // namespace kestrow::shell::gtk
