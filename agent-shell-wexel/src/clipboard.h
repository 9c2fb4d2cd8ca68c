#pragma once
// Clipboard reading for the page: its text, or else its image as a PNG in Base64. The readers
// never fail; whatever goes wrong gives the empty result.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexel/app.h"

namespace shell {

struct ClipboardFile {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> data_base64;
  std::optional<std::string> mime;
};

struct ClipboardContents {
  std::string text;
  std::vector<ClipboardFile> files;
};

/// Compact JSON with the keys in record order; absent optional fields are left out.
std::string to_json(const ClipboardContents& contents);

/// Limits on a clipboard image, all inclusive.
inline constexpr std::uint64_t kMaxClipboardPixels = 8'388'608;
inline constexpr std::uint64_t kMaxClipboardPng = 33'554'432;
inline constexpr std::size_t kMaxClipboardFiles = 100;

/// The clipboard as the readers see it (the real one, or a stand-in in tests).
struct ClipboardSource {
  std::function<std::vector<std::string>()> file_paths;  ///< never offered on this platform
  std::function<std::expected<std::string, std::string>()> text;
  std::function<std::expected<wexel::RgbaImage, std::string>()> image;
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(const wexel::RgbaImage&)> encode_png;
};

/// The system clipboard with the PNG encoder.
const ClipboardSource& system_clipboard();

ClipboardContents read_clipboard(const ClipboardSource& source = system_clipboard());
std::string read_clipboard_text(const ClipboardSource& source = system_clipboard());

/// The display name of a path: its last component, or the whole path when it has none.
std::string file_name(std::string_view path);

}  // namespace shell
