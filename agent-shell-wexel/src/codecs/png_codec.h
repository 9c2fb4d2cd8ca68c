#pragma once
// PNG encoding of RGBA pixels and PNG decoding to 8-bit RGBA, over libpng.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "wexel/app.h"

namespace shell::png {

/// The most pixel memory a decode may need; larger images are refused before any pixel is read.
inline constexpr std::uint64_t kDecodeMemoryLimit = 512ull * 1024 * 1024;

/// Encodes `image` (8-bit RGBA, rows top to bottom) as a PNG. Favours speed over size.
std::expected<std::vector<std::uint8_t>, std::string> encode(const wexel::RgbaImage& image);

/// Decodes PNG bytes (PNG only, whatever else they may be) to 8-bit RGBA: grey, palette and
/// 16-bit images are converted, and an image without transparency is fully opaque.
std::expected<wexel::RgbaImage, std::string> decode(std::span<const std::uint8_t> bytes,
                                                    std::uint64_t memory_limit = kDecodeMemoryLimit);

}  // namespace shell::png
