#pragma once
// The system clipboard (the X11 CLIPBOARD selection): text and 8-bit RGBA images.
//
// Any thread; the work runs on the main thread, and a caller elsewhere waits for it. The
// caller waits while the clipboard's owner answers.

#include <expected>
#include <string>

#include "wexel/app.h"

namespace wexel::clipboard {

/// The clipboard's text as it holds it; an error when there is no display or no text.
std::expected<std::string, std::string> read_text();
/// The clipboard's image as 8-bit RGBA; an error when there is no display or no image.
std::expected<RgbaImage, std::string> read_image();
/// Makes `image` the clipboard's content, offered to other clients in the image formats the
/// toolkit can write (PNG among them).
std::expected<void, std::string> set_image(RgbaImage image);

}  // namespace wexel::clipboard
