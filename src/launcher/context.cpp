/*
 * Assembles the launcher's shell context from built-in constants and loads the window icon from
 * the executable's default icon resource. Icon loading runs from load_default_window_icon(s),
 * through IconServices bound to the platform, to icon_image. That function loads one image at a
 * given size, reads its colour bitmap and converts it with icon_pixels_to_rgba, which reads the
 * mask only when the colour bitmap has no alpha. generate_context fails only on the version or the
 * capability set; icon failures just leave no icon, or fewer icons.
 */
#include "launcher/context.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/icon_resource.hpp"
#include "shell/asset_table.hpp"
#include "shell/capabilities.hpp"
#include "shell/context.hpp"

namespace kestrow::launcher {

shell::WindowConfig main_window_config() {
  shell::WindowConfig w;
  w.label = std::string(k_main_window_label);
  w.create = true;
  w.url = "index.html";
  w.title = std::string(k_product_name);
  w.width = 720.0;
  w.height = 440.0;
  w.center = true;
  w.resizable = false;
  return w;
}

std::expected<shell::CapabilitySet, std::string> capability_set() {
  return shell::build_capability_set(k_main_window_label);
}

int icon_dimension(int metric) {
  return metric < 1 ? 32 : metric;
}

std::vector<std::uint8_t> icon_pixels_to_rgba(
    std::vector<std::uint8_t> bgra, const std::function<std::vector<std::uint8_t>()>& read_mask) {
  bool has_alpha = false;
  // Any nonzero alpha byte, checked at every fourth byte from index 3, means the bitmap carries
  // its own transparency.
  for (std::size_t i = 3; i < bgra.size(); i += 4) has_alpha = has_alpha || bgra[i] != 0;
  if (!has_alpha) {
    std::vector<std::uint8_t> mask = read_mask();
    // The mask can be shorter than the colour pixels when fewer rows were read, and pixels past it
    // keep alpha 0. For a 16 by 16 icon with 8 mask rows read, the 512 mask bytes set alpha on the
    // first 128 pixels only.
    std::size_t pixels = std::min(bgra.size(), mask.size()) / 4;
    for (std::size_t p = 0; p < pixels; ++p) bgra[p * 4 + 3] = mask[p * 4] == 0 ? 255 : 0;
  }
  // Swapping bytes 0 and 2 turns blue, green, red, alpha into red, green, blue, alpha; a trailing
  // partial pixel is left as it is.
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  return bgra;
}

namespace {

// One image of the icon resource as w x h RGBA pixels.
std::optional<shell::RgbaImage> icon_image(std::span<const std::uint8_t> resource, int w, int h) {
  auto loaded = platform::load_icon(resource, w, h);
  if (!loaded) return std::nullopt;
  const auto& icon = *loaded;
  if (!icon.colour) return std::nullopt;  // monochrome icons have no colour bitmap
  // Computed in size_t so that the product does not overflow int; 32 by 32 gives 4096 bytes.
  std::size_t bytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4;
  std::vector<std::uint8_t> colour(bytes, 0);
  // read_bitmap gives the number of rows it filled; a colour bitmap with fewer than h rows yields
  // no image.
  if (platform::read_bitmap(*icon.colour, w, h, colour) < static_cast<std::size_t>(h))
    return std::nullopt;
  // Captures by reference and runs only inside icon_pixels_to_rgba, before icon_image returns.
  auto read_mask = [&] {
    std::vector<std::uint8_t> mask(bytes, 0);
    std::size_t rows = platform::read_bitmap(icon.mask, w, h, mask);
    mask.resize(rows * static_cast<std::size_t>(w) * 4);
    return mask;
  };
  return shell::RgbaImage{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
                          icon_pixels_to_rgba(std::move(colour), read_mask)};
}

}  // namespace

std::optional<shell::RgbaImage> load_window_icon(const IconServices& services) {
  platform::IconMetrics m = services.metrics();
  int w = icon_dimension(m.width);
  int h = icon_dimension(m.height);
  auto resource = services.resource(platform::k_default_icon_resource);
  if (!resource) return std::nullopt;
  return icon_image(*resource, w, h);
}

std::vector<shell::RgbaImage> load_window_icons(const IconServices& services) {
  std::vector<shell::RgbaImage> images;
  auto resource = services.resource(platform::k_default_icon_resource);
  if (!resource) return images;
  for (auto size : platform::icon_image_sizes(*resource))
    if (auto image = icon_image(*resource, size.width, size.height))
      images.push_back(*std::move(image));
  return images;
}

std::vector<shell::RgbaImage> load_default_window_icons() {
  return load_window_icons({platform::system_icon_metrics, platform::module_resource});
}

std::optional<shell::RgbaImage> load_default_window_icon() {
  return load_window_icon({platform::system_icon_metrics, platform::module_resource});
}

std::expected<AppContext, std::string> generate_context(shell::AssetTable assets) {
  shell::Config config;
  config.product_name = std::string(k_product_name);
  config.version = std::string(k_product_version);
  config.identifier = std::string(k_identifier);
  config.windows.push_back(main_window_config());
  config.csp = std::string(k_content_security_policy);
  config.global_script = true;
  config.frontend_dist = "ui";
  config.bundle_icons = {"icons/icon.png", "icons/icon.ico"};

  auto version = shell::parse_semver(k_product_version);
  if (!version) return std::unexpected("bad package version: " + version.error());
  shell::PackageInfo package{std::string(k_product_name), *std::move(version), "",
                             "Downloads, updates and starts the Kestrow client",
                             "kestrow-launcher"};

  auto capabilities = capability_set();
  if (!capabilities) return std::unexpected("bad window pattern: " + capabilities.error());

  // A missing icon leaves nullopt and an empty list in the context rather than failing it.
  return AppContext{std::move(config),          std::move(assets),
                    load_default_window_icon(), std::move(package),
                    *std::move(capabilities),   {std::string(shell::global_script_interface())},
                    load_default_window_icons()};
}

}  // namespace kestrow::launcher
