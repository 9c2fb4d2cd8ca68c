#include <gtest/gtest.h>

#include <png.h>

#include "codecs/png_codec.h"

namespace shell {
namespace {

wexel::RgbaImage pattern(std::uint32_t w, std::uint32_t h) {
  wexel::RgbaImage image{{}, w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      image.rgba.insert(image.rgba.end(), {std::uint8_t(x * 7), std::uint8_t(y * 3), std::uint8_t(x ^ y), std::uint8_t(255 - x)});
    }
  }
  return image;
}

// A PNG of another pixel format, written with libpng's simplified writer.
std::vector<std::uint8_t> write_png(std::uint32_t format, const std::vector<std::uint8_t>& pixels, std::uint32_t w,
                                    std::uint32_t h, const std::vector<std::uint8_t>& colormap = {}) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = format;
  image.colormap_entries = colormap.size() / 3;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_get_memory_size(image, size, 0, pixels.data(), 0, colormap.empty() ? nullptr : colormap.data()));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, colormap.empty() ? nullptr : colormap.data()));
  out.resize(size);
  return out;
}

TEST(Png, EncodeThenDecodeGivesTheSamePixels) {
  const auto image = pattern(37, 19);
  auto png = png::encode(image);
  ASSERT_TRUE(png) << png.error();
  auto back = png::decode(*png);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 37u);
  EXPECT_EQ(back->height, 19u);
  EXPECT_EQ(back->rgba, image.rgba);
}

TEST(Png, OtherPixelFormatsBecomeOpaqueRgba) {
  // Grey: one byte per pixel; RGB without alpha; a palette of two colours.
  auto grey = png::decode(write_png(PNG_FORMAT_GRAY, {0, 128, 255}, 3, 1));
  ASSERT_TRUE(grey) << grey.error();
  EXPECT_EQ(grey->rgba, (std::vector<std::uint8_t>{0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255}));

  auto rgb = png::decode(write_png(PNG_FORMAT_RGB, {1, 2, 3, 4, 5, 6}, 2, 1));
  ASSERT_TRUE(rgb) << rgb.error();
  EXPECT_EQ(rgb->rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));

  auto palette = png::decode(write_png(PNG_FORMAT_RGB_COLORMAP, {1, 0, 1}, 3, 1, {10, 20, 30, 40, 50, 60}));
  ASSERT_TRUE(palette) << palette.error();
  EXPECT_EQ(palette->rgba, (std::vector<std::uint8_t>{40, 50, 60, 255, 10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST(Png, RefusesWhatIsNotAPngAndWhatExceedsTheLimit) {
  const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0xff, 0xe0, 0, 0x10, 'J', 'F', 'I', 'F', 0, 1};
  EXPECT_FALSE(png::decode(jpeg));
  EXPECT_FALSE(png::decode({}));

  auto png = png::encode(pattern(64, 64));
  ASSERT_TRUE(png);
  auto truncated = *png;
  truncated.resize(truncated.size() / 2);
  auto broken = png::decode(truncated);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().empty());

  // 64 x 64 RGBA needs 16384 bytes: exactly that is allowed, one byte less is not.
  EXPECT_TRUE(png::decode(*png, 16384));
  EXPECT_FALSE(png::decode(*png, 16383));
}

TEST(Png, AnOversizedHeaderIsRefusedBeforeAnyPixelIsRead) {
  // Signature and header of a 20000 x 20000 RGBA image (1.6 GB of pixels), and nothing else.
  std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                                     0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20, 8, 6, 0, 0, 0, 0, 0, 0, 0};
  auto out = png::decode(bytes);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "Limit error decoding Png: the image needs 1600000000 bytes of memory, more than the limit of 536870912");
}

}  // namespace
}  // namespace shell
