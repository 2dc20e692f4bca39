#pragma once
// Which of the shell's own commands a page may call. A shell command's key is
// the prefix, the plugin's name, the separator and the command's name, e.g.
// "shell.event:add-listener"; names without the prefix are the application's.
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrow::shell {

inline constexpr std::string_view k_shell_command_prefix = "shell.";
inline constexpr char k_shell_command_separator = ':';

[[nodiscard]] bool is_shell_command(std::string_view name);

// A window-label pattern: '*' matches any run of characters, '?' any one;
// everything else matches itself.
class WindowPattern {
 public:
  [[nodiscard]] static std::expected<WindowPattern, std::string> compile(std::string_view text);
  [[nodiscard]] bool matches(std::string_view label) const;
  [[nodiscard]] const std::string& text() const { return m_text; }

 private:
  explicit WindowPattern(std::string text) : m_text(std::move(text)) {}
  std::string m_text;
};

enum class ExecutionContext { local, remote };

struct Grant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<WindowPattern> windows;
  std::vector<WindowPattern> webviews;
};

// One plugin of the shell's permission catalogue: each command has an
// allowing and a denying permission ("allow-NAME", "deny-NAME"); the default
// set allows the listed commands.
struct PluginPermissions {
  std::string_view plugin;
  std::span<const std::string_view> default_set;
};

struct PermissionCatalogue {
  std::vector<PluginPermissions> plugins;
};

// The shell's core plugins and their default sets.
[[nodiscard]] PermissionCatalogue core_permission_catalogue();

// The resolved tables the bridge consults. Keys sort in byte order.
struct CapabilitySet {
  PermissionCatalogue catalogue;
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;

  // Whether the page of window `label` (local: served by the shell itself)
  // may call the shell command `name`; else "Command NAME not allowed by ACL".
  [[nodiscard]] std::expected<void, std::string> check(std::string_view name,
                                                       std::string_view label,
                                                       ExecutionContext from) const;
};

// The core plugins' default sets granted to the windows `window_pattern`
// matches, for local pages. Fails when the pattern does not compile.
[[nodiscard]] std::expected<CapabilitySet, std::string> build_capability_set(
    std::string_view window_pattern);

}  // namespace kestrow::shell
