#pragma once
// Clipboard reading for the page: its text, or else its image as a PNG in Base64. The readers
// never fail; whatever goes wrong gives the empty result. They answer through a callback once the
// clipboard's owner has answered, and never wait for it on the calling thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wexel/app.h"
#include "wexel/clipboard.h"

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

/// The clipboard as the readers see it (the real one, or a stand-in in tests). `text` and
/// `image` are requests that answer through their callback, later or at once.
struct ClipboardSource {
  std::function<std::vector<std::string>()> file_paths;  ///< never offered on this platform
  std::function<void(wexel::clipboard::Answer<std::string>)> text;
  std::function<void(wexel::clipboard::Answer<wexel::RgbaImage>)> image;
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(const wexel::RgbaImage&)> encode_png;
};

/// The system clipboard with the PNG encoder.
const ClipboardSource& system_clipboard();

/// `done` gets the result on the thread the source answers on (the main thread for the system
/// clipboard); it never runs when the program ends first.
void read_clipboard(std::function<void(ClipboardContents)> done, const ClipboardSource& source = system_clipboard());
void read_clipboard_text(std::function<void(std::string)> done, const ClipboardSource& source = system_clipboard());

/// The display name of a path: its last component, or the whole path when it has none.
std::string file_name(std::string_view path);

}  // namespace shell
