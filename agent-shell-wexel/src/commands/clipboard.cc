/*
 * Builds the page's view of the clipboard through a ClipboardSource of callbacks. File paths come
 * first, then text, then an image encoded as PNG and then Base64; each step is reached only when
 * the one before gives nothing. Each reader answers through a completion callback and turns
 * failures into an empty result, and to_json renders the contents for the page.
 */
#include "commands/clipboard.h"

#include <filesystem>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "codecs/base64.h"
#include "codecs/png_codec.h"
#include "wexel/clipboard.h"

namespace shell {
namespace {

std::optional<ClipboardFile> image_entry(const ClipboardSource& source, const wexel::RgbaImage& image) {
  const std::uint64_t w = image.width, h = image.height;
  // Widths and heights are 32-bit here, so the product of both and 4 always fits 64 bits.
  if (image.rgba.size() != w * h * 4 || w * h > kMaxClipboardPixels) return std::nullopt;
  auto png = source.encode_png(image);
  // A failed encode, or a PNG above kMaxClipboardPng, is dropped rather than reported.
  if (!png || png->size() > kMaxClipboardPng) return std::nullopt;
  return ClipboardFile{"image.png", std::nullopt, base64::encode(*png), "image/png"};
}

}  // namespace

std::string to_json(const ClipboardContents& contents) {
  // ordered_json keeps insertion order, so the keys come out as name, path, dataBase64, mime;
  // empty contents give {"text":"","files":[]}.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& file : contents.files) {
    nlohmann::ordered_json entry;
    entry["name"] = file.name;
    if (file.path) entry["path"] = *file.path;
    if (file.data_base64) entry["dataBase64"] = *file.data_base64;
    if (file.mime) entry["mime"] = *file.mime;
    files.push_back(std::move(entry));
  }
  nlohmann::ordered_json out;
  out["text"] = contents.text;
  out["files"] = std::move(files);
  // Invalid UTF-8 in names or text is replaced instead of making dump throw.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

const ClipboardSource& system_clipboard() {
  // Built once, on first use. Its file_paths is always empty, so read_clipboard with this source
  // goes straight to the text.
  static const ClipboardSource source{
      [] { return std::vector<std::string>(); },
      [](wexel::clipboard::Answer<std::string> done) { wexel::clipboard::request_text(std::move(done)); },
      [](wexel::clipboard::Answer<wexel::RgbaImage> done) { wexel::clipboard::request_image(std::move(done)); },
      [](const wexel::RgbaImage& image) { return png::encode(image); },
  };
  return source;
}

void read_clipboard_text(std::function<void(std::string)> done, const ClipboardSource& source) {
  source.text([done = std::move(done)](std::expected<std::string, std::string> text) {
    // A failed text read becomes the empty string, the same as an empty clipboard.
    done(text ? std::move(*text) : std::string());
  });
}

void read_clipboard(std::function<void(ClipboardContents)> done, const ClipboardSource& source) {
  auto paths = source.file_paths();
  if (!paths.empty()) {
    ClipboardContents contents;
    // Only the first kMaxClipboardFiles paths are kept, and each keeps its full path beside its
    // display name.
    if (paths.size() > kMaxClipboardFiles) paths.resize(kMaxClipboardFiles);
    for (auto& path : paths) contents.files.push_back({file_name(path), std::move(path), std::nullopt, std::nullopt});
    return done(std::move(contents));
  }
  // The source is copied into the chain: the image step may come after the caller's frame.
  read_clipboard_text(
      [done = std::move(done), source](std::string text) mutable {
        // Non-empty text wins and no image is read; empty text or a failed read moves on to the
        // image.
        if (!text.empty()) return done({std::move(text), {}});
        source.image([done = std::move(done), source](std::expected<wexel::RgbaImage, std::string> image) {
          std::optional<ClipboardFile> entry = image ? image_entry(source, *image) : std::nullopt;
          if (entry) return done({"", {std::move(*entry)}});
          // No image, a failed read or a refused image all give empty contents.
          done({});
        });
      },
      source);
}

std::string file_name(std::string_view path) {
  std::filesystem::path p{std::string(path)};
  // Trailing separators do not count; ".." and a bare root have no name.
  while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
  const auto name = p.filename().string();
  if (name.empty() || name == ".." || !p.has_relative_path()) return std::string(path);
  // Invalid UTF-8 in the name is replaced, and an empty result falls back to the full path.
  gchar* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
  std::string out(valid);
  g_free(valid);
  return out.empty() ? std::string(path) : out;
}

}  // namespace shell
