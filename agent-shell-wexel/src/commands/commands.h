#pragma once
// The page's folder, save-file and screenshot commands, and the argument and result records of
// the page command table.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <asio/awaitable.hpp>

#include "wexel/app.h"
#include "wexel/file_dialog.h"

namespace shell {

struct SelectDirectoryOptions {
  std::optional<std::string> title;
};
struct SaveTextFileOptions {
  std::optional<std::string> title;
  std::optional<std::string> default_path;
  std::string content;
};
struct ScreenshotImage {
  std::string png_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

/// Each reads the record from an object (known keys) or an array of exactly its fields; the
/// error is the refusal text of the page contract. Given an rvalue, the large texts (content,
/// pngBase64) are taken out of the value rather than copied.
std::expected<SelectDirectoryOptions, std::string> read_select_directory_options(const nlohmann::json& value);
std::expected<SaveTextFileOptions, std::string> read_save_text_file_options(const nlohmann::json& value);
std::expected<SaveTextFileOptions, std::string> read_save_text_file_options(nlohmann::json&& value);
std::expected<ScreenshotImage, std::string> read_screenshot_image(const nlohmann::json& value);
std::expected<ScreenshotImage, std::string> read_screenshot_image(nlohmann::json&& value);

struct SelectDirectoryResult {
  bool canceled = false;
  std::vector<std::string> file_paths;
};
struct SaveTextFileResult {
  bool canceled = false;
  std::optional<std::string> file_path;
};
struct CaptureScreenshotResult {
  bool success = false;
  std::uint32_t width = 0, height = 0;  ///< success
  std::string error;                    ///< failure
};

/// Compact JSON, keys in record order.
std::string to_json(const SelectDirectoryResult& result);
std::string to_json(const SaveTextFileResult& result);
std::string to_json(const CaptureScreenshotResult& result);

inline constexpr std::size_t kMaxScreenshotBase64 = 33'554'432;
inline constexpr std::string_view kScreenshotTooLong = "Screenshot exceeds the 32 MB transfer limit";
inline constexpr std::string_view kScreenshotSizeChanged = "Screenshot dimensions changed during transfer";
/// How many screenshot calls hold a decoded image at once; the others wait their turn.
inline constexpr std::size_t kDecodedImagesAtOnce = 2;

/// What a dialog answers: the chosen path, nothing when cancelled, or an error text.
using DialogAnswer = std::expected<std::optional<std::string>, std::string>;

/// What the bodies use of the desktop: the two dialogs and the clipboard.
struct DesktopPorts {
  std::function<asio::awaitable<DialogAnswer>(wexel::FileDialogOptions)> pick_folder;
  std::function<asio::awaitable<DialogAnswer>(wexel::FileDialogOptions)> save_file;
  std::function<asio::awaitable<std::expected<void, std::string>>(wexel::RgbaImage)> set_clipboard_image;
};
const DesktopPorts& system_desktop();

// Each body is a task: it waits for the user or the main thread without holding a thread.
asio::awaitable<std::expected<SelectDirectoryResult, std::string>> host_select_directory(
    SelectDirectoryOptions options, DesktopPorts desktop = system_desktop());
asio::awaitable<std::expected<SaveTextFileResult, std::string>> host_save_text_file(
    SaveTextFileOptions options, DesktopPorts desktop = system_desktop());
/// Decodes on the run time's blocking threads, never on its workers, and holds one of the
/// kDecodedImagesAtOnce places from the decoding until the clipboard has the image.
asio::awaitable<std::expected<CaptureScreenshotResult, std::string>> host_capture_screenshot(
    ScreenshotImage image, DesktopPorts desktop = system_desktop());

}  // namespace shell
