/*
 * Tests the launcher's window-icon loading against icon files built in memory. put16 and put32,
 * dib and ico write a little-endian icon directory with one bitmap per Image. services wraps those
 * bytes and chosen metrics as the IconServices the loaders read. The tests cover the BGRA-to-RGBA
 * conversion and its mask fallback, the metric-to-size rule, and picking one image per metric or
 * every image at its own size. They also cover refusal of monochrome, missing or truncated data,
 * and the embedded default icon.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "launcher/context.hpp"
#include "platform/icon_resource.hpp"
#include "shell/asset_table.hpp"

namespace kestrow::launcher {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the low 16 bits of v, least significant byte first; higher bits are dropped.
void put16(Bytes& b, unsigned v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF);
}

// One icon image: `pixel(x, y)` gives BGRA (top-down), `masked(x, y)` the AND bit.
struct Image {
  // Used as both width and height by dib and ico, so every test image is square.
  int size;
  int bits;  // 32 or 1
  std::function<std::array<std::uint8_t, 4>(int, int)> pixel;
  std::function<bool(int, int)> masked;
};

// One image: a 40-byte header, then the colour rows, then the AND mask rows.
Bytes dib(const Image& im) {
  Bytes b;
  put32(b, 40);
  put32(b, im.size);
  // The height is doubled because the colour rows and the mask rows share one bitmap.
  put32(b, im.size * 2);
  put16(b, 1);
  put16(b, im.bits);
  for (int i = 0; i < 6; ++i) put32(b, 0);
  // A 1-bit image needs a two-entry palette before its rows.
  if (im.bits == 1) {
    put32(b, 0x000000);
    put32(b, 0xFFFFFF);
  }
  // Rows are padded to a multiple of 4 bytes: 16 pixels at 32 bits take 64 bytes, and 32 pixels at
  // 1 bit take 4.
  std::size_t xor_stride = (static_cast<std::size_t>(im.size) * im.bits + 31) / 32 * 4;
  // Rows are written bottom row first, so pixel() stays top-down for the caller while the bitmap
  // is stored bottom-up.
  for (int y = im.size - 1; y >= 0; --y) {
    Bytes row(xor_stride, 0);
    for (int x = 0; x < im.size; ++x) {
      auto p = im.pixel(x, y);
      // 32-bit pixels are copied as given. A 1-bit pixel sets its bit, most significant first,
      // when its first byte is non-zero.
      if (im.bits == 32)
        std::memcpy(&row[x * 4], p.data(), 4);
      else if (p[0])
        row[x / 8] |= 0x80 >> (x % 8);
    }
    b.insert(b.end(), row.begin(), row.end());
  }
  // One bit per pixel, padded to 4 bytes: 16 or 32 pixels take 4 bytes, and 48 take 8.
  std::size_t and_stride = (static_cast<std::size_t>(im.size) + 31) / 32 * 4;
  for (int y = im.size - 1; y >= 0; --y) {
    Bytes row(and_stride, 0);
    for (int x = 0; x < im.size; ++x)
      if (im.masked(x, y)) row[x / 8] |= 0x80 >> (x % 8);
    b.insert(b.end(), row.begin(), row.end());
  }
  return b;
}

// A 6-byte header, one 16-byte entry per image, then each image's bytes in the same order.
Bytes ico(const std::vector<Image>& images) {
  Bytes out;
  put16(out, 0);
  put16(out, 1);
  put16(out, images.size());
  std::vector<Bytes> blobs;
  for (const auto& im : images) blobs.push_back(dib(im));
  // The first image starts right after the directory, e.g. 6 + 16 * 3 = 54 for three images; each
  // later one follows the previous blob.
  std::uint32_t offset = 6 + 16 * images.size();
  for (std::size_t i = 0; i < images.size(); ++i) {
    // The width and height bytes keep size modulo 256, so 256 is written as 0.
    out.push_back(images[i].size % 256);
    out.push_back(images[i].size % 256);
    out.push_back(0);
    out.push_back(0);
    put16(out, 1);
    put16(out, images[i].bits);
    put32(out, blobs[i].size());
    put32(out, offset);
    offset += blobs[i].size();
  }
  for (const auto& b : blobs) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Reports a w x h metric and serves data only as resource 32512; any other id, or no data, yields
// nullopt.
IconServices services(int w, int h, std::optional<Bytes> data) {
  // Shared ownership keeps the bytes behind the returned span alive as long as any copy of the
  // lambda lives.
  auto held = std::make_shared<std::optional<Bytes>>(std::move(data));
  return {[=] { return platform::IconMetrics{w, h}; },
          [held](int id) -> std::optional<std::span<const std::uint8_t>> {
            if (id != 32512 || !*held) return std::nullopt;
            return std::span<const std::uint8_t>(**held);
          }};
}

TEST(IconPixels, AlphaMaskAndByteSwap) {
  struct Case {
    const char* what;
    Bytes bgra;
    Bytes mask;
    bool mask_read;
    Bytes rgba;
  };
  // Mask bytes are read four per pixel, and only the first of each four counts: 0 gives alpha 255,
  // anything else 0. The mask is fetched only when no stored alpha is non-zero.
  const Case cases[] = {
      {"any alpha keeps the stored alpha",
       {1, 2, 3, 0, 4, 5, 6, 9},
       {255, 0, 0, 0, 0, 0, 0, 0},
       false,
       {3, 2, 1, 0, 6, 5, 4, 9}},
      {"no alpha: mask 0 is opaque, other is clear",
       {1, 2, 3, 0, 4, 5, 6, 0},
       {0, 255, 255, 0, 7, 0, 0, 0},
       true,
       {3, 2, 1, 255, 6, 5, 4, 0}},
      {"only the mask's first byte counts", {1, 2, 3, 0}, {0, 9, 9, 9}, true, {3, 2, 1, 255}},
      {"a short mask covers only its pixels",
       {1, 2, 3, 0, 4, 5, 6, 0},
       {0, 0, 0, 0},
       true,
       {3, 2, 1, 255, 6, 5, 4, 0}},
      {"an empty mask leaves alpha 0", {1, 2, 3, 0}, {}, true, {3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    bool read = false;
    auto out = icon_pixels_to_rgba(c.bgra, [&] {
      read = true;
      return c.mask;
    });
    EXPECT_EQ(out, c.rgba) << c.what;
    EXPECT_EQ(read, c.mask_read) << c.what;
  }
}

TEST(IconMetric, BelowOneCountsAs32) {
  // Zero and negative metrics fall back to 32; positive ones pass through.
  const std::pair<int, int> cases[] = {{-5, 32}, {0, 32}, {1, 1}, {16, 16}, {32, 32}, {48, 48}};
  for (auto [metric, size] : cases) EXPECT_EQ(icon_dimension(metric), size) << metric;
}

class WindowIcon : public ::testing::Test {
 protected:
  // Opaque red with a clear first column, and alpha stored in the image.
  static Image alpha_image(int size) {
    return {size, 32,
            [](int x, int) {
              // BGRA order: red 200, alpha 0 in column 0 and 255 elsewhere.
              return std::array<std::uint8_t, 4>{0, 0, 200, std::uint8_t(x ? 255 : 0)};
            },
            [](int x, int) { return x == 0; }};
  }
  // No alpha at all: transparency from the mask (clear in the top row).
  static Image mask_image(int size) {
    return {size, 32, [](int, int) { return std::array<std::uint8_t, 4>{10, 20, 30, 0}; },
            [](int, int y) { return y == 0; }};
  }
};

TEST_F(WindowIcon, MetricsPickTheSizeEachOnItsOwn) {
  Bytes file = ico({alpha_image(16), alpha_image(32), alpha_image(48)});
  struct Case {
    int mw, mh;
    std::uint32_t w, h;
  };
  // Width and height follow their own metric: {48, 0} gives 48 x 32 (48*32*4 = 6144 bytes), and
  // {-1, 16} gives 32 x 16.
  for (auto c :
       {Case{0, 0, 32, 32}, Case{16, 16, 16, 16}, Case{48, 0, 48, 32}, Case{-1, 16, 32, 16}}) {
    auto icon = load_window_icon(services(c.mw, c.mh, file));
    ASSERT_TRUE(icon.has_value()) << c.mw << "x" << c.mh;
    EXPECT_EQ(icon->width, c.w);
    EXPECT_EQ(icon->height, c.h);
    EXPECT_EQ(icon->rgba.size(), std::size_t{c.w} * c.h * 4);
  }
}

TEST_F(WindowIcon, PixelsAreRgbaWithTheRightTransparency) {
  auto with_alpha = load_window_icon(services(16, 16, ico({alpha_image(16)})));
  ASSERT_TRUE(with_alpha.has_value());
  // Two top-row pixels: column 0 clear, column 1 opaque, with red moved to the first byte.
  EXPECT_EQ((Bytes{with_alpha->rgba.begin(), with_alpha->rgba.begin() + 8}),
            (Bytes{200, 0, 0, 0, 200, 0, 0, 255}));

  auto from_mask = load_window_icon(services(16, 16, ico({mask_image(16)})));
  ASSERT_TRUE(from_mask.has_value());
  EXPECT_EQ((Bytes{from_mask->rgba.begin(), from_mask->rgba.begin() + 4}), (Bytes{30, 20, 10, 0}));
  // Row 1 begins 16 * 4 = 64 bytes in. Only row 0 is masked, so this pixel is opaque, which also
  // shows the bottom-up rows come back top-down.
  std::size_t row1 = 16 * 4;
  EXPECT_EQ((Bytes{from_mask->rgba.begin() + row1, from_mask->rgba.begin() + row1 + 4}),
            (Bytes{30, 20, 10, 255}));
}

TEST_F(WindowIcon, NoIconForMonochromeMissingOrBrokenResources) {
  Image mono{32, 1,
             [](int x, int) { return std::array<std::uint8_t, 4>{std::uint8_t(x % 2), 0, 0, 0}; },
             [](int, int) { return false; }};
  // Each of these gives no icon: 1-bit pixels, no resource, the last 10 bytes cut off, and a
  // 4-byte header too short for an image count.
  EXPECT_FALSE(load_window_icon(services(32, 32, ico({mono}))).has_value());
  EXPECT_FALSE(load_window_icon(services(32, 32, std::nullopt)).has_value());
  Bytes truncated = ico({alpha_image(32)});
  truncated.resize(truncated.size() - 10);
  EXPECT_FALSE(load_window_icon(services(32, 32, truncated)).has_value());
  EXPECT_FALSE(load_window_icon(services(32, 32, Bytes{0, 0, 1, 0})).has_value());
}

TEST(EmbeddedIcon, ResourceHasSixImagesAndLoadsAt32) {
  auto resource = platform::module_resource(platform::k_default_icon_resource);
  ASSERT_TRUE(resource.has_value());
  ASSERT_GE(resource->size(), 6u);
  // Byte 4 is the low byte of the header's image count.
  EXPECT_EQ((*resource)[4], 6);
  EXPECT_FALSE(platform::module_resource(1).has_value());
  for (int size : {16, 32, 48, 64, 128, 256}) {
    auto icon = platform::load_icon(*resource, size, size);
    ASSERT_TRUE(icon.has_value()) << size << ": " << icon.error();
    ASSERT_TRUE(icon->colour.has_value());
    EXPECT_EQ(icon->colour->width, static_cast<std::uint32_t>(size));
  }
  auto icon = load_default_window_icon();
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, 32u);
  EXPECT_EQ(icon->height, 32u);
  EXPECT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  // Rounded corners are clear, the middle is opaque.
  EXPECT_EQ(icon->rgba[3], 0);
  // (16 * 32 + 16) * 4 + 3 = 2115 is the alpha byte of pixel (16, 16).
  EXPECT_EQ(icon->rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST_F(WindowIcon, EveryImageAtItsOwnSize) {
  Bytes file = ico({alpha_image(48), mask_image(16), alpha_image(32)});
  // The 0 x 0 metric plays no part here: each image comes back at its own size, in file order.
  auto icons = load_window_icons(services(0, 0, file));
  ASSERT_EQ(icons.size(), 3u);
  std::vector<std::uint32_t> sizes;
  for (const auto& icon : icons) {
    sizes.push_back(icon.width);
    EXPECT_EQ(icon.height, icon.width);
    EXPECT_EQ(icon.rgba.size(), std::size_t{icon.width} * icon.height * 4);
  }
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{48, 16, 32}));
  // Each image keeps its own transparency: stored alpha, or the mask.
  EXPECT_EQ((Bytes{icons[0].rgba.begin(), icons[0].rgba.begin() + 8}),
            (Bytes{200, 0, 0, 0, 200, 0, 0, 255}));
  // icons[1] is the mask-only 16-pixel image; its row 1, 64 bytes in, is opaque.
  EXPECT_EQ((Bytes{icons[1].rgba.begin() + 16 * 4, icons[1].rgba.begin() + 16 * 4 + 4}),
            (Bytes{30, 20, 10, 255}));

  EXPECT_TRUE(load_window_icons(services(32, 32, std::nullopt)).empty());
  EXPECT_TRUE(load_window_icons(services(32, 32, Bytes{0, 0, 1, 0})).empty());
  // A header counting two images with no entries after it yields no sizes.
  EXPECT_TRUE(platform::icon_image_sizes(Bytes{0, 0, 1, 0, 2, 0}).empty());
}

TEST(EmbeddedIcon, WindowGetsAllSixSizes) {
  std::vector<std::uint32_t> sizes;
  for (const auto& icon : load_default_window_icons()) sizes.push_back(icon.width);
  EXPECT_EQ(sizes, (std::vector<std::uint32_t>{16, 32, 48, 64, 128, 256}));
  // The context built from the embedded asset table must carry six window icons.
  auto context = generate_context(shell::AssetTable::embedded());
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(context->window_icons.size(), 6u);
}

}  // namespace
}  // namespace kestrow::launcher
