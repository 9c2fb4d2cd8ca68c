#include <gtest/gtest.h>

#include "base64.h"
#include "clipboard.h"

namespace shell {
namespace {

struct FakeClipboard {
  std::expected<std::string, std::string> text = std::unexpected(std::string("no text"));
  std::expected<wexel::RgbaImage, std::string> image = std::unexpected(std::string("no image"));
  std::size_t png_size = 10;
  int encodes = 0;

  ClipboardSource source() {
    return {[] { return std::vector<std::string>(); }, [this] { return text; }, [this] { return image; },
            [this](const wexel::RgbaImage&) -> std::expected<std::vector<std::uint8_t>, std::string> {
              ++encodes;
              return std::vector<std::uint8_t>(png_size, 0x42);
            }};
  }
};

wexel::RgbaImage image_of(std::uint32_t w, std::uint32_t h, std::int64_t extra_bytes = 0) {
  return {std::vector<std::uint8_t>(std::size_t(std::int64_t{w} * h * 4 + extra_bytes)), w, h};
}

TEST(Clipboard, TextWinsOverAnImageAndIsKeptAsItIs) {
  FakeClipboard clip;
  clip.text = std::string(" \n ");
  clip.image = image_of(2, 2);
  EXPECT_EQ(to_json(read_clipboard(clip.source())), R"({"text":" \n ","files":[]})");
  EXPECT_EQ(clip.encodes, 0);
  EXPECT_EQ(read_clipboard_text(clip.source()), " \n ");
}

TEST(Clipboard, AnEmptyTextFallsThroughToTheImage) {
  FakeClipboard clip;
  clip.text = std::string();
  clip.image = image_of(2, 2);
  EXPECT_EQ(to_json(read_clipboard(clip.source())),
            R"({"text":"","files":[{"name":"image.png","dataBase64":")" + base64::encode(std::vector<std::uint8_t>(10, 0x42)) +
                R"(","mime":"image/png"}]})");
}

TEST(Clipboard, ImageLimits) {
  struct Case {
    const char* what;
    wexel::RgbaImage image;
    std::size_t png_size;
    bool accepted;
  };
  const Case cases[] = {
      {"8 Mi pixels", image_of(4096, 2048), 10, true},
      {"one pixel more", image_of(8388609, 1), 10, false},
      {"buffer one byte short", image_of(3, 3, -1), 10, false},
      {"buffer one byte long", image_of(3, 3, 1), 10, false},
      {"PNG of exactly 32 MiB", image_of(1, 1), 33554432, true},
      {"PNG one byte larger", image_of(1, 1), 33554433, false},
  };
  for (const auto& c : cases) {
    FakeClipboard clip;
    clip.image = c.image;
    clip.png_size = c.png_size;
    const auto contents = read_clipboard(clip.source());
    EXPECT_EQ(contents.files.size(), c.accepted ? 1u : 0u) << c.what;
    EXPECT_EQ(contents.text, "") << c.what;
  }
}

TEST(Clipboard, NothingUsableGivesTheEmptyResult) {
  FakeClipboard clip;
  EXPECT_EQ(to_json(read_clipboard(clip.source())), R"({"text":"","files":[]})");
  EXPECT_EQ(read_clipboard_text(clip.source()), "");
}

TEST(Clipboard, FileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"/home/u/notes.md", "notes.md"}, {"/home/u/dir/", "dir"}, {"/", "/"}, {"", ""},
      {"relative.txt", "relative.txt"}, {"/a/..", "/a/.."}, {"/home/u/caf\xe9.txt", "caf\xef\xbf\xbd.txt"},
  };
  for (auto [path, name] : cases) EXPECT_EQ(file_name(path), name) << path;
  EXPECT_EQ(to_json(ClipboardContents{"", {{"a.txt", "/x/a.txt", std::nullopt, std::nullopt}}}),
            R"({"text":"","files":[{"name":"a.txt","path":"/x/a.txt"}]})");
}

}  // namespace
}  // namespace shell
