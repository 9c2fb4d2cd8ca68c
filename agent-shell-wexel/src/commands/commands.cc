#include "commands/commands.h"

#include <glib.h>

#include <type_traits>

#include "codecs/base64.h"
#include "commands/json_reader.h"
#include "codecs/png_codec.h"
#include "wexel/async_lock.h"
#include "wexel/clipboard.h"
#include "wexel/json.h"
#include "wexel/runtime.h"
#include "wexel/small_file.h"
#include "wexel/text.h"

namespace shell {

namespace jr = json_reader;
using Ordered = nlohmann::ordered_json;

std::expected<SelectDirectoryOptions, std::string> read_select_directory_options(const nlohmann::json& value) {
  static const jr::RecordShape shape{"SelectDirectoryOptions", {"title"}, {true}};
  SelectDirectoryOptions options;
  auto read = jr::read_record(value, shape, [&](std::size_t, const nlohmann::json& v) -> std::expected<void, std::string> {
    auto title = jr::read_optional_string(v);
    if (!title) return std::unexpected(title.error());
    options.title = std::move(*title);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return options;
}

namespace {

// A string field read from `v`: copied from a const value, taken out of one the caller gave up.
template <class J>
std::expected<std::string, std::string> string_field(J& v) {
  if constexpr (std::is_const_v<J>) {
    return jr::read_string(v);
  } else {
    return jr::take_string(std::move(v));
  }
}

template <class J>
std::expected<SaveTextFileOptions, std::string> save_text_file_options(J& value) {
  static const jr::RecordShape shape{"SaveTextFileOptions", {"title", "defaultPath", "content"}, {true, true, false}};
  SaveTextFileOptions options;
  auto read = jr::read_record(value, shape, [&](std::size_t field, J& v) -> std::expected<void, std::string> {
    if (field == 2) {
      auto content = string_field(v);
      if (!content) return std::unexpected(content.error());
      options.content = std::move(*content);
      return {};
    }
    auto text = jr::read_optional_string(v);
    if (!text) return std::unexpected(text.error());
    // The dialog would see the path only up to a NUL.
    if (field == 1 && *text && text->value().find('\0') != std::string::npos) {
      return std::unexpected("invalid value: " + wexel::json::describe(v) + ", expected a path without NUL");
    }
    (field == 0 ? options.title : options.default_path) = std::move(*text);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return options;
}

template <class J>
std::expected<ScreenshotImage, std::string> screenshot_image(J& value) {
  static const jr::RecordShape shape{"ScreenshotImage", {"pngBase64", "width", "height"}, {false, false, false}};
  ScreenshotImage image;
  auto read = jr::read_record(value, shape, [&](std::size_t field, J& v) -> std::expected<void, std::string> {
    if (field == 0) {
      auto text = string_field(v);
      if (!text) return std::unexpected(text.error());
      image.png_base64 = std::move(*text);
      return {};
    }
    auto n = jr::read_u32(v);
    if (!n) return std::unexpected(n.error());
    (field == 1 ? image.width : image.height) = *n;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return image;
}

}  // namespace

std::expected<SaveTextFileOptions, std::string> read_save_text_file_options(const nlohmann::json& value) {
  return save_text_file_options(value);
}
std::expected<SaveTextFileOptions, std::string> read_save_text_file_options(nlohmann::json&& value) {
  return save_text_file_options(value);
}
std::expected<ScreenshotImage, std::string> read_screenshot_image(const nlohmann::json& value) {
  return screenshot_image(value);
}
std::expected<ScreenshotImage, std::string> read_screenshot_image(nlohmann::json&& value) {
  return screenshot_image(value);
}

std::string to_json(const SelectDirectoryResult& result) {
  Ordered out;
  out["canceled"] = result.canceled;
  out["filePaths"] = result.file_paths;
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string to_json(const SaveTextFileResult& result) {
  Ordered out;
  out["canceled"] = result.canceled;
  out["filePath"] = result.file_path ? Ordered(*result.file_path) : Ordered(nullptr);
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

std::string to_json(const CaptureScreenshotResult& result) {
  Ordered out;
  out["success"] = result.success;
  if (result.success) {
    out["width"] = result.width;
    out["height"] = result.height;
  } else {
    out["error"] = result.error;
  }
  return out.dump(-1, ' ', false, Ordered::error_handler_t::replace);
}

const DesktopPorts& system_desktop() {
  static const DesktopPorts ports{
      [](wexel::FileDialogOptions o) { return wexel::pick_folder(std::move(o)); },
      [](wexel::FileDialogOptions o) { return wexel::choose_save_file(std::move(o)); },
      [](wexel::RgbaImage image) { return wexel::clipboard::set_image(std::move(image)); },
  };
  return ports;
}

namespace {
std::string path_text(const std::string& path) {
  gchar* valid = g_utf8_make_valid(path.data(), static_cast<gssize>(path.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}
}  // namespace

asio::awaitable<std::expected<SelectDirectoryResult, std::string>> host_select_directory(SelectDirectoryOptions options,
                                                                                         DesktopPorts desktop) {
  // Arguments are built before the await: temporaries inside an awaited call are mishandled by
  // this compiler's coroutines.
  wexel::FileDialogOptions asked{options.title, std::nullopt};
  auto chosen = co_await desktop.pick_folder(std::move(asked));
  if (!chosen) co_return std::unexpected(chosen.error());
  if (!*chosen) co_return SelectDirectoryResult{true, {}};
  co_return SelectDirectoryResult{false, {path_text(**chosen)}};
}

asio::awaitable<std::expected<SaveTextFileResult, std::string>> host_save_text_file(SaveTextFileOptions options,
                                                                                    DesktopPorts desktop) {
  wexel::FileDialogOptions asked{options.title, options.default_path};
  auto chosen = co_await desktop.save_file(std::move(asked));
  if (!chosen) co_return std::unexpected(chosen.error());
  if (!*chosen) co_return SaveTextFileResult{true, std::nullopt};
  const std::string& path = **chosen;
  // Where a new file can stand in for the chosen one, a failed save (a full disk, say) leaves
  // it as it was; elsewhere (other hard links, a mounted file, a folder that takes no new file)
  // it is written in place and a failure is that write's own.
  auto save = [&path, &options] { return wexel::replace_file(path, options.content); };
  auto saved = co_await wexel::on_blocking(std::move(save));
  if (!saved) co_return std::unexpected(saved.error().message);
  co_return SaveTextFileResult{false, path_text(path)};
}

namespace {
wexel::AsyncGate& decoded_image_gate() {
  static wexel::AsyncGate gate(kDecodedImagesAtOnce);
  return gate;
}
}  // namespace

asio::awaitable<std::expected<CaptureScreenshotResult, std::string>> host_capture_screenshot(ScreenshotImage image,
                                                                                             DesktopPorts desktop) {
  // The length is checked before any decoding, so an oversized request costs nothing more.
  if (image.png_base64.size() > kMaxScreenshotBase64) {
    co_return CaptureScreenshotResult{false, 0, 0, std::string(kScreenshotTooLong)};
  }
  // A decoded image may take 512 MiB: however many calls the page makes, only a few hold
  // one at a time, from the decoding until the clipboard has it; the others wait here
  // suspended, holding no thread.
  auto pass = co_await decoded_image_gate().enter();
  // Decoding takes long for a large image. On the blocking threads it never holds a worker
  // of the run time, where the exit's own work (stopping the host) must find one free.
  auto decode = [&image]() -> std::expected<wexel::RgbaImage, std::string> {
    auto bytes = base64::decode(image.png_base64);
    std::string().swap(image.png_base64);  // not needed any longer; the call may wait a while yet
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return png::decode(*bytes);
  };
  auto decoded = co_await wexel::on_blocking(std::move(decode));
  if (!decoded) co_return std::unexpected(decoded.error());
  if (decoded->width != image.width || decoded->height != image.height) {
    co_return CaptureScreenshotResult{false, 0, 0, std::string(kScreenshotSizeChanged)};
  }
  const std::uint32_t width = decoded->width, height = decoded->height;
  wexel::RgbaImage pixels = std::move(*decoded);
  auto set = co_await desktop.set_clipboard_image(std::move(pixels));
  if (!set) co_return std::unexpected(set.error());
  co_return CaptureScreenshotResult{true, width, height, {}};
}

}  // namespace shell
