#pragma once
// The system clipboard (the X11 CLIPBOARD selection): text and 8-bit RGBA images.
//
// Reads are requests: they return at once and the answer comes in a callback on the main
// thread once the clipboard's owner has answered (or the toolkit gave up on it). The main loop
// keeps running meanwhile, so an owner that never answers cannot hold up anything else, an
// exit included; when the program ends first, the callback never runs.

#include <expected>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "wexel/app.h"

namespace wexel::clipboard {

template <class T>
using Answer = std::function<void(std::expected<T, std::string>)>;

/// The clipboard's text as it holds it; an error when there is no display or no text.
/// Any thread; `done` runs on the main thread.
void request_text(Answer<std::string> done);
/// The clipboard's image as 8-bit RGBA; an error when there is no display or no image.
/// Any thread; `done` runs on the main thread.
void request_image(Answer<RgbaImage> done);
/// Makes `image` the clipboard's content, offered to other clients in the image formats the
/// toolkit can write (PNG among them); done on the main thread.
asio::awaitable<std::expected<void, std::string>> set_image(RgbaImage image);

}  // namespace wexel::clipboard
