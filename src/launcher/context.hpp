#pragma once
// The launcher's built-in configuration for the shell: identity, the window
// "main", the content security policy, the icon, package information and the
// capability set. Everything is a constant of the program; nothing is read
// from outside the executable.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrow/version.hpp"
#include "platform/icon_resource.hpp"
#include "shell/context.hpp"

namespace kestrow::launcher {

using AppContext = shell::Context;

inline constexpr std::string_view k_product_name = "Kestrow Launcher";
inline constexpr std::string_view k_product_version = k_launcher_version;
inline constexpr std::string_view k_identifier = "com.kestrow.launcher";
inline constexpr std::string_view k_content_security_policy =
    "default-src 'self'; style-src 'self'; script-src 'self'";
// The launcher's one window.
inline constexpr std::string_view k_main_window_label = "main";

// Fails only if a built-in constant is invalid (a version text that is not a
// semantic version or a window pattern that does not compile).
[[nodiscard]] std::expected<AppContext, std::string> generate_context(shell::AssetTable assets);

// The window "main" as the launcher configures it.
[[nodiscard]] shell::WindowConfig main_window_config();

// The shell's core default set, granted to the window "main" for local pages.
[[nodiscard]] std::expected<shell::CapabilitySet, std::string> capability_set();

// The default window icon from resource 32512; nothing on any failure.
[[nodiscard]] std::optional<shell::RgbaImage> load_default_window_icon();

// The OS services the icon is loaded through, replaceable for tests.
struct IconServices {
  std::function<platform::IconMetrics()> metrics;
  std::function<std::optional<std::span<const std::uint8_t>>(int id)> resource;
};
[[nodiscard]] std::optional<shell::RgbaImage> load_window_icon(const IconServices& services);

// Every image of resource 32512 at its own size, in the file's order, for
// the window manager; images that cannot be loaded are left out.
[[nodiscard]] std::vector<shell::RgbaImage> load_window_icons(const IconServices& services);
[[nodiscard]] std::vector<shell::RgbaImage> load_default_window_icons();

// An icon metric below 1 counts as 32.
[[nodiscard]] int icon_dimension(int metric);

// Turns the colour pixels (blue, green, red, alpha) into red, green, blue,
// alpha. When every alpha byte is 0 the transparency comes from the mask,
// read only then: mask pixel first byte 0 gives 255, anything else 0.
[[nodiscard]] std::vector<std::uint8_t> icon_pixels_to_rgba(
    std::vector<std::uint8_t> bgra, const std::function<std::vector<std::uint8_t>()>& read_mask);

}  // namespace kestrow::launcher
