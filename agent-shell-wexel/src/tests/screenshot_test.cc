// The folder, save and screenshot bodies over stand-in dialogs and clipboard.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base64.h"
#include "commands.h"
#include "png_codec.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

struct FakeDesktop {
  std::expected<std::optional<std::string>, std::string> chosen = std::optional<std::string>();
  std::optional<wexel::FileDialogOptions> asked;
  std::optional<wexel::RgbaImage> clipboard;
  std::optional<std::string> clipboard_error;

  DesktopPorts ports() {
    auto dialog = [this](const wexel::FileDialogOptions& o) {
      asked = o;
      return chosen;
    };
    return {dialog, dialog, [this](wexel::RgbaImage image) -> std::expected<void, std::string> {
              if (clipboard_error) return std::unexpected(*clipboard_error);
              clipboard = std::move(image);
              return {};
            }};
  }
};

std::string png_base64(std::uint32_t w, std::uint32_t h) {
  wexel::RgbaImage image{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0x80), w, h};
  return base64::encode(png::encode(image).value());
}

std::string answer(const std::expected<CaptureScreenshotResult, std::string>& r) {
  return r ? to_json(*r) : "error: " + r.error();
}

TEST(Screenshot, Answers) {
  FakeDesktop desktop;
  const std::string png = png_base64(100, 50);
  EXPECT_EQ(answer(host_capture_screenshot({png, 100, 60}, desktop.ports())),
            R"({"success":false,"error":"Screenshot dimensions changed during transfer"})");
  EXPECT_FALSE(desktop.clipboard);
  EXPECT_EQ(answer(host_capture_screenshot({png, 100, 50}, desktop.ports())), R"({"success":true,"width":100,"height":50})");
  ASSERT_TRUE(desktop.clipboard);
  EXPECT_EQ(desktop.clipboard->width, 100u);
  EXPECT_EQ(desktop.clipboard->rgba.size(), 100u * 50 * 4);

  EXPECT_EQ(answer(host_capture_screenshot({"data:image/png;base64," + png, 100, 50}, desktop.ports())),
            "error: Invalid symbol 58, offset 4.");
  // Valid Base64 of something that is no PNG: the codec's error.
  EXPECT_TRUE(answer(host_capture_screenshot({base64::encode(std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0xe0}), 1, 1},
                                             desktop.ports()))
                  .starts_with("error: "));
  desktop.clipboard_error = "no display";
  EXPECT_EQ(answer(host_capture_screenshot({png, 100, 50}, desktop.ports())), "error: no display");
}

TEST(Screenshot, TheLengthLimitComesBeforeDecoding) {
  FakeDesktop desktop;
  // Exactly at the limit it is decoded (and fails as Base64 here, which proves it was tried).
  EXPECT_EQ(answer(host_capture_screenshot({std::string(33554432, '*'), 1, 1}, desktop.ports())),
            "error: Invalid symbol 42, offset 0.");
  EXPECT_EQ(answer(host_capture_screenshot({std::string(33554433, '*'), 1, 1}, desktop.ports())),
            R"({"success":false,"error":"Screenshot exceeds the 32 MB transfer limit"})");
}

class SaveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("save-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(SaveFile, WritesExactlyTheContent) {
  FakeDesktop desktop;
  const fs::path target = dir_ / "notes.md";
  std::ofstream(target) << "0123456789";
  desktop.chosen = std::optional<std::string>(target.string());
  auto saved = host_save_text_file({"Title", "notes.md", "abc"}, desktop.ports());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(to_json(*saved), R"({"canceled":false,"filePath":")" + target.string() + R"("})");
  EXPECT_EQ(read(target), "abc");
  EXPECT_EQ(desktop.asked->title, "Title");
  EXPECT_EQ(desktop.asked->file_name, "notes.md");

  ASSERT_TRUE(host_save_text_file({std::nullopt, std::nullopt, ""}, desktop.ports()));
  EXPECT_EQ(read(target), "");
  EXPECT_FALSE(desktop.asked->title);
  EXPECT_FALSE(desktop.asked->file_name);
}

TEST_F(SaveFile, CancelAndFailures) {
  FakeDesktop desktop;
  EXPECT_EQ(to_json(host_save_text_file({std::nullopt, std::nullopt, "x"}, desktop.ports()).value()),
            R"({"canceled":true,"filePath":null})");
  EXPECT_EQ(to_json(host_select_directory({}, desktop.ports()).value()), R"({"canceled":true,"filePaths":[]})");

  desktop.chosen = std::optional<std::string>((dir_ / "missing" / "x.txt").string());
  auto failed = host_save_text_file({std::nullopt, std::nullopt, "x"}, desktop.ports());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");

  desktop.chosen = std::unexpected(std::string("the chosen location is not a file-system path: sftp://h/x"));
  EXPECT_EQ(host_select_directory({"Pick"}, desktop.ports()).error(),
            "the chosen location is not a file-system path: sftp://h/x");

  desktop.chosen = std::optional<std::string>(dir_.string());
  EXPECT_EQ(to_json(host_select_directory({"Pick"}, desktop.ports()).value()),
            R"({"canceled":false,"filePaths":[")" + dir_.string() + R"("]})");
}

}  // namespace
}  // namespace shell
