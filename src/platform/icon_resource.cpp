/*
 * Reads Windows icon data, the icon embedded in the program or any buffer, and turns it into BGRA
 * bitmaps. load_icon parses the icon directory and picks the entry nearest the wanted size;
 * decode_dib expands that uncompressed image and its AND mask, and scale_nearest resizes both.
 * icon_image_sizes lists the sizes the directory declares, and read_bitmap copies rows of a
 * decoded bitmap into a caller's buffer. Multi-byte fields are read little-endian through u16 and
 * u32, which do no bounds checks, so each caller checks sizes first.
 */
#include "platform/icon_resource.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Provided by the build's embedded icon (see cmake/icon.cmake).
// Link symbols the assembler defines keep their C names.
// NOLINTBEGIN(readability-identifier-naming)
extern "C" const unsigned char kestrow_icon_resource_begin[];
// The bytes between these two symbols are the embedded icon file; equal addresses mean none is
// present.
extern "C" const unsigned char kestrow_icon_resource_end[];
// NOLINTEND(readability-identifier-naming)

namespace kestrow::platform {

namespace {

std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
         (std::uint32_t{b[at + 3]} << 24);
}

// One directory entry: its declared size and bit depth, and its image bytes within the file.
struct Entry {
  std::uint32_t width;
  std::uint32_t height;
  std::uint16_t bits;
  std::span<const std::uint8_t> data;
};

// Decodes one DIB icon image: the XOR bitmap then the 1-bit AND mask, both
// bottom-up with rows padded to 4 bytes.
std::expected<Icon, std::string> decode_dib(std::span<const std::uint8_t> d) {
  if (d.size() >= 8 && d[0] == 0x89 && d[1] == 'P' && d[2] == 'N' && d[3] == 'G')
    return std::unexpected("PNG icon images are not supported");
  if (d.size() < 40) return std::unexpected("icon image too short");
  // The header fields used: header size at 0, width at 4, height at 8, bit count at 14,
  // compression at 16, colours used at 32.
  std::uint32_t header = u32(d, 0);
  auto width = static_cast<std::int32_t>(u32(d, 4));
  // An icon image's height counts the colour bitmap and the mask together, so it must be even and
  // half is the real height: 64 for a 32-pixel-high icon.
  auto height2 = static_cast<std::int32_t>(u32(d, 8));
  std::uint16_t bits = u16(d, 14);
  std::uint32_t compression = u32(d, 16);
  std::uint32_t colours_used = u32(d, 32);
  // header no larger than the image keeps the palette's start inside it; the palette and bitmaps
  // are checked below.
  if (header < 40 || header > d.size()) return std::unexpected("bad bitmap header");
  if (width <= 0 || width > 1024 || height2 <= 0 || height2 % 2 != 0 || height2 / 2 > 1024)
    return std::unexpected("bad icon image size");
  if (compression != 0) return std::unexpected("compressed icon images are not supported");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    return std::unexpected("unsupported icon bit depth");
  auto w = static_cast<std::uint32_t>(width);
  auto h = static_cast<std::uint32_t>(height2 / 2);

  std::size_t palette_size = 0;
  // A colour count of 0 means the full palette for the depth, 16 entries at 4 bits; 24- and 32-bit
  // images have none.
  if (bits <= 8) palette_size = colours_used != 0 ? colours_used : (1u << bits);
  if (palette_size > 256) return std::unexpected("bad icon palette");
  std::size_t palette_at = header;
  std::size_t xor_at = palette_at + palette_size * 4;
  // Rows are padded to 4 bytes: a 20-pixel 4-bit row is 80 bits, rounded up to 96, so 12 bytes;
  // the 1-bit mask row for 20 pixels is 4 bytes.
  std::size_t xor_stride = ((std::size_t{w} * bits + 31) / 32) * 4;
  std::size_t and_stride = ((std::size_t{w} + 31) / 32) * 4;
  std::size_t and_at = xor_at + xor_stride * h;
  // The mask ends last, so this one check also covers the palette and the colour bitmap.
  if (and_at + and_stride * h > d.size()) return std::unexpected("icon image truncated");

  Icon icon;
  // Set mask bits become 255 in blue, green and red with alpha left 0; clear bits stay 0.
  icon.mask = Bitmap{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
  for (std::uint32_t y = 0; y < h; ++y) {
    // h - 1 - y flips the bottom-up rows so that row 0 of the result is the top.
    const std::uint8_t* row = d.data() + and_at + and_stride * (h - 1 - y);
    for (std::uint32_t x = 0; x < w; ++x) {
      // The leftmost pixel is the high bit of each byte.
      std::uint8_t v = (row[x / 8] >> (7 - x % 8)) & 1 ? 255 : 0;
      std::memset(&icon.mask.bgra[(std::size_t{y} * w + x) * 4], v, 3);
    }
  }
  if (bits == 1) return icon;  // monochrome: no colour bitmap

  Bitmap colour{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = d.data() + xor_at + xor_stride * (h - 1 - y);
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &colour.bgra[(std::size_t{y} * w + x) * 4];
      // 32-bit pixels keep their fourth byte; 24-bit pixels leave it 0.
      if (bits == 32) {
        std::memcpy(px, row + std::size_t{x} * 4, 4);
      } else if (bits == 24) {
        std::memcpy(px, row + std::size_t{x} * 3, 3);
      } else {
        std::size_t bit = std::size_t{x} * bits;
        // Indexed pixels are packed high bits first: at 4 bits, x = 3 is bit 12, read from byte 1
        // shifted right by 8 - 4 - 4 = 0, masked to 4 bits.
        unsigned index = (unsigned{row[bit / 8]} >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        // The colour count can be smaller than the depth allows, so an index past the palette is
        // refused.
        if (index >= palette_size) return std::unexpected("bad icon palette index");
        // Each palette entry is blue, green, red and a spare byte; the first three are copied.
        std::memcpy(px, d.data() + palette_at + std::size_t{index} * 4, 3);
      }
    }
  }
  icon.colour = std::move(colour);
  return icon;
}

// Output pixel (x, y) takes source pixel (x * in.width / w, y * in.height / h), computed in 64
// bits: scaling 48 wide to 32 maps x = 31 to 46. An equal size returns a copy.
Bitmap scale_nearest(const Bitmap& in, std::uint32_t w, std::uint32_t h) {
  if (in.width == w && in.height == h) return in;
  Bitmap out{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint32_t sy = static_cast<std::uint32_t>(std::uint64_t{y} * in.height / h);
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint32_t sx = static_cast<std::uint32_t>(std::uint64_t{x} * in.width / w);
      std::memcpy(&out.bgra[(std::size_t{y} * w + x) * 4],
                  &in.bgra[(std::size_t{sy} * in.width + sx) * 4], 4);
    }
  }
  return out;
}

}  // namespace

IconMetrics system_icon_metrics() {
  return {32, 32};
}

std::optional<std::span<const std::uint8_t>> module_resource(int id) {
  if (id != k_default_icon_resource) return std::nullopt;
  // Only the default icon id has a resource.
  auto size = static_cast<std::size_t>(kestrow_icon_resource_end - kestrow_icon_resource_begin);
  if (size == 0) return std::nullopt;
  return std::span<const std::uint8_t>(kestrow_icon_resource_begin, size);
}

std::vector<IconMetrics> icon_image_sizes(std::span<const std::uint8_t> ico) {
  std::vector<IconMetrics> sizes;
  // Anything that is not an icon directory, or whose entries run past the data, gives an empty
  // list; no image is read.
  if (ico.size() < 6 || u16(ico, 0) != 0 || u16(ico, 2) != 1) return sizes;
  std::size_t count = u16(ico, 4);
  if (ico.size() < 6 + count * 16) return sizes;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = 6 + i * 16;
    // A stored 0 means 256.
    sizes.push_back({ico[at] == 0 ? 256 : ico[at], ico[at + 1] == 0 ? 256 : ico[at + 1]});
  }
  return sizes;
}

std::expected<Icon, std::string> load_icon(std::span<const std::uint8_t> ico, int width,
                                           int height) {
  if (width < 1 || height < 1) return std::unexpected("bad icon size");
  // ICONDIR: reserved 0, type 1 (icon), count; then 16-byte ICONDIRENTRYs.
  if (ico.size() < 6 || u16(ico, 0) != 0 || u16(ico, 2) != 1)
    return std::unexpected("not an icon file");
  std::size_t count = u16(ico, 4);
  // count is at most 65535, so count * 16 cannot wrap.
  if (count == 0 || ico.size() < 6 + count * 16) return std::unexpected("icon directory truncated");
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t at = 6 + i * 16;
    std::uint32_t w = ico[at] == 0 ? 256 : ico[at];
    std::uint32_t h = ico[at + 1] == 0 ? 256 : ico[at + 1];
    std::uint32_t size = u32(ico, at + 8);
    std::uint32_t offset = u32(ico, at + 12);
    // Written as a subtraction so that offset + size cannot wrap.
    if (offset > ico.size() || size > ico.size() - offset)
      return std::unexpected("icon image outside the file");
    entries.push_back({w, h, u16(ico, at + 6), ico.subspan(offset, size)});
  }
  // Best fit: the exact size with the most colours, else the nearest size,
  // preferring a larger image (scaling down loses less).
  auto want_w = static_cast<std::uint32_t>(width);
  auto want_h = static_cast<std::uint32_t>(height);
  // Wanting 32x32, a 48x48 32-bit entry scores (16 + 16) * 64 + 32 = 2080 and a 16x16 8-bit entry
  // (32 + 32) * 64 + 56 = 4152, since a shortfall counts double; at equal distance more bits win.
  auto score = [&](const Entry& e) {
    auto dw = e.width > want_w ? e.width - want_w : (want_w - e.width) * 2;
    auto dh = e.height > want_h ? e.height - want_h : (want_h - e.height) * 2;
    return std::uint64_t{dw + dh} * 64 + (64 - std::min<std::uint16_t>(e.bits, 64));
  };
  // min_element keeps the first of equal scores.
  const Entry& best =
      *std::min_element(entries.begin(), entries.end(),
                        [&](const Entry& a, const Entry& b) { return score(a) < score(b); });
  auto icon = decode_dib(best.data);
  if (!icon) return std::unexpected(icon.error());
  icon->mask = scale_nearest(icon->mask, want_w, want_h);
  // A monochrome image has no colour bitmap, so only its mask is scaled.
  if (auto& colour = icon->colour) colour = scale_nearest(*colour, want_w, want_h);
  return icon;
}

std::size_t read_bitmap(const Bitmap& bitmap, int width, int height, std::span<std::uint8_t> out) {
  // Gives 0 for a bad size or a buffer smaller than width * height * 4 bytes; otherwise copies the
  // rows and columns both sizes share, leaves the rest of out as it was, and returns the rows
  // copied.
  if (width < 1 || height < 1) return 0;
  auto w = static_cast<std::size_t>(width);
  auto rows = std::min<std::size_t>(static_cast<std::size_t>(height), bitmap.height);
  auto cols = std::min<std::size_t>(w, bitmap.width);
  if (out.size() < w * static_cast<std::size_t>(height) * 4) return 0;
  for (std::size_t y = 0; y < rows; ++y)
    std::memcpy(out.data() + y * w * 4, bitmap.bgra.data() + y * bitmap.width * 4, cols * 4);
  return rows;
}

}  // namespace kestrow::platform
