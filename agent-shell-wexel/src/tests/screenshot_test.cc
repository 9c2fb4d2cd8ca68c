// The folder, save and screenshot bodies over stand-in dialogs and clipboard.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "codecs/base64.h"
#include "commands/commands.h"
#include "codecs/png_codec.h"
#include "wexel/runtime.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// The bodies are tasks; these run one to its end.
template <class T>
T now(asio::awaitable<T> task) {
  return wexel::Runtime::instance().block_on(std::move(task));
}
// Each wrapper runs one body to completion through now(), so a test can read its std::expected
// result directly.
auto select_directory_now(SelectDirectoryOptions o, DesktopPorts p) { return now(host_select_directory(o, p)); }
auto save_text_file_now(SaveTextFileOptions o, DesktopPorts p) { return now(host_save_text_file(o, p)); }
auto capture_screenshot_now(ScreenshotImage i, DesktopPorts p) { return now(host_capture_screenshot(i, p)); }

// The fake records the options the dialog was given and returns the scripted `chosen` answer; its
// clipboard port either stores the image or fails with `clipboard_error`.
struct FakeDesktop {
  // The default is a success that holds an empty optional, which the bodies report as a cancel; a
  // std::unexpected here models a dialog that failed.
  std::expected<std::optional<std::string>, std::string> chosen = std::optional<std::string>();
  std::optional<wexel::FileDialogOptions> asked;
  std::optional<wexel::RgbaImage> clipboard;
  std::optional<std::string> clipboard_error;

  DesktopPorts ports() {
    // The same lambda is passed as both dialog ports, so `asked` holds the options of whichever
    // dialog ran last.
    auto dialog = [this](wexel::FileDialogOptions o) -> asio::awaitable<DialogAnswer> {
      asked = o;
      co_return chosen;
    };
    // The lambdas capture `this`, so the FakeDesktop must outlive every DesktopPorts made from it.
    return {dialog, dialog, [this](wexel::RgbaImage image) -> asio::awaitable<std::expected<void, std::string>> {
              // The error is checked before the store, so a failing clipboard leaves `clipboard`
              // as it was.
              if (clipboard_error) co_return std::unexpected(*clipboard_error);
              clipboard = std::move(image);
              co_return std::expected<void, std::string>{};
            }};
  }
};

std::string png_base64(std::uint32_t w, std::uint32_t h) {
  // Every byte is 0x80 and the buffer holds w*h*4 bytes, so a 100x50 image is 20000 bytes;
  // .value() throws if the codec fails.
  wexel::RgbaImage image{std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0x80), w, h};
  return base64::encode(png::encode(image).value());
}

// Both outcomes become one string for EXPECT_EQ: a dimension mismatch or an oversize input is a
// successful result whose JSON has success false, while decode and clipboard failures arrive as
// the expected's error.
std::string answer(const std::expected<CaptureScreenshotResult, std::string>& r) {
  return r ? to_json(*r) : "error: " + r.error();
}

TEST(Screenshot, Answers) {
  FakeDesktop desktop;
  const std::string png = png_base64(100, 50);
  // The caller declares 60 rows but the PNG holds 50, so the body returns success false in JSON
  // and never reaches the clipboard.
  EXPECT_EQ(answer(capture_screenshot_now({png, 100, 60}, desktop.ports())),
            R"({"success":false,"error":"Screenshot dimensions changed during transfer"})");
  EXPECT_FALSE(desktop.clipboard);
  EXPECT_EQ(answer(capture_screenshot_now({png, 100, 50}, desktop.ports())), R"({"success":true,"width":100,"height":50})");
  ASSERT_TRUE(desktop.clipboard);
  EXPECT_EQ(desktop.clipboard->width, 100u);
  EXPECT_EQ(desktop.clipboard->rgba.size(), 100u * 50 * 4);

  // The data-URL prefix is not stripped, so the ':' at offset 4 (byte 58) is the first symbol
  // Base64 rejects.
  EXPECT_EQ(answer(capture_screenshot_now({"data:image/png;base64," + png, 100, 50}, desktop.ports())),
            "error: Invalid symbol 58, offset 4.");
  // Valid Base64 of something that is no PNG: the codec's error.
  EXPECT_TRUE(answer(capture_screenshot_now({base64::encode(std::vector<std::uint8_t>{0xff, 0xd8, 0xff, 0xe0}), 1, 1},
                                             desktop.ports()))
                  .starts_with("error: "));
  // From here on the clipboard port fails, and its message passes through with only answer's
  // "error: " prefix.
  desktop.clipboard_error = "no display";
  EXPECT_EQ(answer(capture_screenshot_now({png, 100, 50}, desktop.ports())), "error: no display");
}

TEST(Screenshot, TheLengthLimitComesBeforeDecoding) {
  FakeDesktop desktop;
  // Exactly at the limit it is decoded (and fails as Base64 here, which proves it was tried).
  EXPECT_EQ(answer(capture_screenshot_now({std::string(33554432, '*'), 1, 1}, desktop.ports())),
            "error: Invalid symbol 42, offset 0.");
  // 33554432 is 32 × 1024 × 1024 bytes; one byte more is refused with the limit message instead of
  // the Base64 error seen at the limit, so the length check runs first.
  EXPECT_EQ(answer(capture_screenshot_now({std::string(33554433, '*'), 1, 1}, desktop.ports())),
            R"({"success":false,"error":"Screenshot exceeds the 32 MB transfer limit"})");
}

// A decoded image may take 512 MiB: however many calls the page makes at once, only a few
// may hold one. Here each call keeps its image at the clipboard until let go, so a body that
// let more through would show more images held at once.
TEST(Screenshot, OnlyAFewCallsHoldADecodedImageAtOnce) {
  using namespace std::chrono_literals;
  constexpr int kCalls = 8;
  std::mutex mutex;
  int arrived = 0, holding = 0, most = 0;
  // The signals are indexed by arrival order, because each call takes `me` from `arrived` and not
  // from its launch order.
  std::vector<std::unique_ptr<wexel::CancelSignal>> let_go;
  for (int i = 0; i < kCalls; ++i) let_go.push_back(std::make_unique<wexel::CancelSignal>());
  FakeDesktop desktop;
  DesktopPorts ports = desktop.ports();
  // Only the clipboard port is replaced: `holding` counts the calls inside it right now and `most`
  // keeps the peak. Both are guarded by the mutex because the calls run on separate strands.
  ports.set_clipboard_image = [&](wexel::RgbaImage) -> asio::awaitable<std::expected<void, std::string>> {
    int me;
    {
      std::lock_guard lock(mutex);
      me = arrived++;
      most = std::max(most, ++holding);
    }
    // The call stays parked here until its own signal fires, so its decoded image is still held.
    co_await let_go[me]->wait();
    {
      std::lock_guard lock(mutex);
      --holding;
    }
    co_return std::expected<void, std::string>{};
  };
  // Polls every millisecond for up to 60 seconds until n calls have reached the clipboard; false
  // means fewer ever arrived.
  auto arrivals = [&](int n) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      {
        std::lock_guard lock(mutex);
        if (arrived >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  };

  const std::string png = png_base64(64, 32);
  auto& rt = wexel::Runtime::instance();
  std::vector<std::future<std::expected<CaptureScreenshotResult, std::string>>> calls;
  for (int i = 0; i < kCalls; ++i) {
    ScreenshotImage image{png, 64, 32};
    // Each call on a strand of its own, as the program starts each command.
    calls.push_back(asio::co_spawn(asio::make_strand(rt.context()), host_capture_screenshot(std::move(image), ports),
                                   asio::use_future));
  }
  // Each call is let go only once as many as may are held, so the most held is reached.
  for (int i = 0; i < kCalls; ++i) {
    // Call i is released only after min(i + kDecodedImagesAtOnce, kCalls) calls have arrived. With
    // a cap of 2, call 0 is freed after 2 arrivals and call 1 after 3, so the permitted slots are
    // full each time.
    if (!arrivals(std::min<int>(i + kDecodedImagesAtOnce, kCalls))) {
      ADD_FAILURE() << "the calls stopped coming";
      // Firing every signal lets the pending calls finish, so the get() calls below cannot block
      // forever.
      for (auto& signal : let_go) signal->fire();
      break;
    }
    let_go[i]->fire();
  }
  for (auto& call : calls) EXPECT_EQ(answer(call.get()), R"({"success":true,"width":64,"height":32})");
  // The peak must equal the cap: a higher peak means too many calls got through, and a lower one
  // means the calls were held back more than needed.
  EXPECT_EQ(most, static_cast<int>(kDecodedImagesAtOnce));
}

class SaveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps parallel test processes apart, and remove_all clears anything left
    // by an earlier crashed run.
    dir_ = fs::temp_directory_path() / ("save-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The file is read in binary mode so the contents are compared byte for byte.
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
  // Ten bytes are written first, so reading back "abc" proves the save truncated the file rather
  // than overwriting it in place.
  std::ofstream(target) << "0123456789";
  desktop.chosen = std::optional<std::string>(target.string());
  auto saved = save_text_file_now({"Title", "notes.md", "abc"}, desktop.ports());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(to_json(*saved), R"({"canceled":false,"filePath":")" + target.string() + R"("})");
  EXPECT_EQ(read(target), "abc");
  EXPECT_EQ(desktop.asked->title, "Title");
  EXPECT_EQ(desktop.asked->file_name, "notes.md");

  // With no title or name, the dialog options must carry nullopt rather than empty strings, and
  // empty content must empty the file.
  ASSERT_TRUE(save_text_file_now({std::nullopt, std::nullopt, ""}, desktop.ports()));
  EXPECT_EQ(read(target), "");
  EXPECT_FALSE(desktop.asked->title);
  EXPECT_FALSE(desktop.asked->file_name);
}

TEST_F(SaveFile, AnExistingFileKeepsItsModeAndANewOneFollowsTheUmask) {
  FakeDesktop desktop;
  const fs::path existing = dir_ / "private.md";
  std::ofstream(existing) << "secret";
  fs::permissions(existing, fs::perms(0600));
  desktop.chosen = std::optional<std::string>(existing.string());
  ASSERT_TRUE(save_text_file_now({std::nullopt, std::nullopt, "still secret"}, desktop.ports()));
  EXPECT_EQ(read(existing), "still secret");
  EXPECT_EQ(fs::status(existing).permissions(), fs::perms(0600));

  // Removing 027 from 0666 gives 0640. The old mask is restored before the assertion, so later
  // tests are unaffected even if it fails.
  const mode_t old_umask = ::umask(027);
  desktop.chosen = std::optional<std::string>((dir_ / "new.md").string());
  ASSERT_TRUE(save_text_file_now({std::nullopt, std::nullopt, "x"}, desktop.ports()));
  ::umask(old_umask);
  EXPECT_EQ(fs::status(dir_ / "new.md").permissions(), fs::perms(0640));
}

TEST_F(SaveFile, CancelAndFailures) {
  FakeDesktop desktop;
  // The default `chosen` is a cancel for both dialogs: the save gives a null filePath and the
  // directory picker an empty list.
  EXPECT_EQ(to_json(save_text_file_now({std::nullopt, std::nullopt, "x"}, desktop.ports()).value()),
            R"({"canceled":true,"filePath":null})");
  EXPECT_EQ(to_json(select_directory_now({}, desktop.ports()).value()), R"({"canceled":true,"filePaths":[]})");

  // The parent directory does not exist, so the write fails and the OS error text comes back as
  // the error.
  desktop.chosen = std::optional<std::string>((dir_ / "missing" / "x.txt").string());
  auto failed = save_text_file_now({std::nullopt, std::nullopt, "x"}, desktop.ports());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");

  // A failed dialog answer is passed on unchanged as the body's own error.
  desktop.chosen = std::unexpected(std::string("the chosen location is not a file-system path: sftp://h/x"));
  EXPECT_EQ(select_directory_now({"Pick"}, desktop.ports()).error(),
            "the chosen location is not a file-system path: sftp://h/x");

  // A chosen directory is returned as a one-element filePaths list.
  desktop.chosen = std::optional<std::string>(dir_.string());
  EXPECT_EQ(to_json(select_directory_now({"Pick"}, desktop.ports()).value()),
            R"({"canceled":false,"filePaths":[")" + dir_.string() + R"("]})");
}

}  // namespace
}  // namespace shell
