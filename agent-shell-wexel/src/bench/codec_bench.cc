// The image paths of the clipboard commands without the display: a 3840 x 2160 screen-like
// RGBA image to PNG to Base64 (what reading a clipboard image costs on top of the transfer),
// and back from Base64 through the strict decoder and the PNG decoder (what a screenshot costs
// before its pixels go to the clipboard). A benchmark program, not a test.
#include <benchmark/benchmark.h>

#include "codecs/base64.h"
#include "codecs/png_codec.h"

namespace {

// Mostly flat areas with some detail, as a screenshot of an application window has.
wexel::RgbaImage screen_like(std::uint32_t w, std::uint32_t h) {
  wexel::RgbaImage image{std::vector<std::uint8_t>(std::size_t{w} * h * 4), w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* p = &image.rgba[(std::size_t{y} * w + x) * 4];
      const bool card = (x / 400) % 2 == 0 && (y / 150) % 3 != 2;
      const bool glyph = card && (y % 150) > 40 && (y % 150) < 60 && ((x * 7 + y * 3) % 11) < 4;
      const std::uint8_t base = card ? 255 : std::uint8_t(240 - y / 60);
      p[0] = glyph ? 30 : base;
      p[1] = glyph ? 36 : base;
      p[2] = glyph ? 51 : std::uint8_t(base - (card ? 0 : 8));
      p[3] = 255;
    }
  }
  return image;
}

void ClipboardImageToPngBase64(benchmark::State& state) {
  const auto image = screen_like(3840, 2160);
  std::size_t size = 0;
  for (auto _ : state) {
    auto png = shell::png::encode(image);
    auto text = shell::base64::encode(*png);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["base64_bytes"] = double(size);
}

void ScreenshotBase64ToRgba(benchmark::State& state) {
  const auto text = shell::base64::encode(*shell::png::encode(screen_like(3840, 2160)));
  for (auto _ : state) {
    auto bytes = shell::base64::decode(text);
    auto image = shell::png::decode(*bytes);
    benchmark::DoNotOptimize(image->rgba.data());
  }
}

}  // namespace

BENCHMARK(ClipboardImageToPngBase64)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(ScreenshotBase64ToRgba)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK_MAIN();
