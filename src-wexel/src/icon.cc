#include <array>
#include <cstdint>

#include "context.h"

namespace appctx {
namespace {

constexpr int kSize = 32;

// The product icon: a teal rounded square carrying a white ring (the "O" of the product name),
// computed at compile time so the pixels sit in read-only data.
constexpr std::array<std::uint8_t, kSize * kSize * 4> make_icon() {
  std::array<std::uint8_t, kSize * kSize * 4> px{};
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      // Distances in half pixels from the centre (31/2, 31/2).
      int dx = 2 * x - 31, dy = 2 * y - 31;
      // Rounded corners of radius 6 px: outside the rounded square stays transparent.
      int cx = dx < -19 ? dx + 19 : (dx > 19 ? dx - 19 : 0);
      int cy = dy < -19 ? dy + 19 : (dy > 19 ? dy - 19 : 0);
      bool inside = cx * cx + cy * cy <= 12 * 12;
      int r2 = dx * dx + dy * dy;
      bool ring = r2 >= 13 * 13 && r2 <= 21 * 21;  // ring between radii 6.5 and 10.5 px
      std::uint8_t* p = &px[(y * kSize + x) * 4];
      if (!inside) continue;
      if (ring) {
        p[0] = 0xff, p[1] = 0xff, p[2] = 0xff;
      } else {
        p[0] = 0x12, p[1] = 0x8a, p[2] = 0x8f;
      }
      p[3] = 0xff;
    }
  }
  return px;
}

constexpr auto kIconPixels = make_icon();

}  // namespace

Icon default_window_icon() { return Icon{std::span<const std::uint8_t>(kIconPixels), kSize, kSize}; }

}  // namespace appctx
