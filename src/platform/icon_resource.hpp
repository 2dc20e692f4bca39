#pragma once
// Icon resources of the running executable: the embedded .ico files, the
// system's icon metrics, loading the image of a given size as colour and mask
// bitmaps, and reading a bitmap as 32-bit top-down pixels.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrow::platform {

// The application's icon group, as the resource compiler numbers it.
inline constexpr int k_default_icon_resource = 32512;

struct IconMetrics {
  int width;
  int height;
};

// The standard icon size of the desktop; there is no system-wide setting
// here, so it is the conventional 32 x 32.
[[nodiscard]] IconMetrics system_icon_metrics();

// The bytes of an embedded resource of the running executable (an .ico
// file), or nothing when it has no resource of that number.
[[nodiscard]] std::optional<std::span<const std::uint8_t>> module_resource(int id);

// Pixels four bytes each (blue, green, red, alpha), rows top to bottom.
struct Bitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> bgra;
};

// A loaded icon. A monochrome icon has no colour bitmap. The mask reads as
// black (0) where the colour is opaque and white (255) where it is not.
struct Icon {
  std::optional<Bitmap> colour;
  Bitmap mask;
};

// The sizes of the images of an .ico file, in the file's order; nothing for
// a file that is not one.
[[nodiscard]] std::vector<IconMetrics> icon_image_sizes(std::span<const std::uint8_t> ico);

// Picks the image of an .ico file (ICONDIR + BITMAPINFOHEADER images) that
// fits width x height best and scales it to that size when it differs.
[[nodiscard]] std::expected<Icon, std::string> load_icon(std::span<const std::uint8_t> ico,
                                                         int width, int height);

// Copies up to `height` rows of `width` 32-bit pixels into `out`, which must
// hold width * height * 4 bytes; returns how many rows it delivered.
std::size_t read_bitmap(const Bitmap& bitmap, int width, int height, std::span<std::uint8_t> out);

}  // namespace kestrow::platform
