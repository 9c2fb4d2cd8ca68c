/*
 * Tests clipboard reading against a fake source that answers synchronously. The cases cover text
 * winning over an image and an empty text falling through to the image. Size limits on the pixel
 * count, the buffer length and the encoded PNG are checked. So are answers that arrive after the
 * caller's source is gone, and file-name extraction with its JSON form.
 */
#include <gtest/gtest.h>

#include <optional>

#include "codecs/base64.h"
#include "commands/clipboard.h"

namespace shell {
namespace {

// By default the fake has neither text nor image, and every encode returns png_size bytes of 0x42.
struct FakeClipboard {
  std::expected<std::string, std::string> text = std::unexpected(std::string("no text"));
  std::expected<wexel::RgbaImage, std::string> image = std::unexpected(std::string("no image"));
  std::size_t png_size = 10;
  int encodes = 0;

  // The text, image and encode closures capture this, so the fake must outlive every source it
  // hands out.
  ClipboardSource source() {
    return {[] { return std::vector<std::string>(); },
            [this](wexel::clipboard::Answer<std::string> done) { done(text); },
            [this](wexel::clipboard::Answer<wexel::RgbaImage> done) { done(image); },
            [this](const wexel::RgbaImage&) -> std::expected<std::vector<std::uint8_t>, std::string> {
              // Counts calls, so a test can prove that an image was never encoded.
              ++encodes;
              return std::vector<std::uint8_t>(png_size, 0x42);
            }};
  }
};

// The stand-in answers at once, so the readers' callbacks have run when these return.
ClipboardContents read_clipboard(const ClipboardSource& source) {
  std::optional<ClipboardContents> got;
  shell::read_clipboard([&](ClipboardContents c) { got = std::move(c); }, source);
  EXPECT_TRUE(got);
  // EXPECT_TRUE above records a failure if the callback never ran; value_or then still returns an
  // empty result to compare.
  return got.value_or(ClipboardContents{});
}

std::string read_clipboard_text(const ClipboardSource& source) {
  std::optional<std::string> got;
  shell::read_clipboard_text([&](std::string t) { got = std::move(t); }, source);
  EXPECT_TRUE(got);
  return got.value_or("");
}

wexel::RgbaImage image_of(std::uint32_t w, std::uint32_t h, std::int64_t extra_bytes = 0) {
  // The size is computed in 64-bit so large dimensions do not overflow, and a negative extra_bytes
  // can make the buffer short.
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

// The stored answers run only after the block ends and the source is destroyed, so the reader must
// keep whatever it needs from the source.
TEST(Clipboard, AnswersThatComeLaterOutliveTheCallersSource) {
  FakeClipboard clip;
  clip.image = image_of(1, 1);
  std::function<void()> answer_text, answer_image;
  std::optional<ClipboardContents> got;
  {
    ClipboardSource later = clip.source();
    later.text = [&](wexel::clipboard::Answer<std::string> done) {
      answer_text = [done] { done(std::string()); };
    };
    later.image = [&](wexel::clipboard::Answer<wexel::RgbaImage> done) {
      // Captures clip by reference; clip lives until the end of the test, after this answer runs.
      answer_image = [done, &clip] { done(clip.image); };
    };
    shell::read_clipboard([&](ClipboardContents c) { got = std::move(c); }, later);
  }
  ASSERT_TRUE(answer_text);
  answer_text();
  ASSERT_TRUE(answer_image) << "an empty text goes on to the image";
  // After only the text answer, the result must still be pending, since it waits for the image.
  EXPECT_FALSE(got);
  answer_image();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->files.size(), 1u);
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
