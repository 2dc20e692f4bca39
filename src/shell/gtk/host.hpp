#pragma once
// Shared by the desktop front's files: everything one running application
// holds. Lives on the GTK main thread except the event queue.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/gtk/application.hpp"
#include "shell/page_recovery.hpp"

namespace kestrow::shell::gtk {

struct View {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* web_view = nullptr;
  PageRecovery recovery;
};

struct Host {
  Context context;
  Bridge bridge;
  AppHandle app;
  WebKitWebContext* web_context = nullptr;
  std::vector<std::unique_ptr<View>> views;

  // The bridge's callbacks hold this host, so it is made in place and never
  // moves; `make_bridge(host)` returns the bridge once `context` is set.
  template <class MakeBridge>
  Host(Context c, MakeBridge&& make_bridge)
      : context(std::move(c)), bridge(std::forward<MakeBridge>(make_bridge)(*this)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
};

// asset_scheme.cpp
void register_asset_scheme(Host& host, WebKitWebContext* context);
[[nodiscard]] bool is_own_page(std::string_view uri);

// bridge.cpp
void attach_bridge(Host& host, View& view, WebKitUserContentManager* manager);
// Queues an event for every web view (or the one labelled `target`);
// callable from any thread.
void queue_event(Host& host, std::string_view name, std::string_view payload,
                 std::string_view target = {});

}  // namespace kestrow::shell::gtk
