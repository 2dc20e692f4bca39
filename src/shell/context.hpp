#pragma once
// What an application tells the shell about itself before it is built: the
// configuration, its windows, the page files, the icon, the package
// information and the capability set.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_table.hpp"
#include "shell/capabilities.hpp"

namespace kestrow::shell {

// Semantic Versioning 2.0.0.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;
  std::string build;
  [[nodiscard]] std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

[[nodiscard]] std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Four bytes a pixel, red, green, blue, alpha; rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The configuration as the application states it. The GTK front applies every
// field but these, which it never reads: maximizable, minimizable, transparent,
// visible_on_all_workspaces, content_protected, shadow, drag_drop, incognito,
// browser_extensions, zoom_hotkeys and autofill of a window (GTK 3 and
// WebKitGTK have no such switch); product_name and version (the package
// information names the application); dev_csp (one policy serves every
// build); frontend_dist and bundle_icons (the page and the icons are embedded
// at build time).
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // a page of the asset table, relative to the origin
  std::string title;
  double width = 800.0;
  double height = 600.0;
  std::optional<std::pair<double, double>> position;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  bool shadow = true;
  bool drag_drop = true;
  bool incognito = false;
  bool browser_extensions = false;
  bool zoom_hotkeys = false;
  bool javascript_disabled = false;
  bool autofill = true;
};

struct Config {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::optional<std::string> dev_csp;
  bool global_script = true;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct Context {
  Config config;
  AssetTable assets;
  std::optional<RgbaImage> default_window_icon;
  PackageInfo package;
  CapabilitySet capabilities;
  std::vector<std::string> global_scripts;
  // Every size of the window's icon for the window manager; when empty the
  // default window icon alone is given.
  std::vector<RgbaImage> window_icons;
};

// The policy a served page carries: each script hash source appended to
// "script-src" and each style hash source to "style-src" (a directive is
// added when the policy has none).
[[nodiscard]] std::string policy_with_hashes(std::string_view policy,
                                             const std::vector<HashEntry>& hashes);

// The shell's global script interface. The front end replaces
// k_invoke_key_placeholder with the run's key as a JSON string.
inline constexpr std::string_view k_invoke_key_placeholder = "__KESTROW_INVOKE_KEY__";
[[nodiscard]] std::string_view global_script_interface();

}  // namespace kestrow::shell
