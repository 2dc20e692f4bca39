/*
 * Builds and checks the command access list. Each plugin's default command list becomes an allowed
 * grant for local callers in windows whose label matches one glob pattern. A command's key is the
 * shell prefix, the plugin name, the separator and the command. check() weighs denied grants
 * before allowed ones, and WindowPattern matches labels with '*' and '?'.
 */
#include "shell/capabilities.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace kestrow::shell {

namespace {

// The default command lists. build_capability_set allows every entry in them, so a name added here
// is granted. Each array's declared size must equal its number of names, because a shorter list
// leaves empty entries that would also be granted.
constexpr std::array<std::string_view, 8> k_app_commands = {
    "read-name",        "read-version",       "read-identifier",
    "read-bundle-kind", "read-shell-version", "read-multiwindow-support",
    "add-listener",     "drop-listener"};
// add-listener and drop-listener here are distinct from the app ones because the plugin name is
// part of the key.
constexpr std::array<std::string_view, 4> k_event_commands = {"add-listener", "drop-listener",
                                                              "emit", "emit-to"};
constexpr std::array<std::string_view, 5> k_image_commands = {
    "create-empty", "create-from-bytes", "create-from-file", "read-pixels", "read-size"};
constexpr std::array<std::string_view, 22> k_menu_commands = {"create",
                                                              "create-default",
                                                              "append-item",
                                                              "prepend-item",
                                                              "insert-item",
                                                              "remove-item",
                                                              "remove-item-at",
                                                              "list-items",
                                                              "get-item",
                                                              "show-popup",
                                                              "set-as-app-menu",
                                                              "set-as-window-menu",
                                                              "set-as-window-list-menu",
                                                              "set-as-help-menu",
                                                              "read-item-text",
                                                              "set-item-text",
                                                              "read-item-enabled",
                                                              "set-item-enabled",
                                                              "read-item-checked",
                                                              "set-item-checked",
                                                              "set-item-accelerator",
                                                              "set-item-icon"};
constexpr std::array<std::string_view, 8> k_path_commands = {
    "resolve-folder", "resolve",   "normalize", "join",
    "folder-name",    "extension", "file-name", "is-absolute"};
constexpr std::array<std::string_view, 1> k_resources_commands = {"close"};
constexpr std::array<std::string_view, 12> k_tray_commands = {"create",
                                                              "find",
                                                              "remove",
                                                              "set-icon",
                                                              "set-template-icon",
                                                              "set-menu",
                                                              "set-tooltip",
                                                              "set-title",
                                                              "set-visible",
                                                              "set-temp-folder",
                                                              "show-menu-on-left-click",
                                                              "hide-menu-on-left-click"};
constexpr std::array<std::string_view, 4> k_webview_commands = {
    "list", "read-position", "read-size", "internal-toggle-devtools"};
constexpr std::array<std::string_view, 28> k_window_commands = {"list",
                                                                "read-scale-factor",
                                                                "read-inner-position",
                                                                "read-outer-position",
                                                                "read-inner-size",
                                                                "read-outer-size",
                                                                "read-title",
                                                                "read-theme",
                                                                "is-fullscreen",
                                                                "is-minimized",
                                                                "is-maximized",
                                                                "is-focused",
                                                                "is-decorated",
                                                                "is-resizable",
                                                                "is-maximizable",
                                                                "is-minimizable",
                                                                "is-closable",
                                                                "is-visible",
                                                                "is-enabled",
                                                                "is-always-on-top",
                                                                "read-current-monitor",
                                                                "read-primary-monitor",
                                                                "read-monitors",
                                                                "read-monitor-at-point",
                                                                "read-cursor-position",
                                                                "read-activity-name",
                                                                "read-scene-id",
                                                                "internal-toggle-maximize"};

// Matches the whole text against the pattern. '?' stands for any one character, '*' for any run
// including none, and there is no escape for either.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative '*' backtracking: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // star remembers the last '*' seen, and mark remembers the text position that star currently
  // stretches to.
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      // A mismatch with no '*' earlier in the pattern is final.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Only trailing stars may be left over, so an empty label matches only a pattern made of stars.
  return p == pattern.size();
}

}  // namespace

// Any name with the prefix counts as a shell command, whether or not a list names it.
bool is_shell_command(std::string_view name) {
  return name.starts_with(k_shell_command_prefix);
}

std::expected<WindowPattern, std::string> WindowPattern::compile(std::string_view text) {
  // Only emptiness is refused, because any other text is a valid glob.
  if (text.empty()) return std::unexpected("empty window pattern");
  return WindowPattern(std::string(text));
}

bool WindowPattern::matches(std::string_view label) const {
  return glob_match(m_text, label);
}

// Nine plugins, each paired with the commands it allows by default.
PermissionCatalogue core_permission_catalogue() {
  return PermissionCatalogue{{
      {"app", k_app_commands},
      {"event", k_event_commands},
      {"image", k_image_commands},
      {"menu", k_menu_commands},
      {"path", k_path_commands},
      {"resources", k_resources_commands},
      {"tray", k_tray_commands},
      {"webview", k_webview_commands},
      {"window", k_window_commands},
  }};
}

std::expected<CapabilitySet, std::string> build_capability_set(std::string_view window_pattern) {
  CapabilitySet set;
  set.catalogue = core_permission_catalogue();
  // The pattern is compiled anew for each command. An empty pattern therefore fails on the first
  // command, and no set is returned at all.
  for (const auto& plugin : set.catalogue.plugins) {
    for (std::string_view command : plugin.default_set) {
      auto pattern = WindowPattern::compile(window_pattern);
      if (!pattern) return std::unexpected(pattern.error());
      // For example, plugin "window" and command "read-title" give the prefix, "window", the
      // separator and "read-title".
      std::string key(k_shell_command_prefix);
      key.append(plugin.plugin);
      key.push_back(k_shell_command_separator);
      key.append(command);
      // Assignment rather than append leaves exactly one grant per key: local callers in windows
      // matching the one pattern.
      set.allowed[key] = {Grant{ExecutionContext::local, {*std::move(pattern)}, {}}};
    }
  }
  return set;
}

std::expected<void, std::string> CapabilitySet::check(std::string_view name, std::string_view label,
                                                      ExecutionContext from) const {
  // A grant admits a call only when its context equals the caller's and at least one of its window
  // patterns matches the label. A grant with no patterns admits nothing.
  auto admits = [&](const Grant& g) {
    if (g.context != from) return false;
    for (const auto& w : g.windows)
      if (w.matches(label)) return true;
    return false;
  };
  // A denial wins: any denied grant that admits the call blocks it, even when an allowed grant
  // admits it too.
  bool is_denied = false;
  if (auto it = denied.find(name); it != denied.end())
    for (const auto& g : it->second) is_denied = is_denied || admits(g);
  if (!is_denied) {
    // A name missing from allowed is refused, so unlisted commands are denied by default.
    if (auto it = allowed.find(name); it != allowed.end())
      for (const auto& g : it->second)
        if (admits(g)) return {};
  }
  // Denied, unlisted and unadmitted calls all get this one message.
  return std::unexpected("Command " + std::string(name) + " not allowed by ACL");
}

}  // namespace kestrow::shell
