/*
 * Reads text and images from the system clipboard and places images on it, doing every toolkit
 * call on the main thread. request_text and request_image post work there and start the toolkit's
 * asynchronous request, whose callback owns a heap copy of the Answer and calls it once with the
 * result or an error. set_image validates the image, then runs the hand-over through on_main and
 * awaits its result. to_rgba turns 8-bit RGB pixbufs into tightly packed RGBA rows.
 */
#include "wexel/clipboard.h"

#include <cstring>
#include <memory>

#include <gtk/gtk.h>

#include "main_thread.h"
#include "wexel/runtime.h"

namespace wexel::clipboard {
namespace {

std::expected<GtkClipboard*, std::string> open() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected(std::string("no display to reach the clipboard on"));
  GtkClipboard* clipboard = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return std::unexpected(std::string("the clipboard is not available"));
  return clipboard;
}

std::expected<RgbaImage, std::string> to_rgba(GdkPixbuf* pixbuf) {
  // The copying below assumes one byte per channel in RGB order.
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return std::unexpected(std::string("the clipboard image has an unsupported pixel format"));
  }
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  // Source rows are stepped by rowstride, which may include padding, while output rows are packed
  // at width*4. With width 3 and 3 channels, a source row holds 9 pixel bytes and the output row
  // 12.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.resize(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const guint8* src = pixels + std::size_t(y) * stride;
    std::uint8_t* dst = image.rgba.data() + std::size_t{y} * image.width * 4;
    if (channels == 4) {
      // Four channels are already RGBA, so the row is copied whole.
      std::memcpy(dst, src, std::size_t{image.width} * 4);
      continue;
    }
    // Any other channel count takes the first three bytes of each pixel and makes it opaque.
    for (std::uint32_t x = 0; x < image.width; ++x) {
      dst[4 * x] = src[channels * x];
      dst[4 * x + 1] = src[channels * x + 1];
      dst[4 * x + 2] = src[channels * x + 2];
      dst[4 * x + 3] = 0xff;
    }
  }
  return image;
}

}  // namespace

// The toolkit's asynchronous requests, never its wait_for_* calls: those run a nested main loop
// until the owner answers, and an exit asked for meanwhile could not end the program until
// then (the toolkit gives an owner 30 s per format it tries).
void request_text(Answer<std::string> done) {
  detail::post_to_main([done = std::move(done)]() mutable {
    auto clipboard = open();
    // When the clipboard cannot be opened, the Answer is called at once and no request is made.
    if (!clipboard) return done(std::unexpected(clipboard.error()));
    gtk_clipboard_request_text(
        *clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) {
          // Takes ownership of the Answer allocated below, so it is freed right after its single
          // call.
          std::unique_ptr<Answer<std::string>> done(static_cast<Answer<std::string>*>(data));
          if (!text) return (*done)(std::unexpected(std::string("the clipboard holds no text")));
          (*done)(std::string(text));
        },
        new Answer<std::string>(std::move(done)));
  });
}

void request_image(Answer<RgbaImage> done) {
  detail::post_to_main([done = std::move(done)]() mutable {
    auto clipboard = open();
    if (!clipboard) return done(std::unexpected(clipboard.error()));
    gtk_clipboard_request_image(
        *clipboard,
        [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
          std::unique_ptr<Answer<RgbaImage>> done(static_cast<Answer<RgbaImage>*>(data));
          if (!pixbuf) return (*done)(std::unexpected(std::string("the clipboard holds no image")));
          (*done)(to_rgba(pixbuf));
        },
        new Answer<RgbaImage>(std::move(done)));
  });
}

asio::awaitable<std::expected<void, std::string>> set_image(RgbaImage image) {
  // The width*4 stride and the height must fit an int for gdk_pixbuf_new_from_data, and the buffer
  // must hold exactly width*height*4 bytes; a 2x2 image needs 16.
  if (image.width == 0 || image.height == 0 || image.width > 0x7fffffff / 4 || image.height > 0x7fffffff ||
      image.rgba.size() != std::size_t{image.width} * image.height * 4) {
    co_return std::unexpected(std::string("the image does not fit the clipboard"));
  }
  // Captures image by reference; image lives in the coroutine frame until the await below
  // completes.
  auto hand_over = [&]() -> std::expected<void, std::string> {
    auto clipboard = open();
    if (!clipboard) return std::unexpected(clipboard.error());
    // The clipboard keeps the pixbuf, and the pixbuf keeps the pixels: hand them over.
    auto* pixels = new std::vector<std::uint8_t>(std::move(image.rgba));
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, int(image.width), int(image.height), int(image.width * 4),
        [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); }, pixels);
    if (!pixbuf) {
      // Creation failed, so the destroy callback will never run and the vector is freed here.
      delete pixels;
      return std::unexpected(std::string("out of memory for the clipboard image"));
    }
    gtk_clipboard_set_image(*clipboard, pixbuf);
    // Drops this function's reference; the clipboard keeps its own.
    g_object_unref(pixbuf);
    return {};
  };
  co_return co_await on_main(std::move(hand_over));
}

}  // namespace wexel::clipboard
