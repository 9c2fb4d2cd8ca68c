// Prints the minimum size an X11 window asks for (WM_NORMAL_HINTS) as "WIDTHxHEIGHT", or
// "none". Used by the desktop tests, where no window manager enforces it.
//   x11_min_size WINDOW_ID

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x11_min_size WINDOW_ID\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x11_min_size: cannot open the display\n");
    return 1;
  }
  XSizeHints hints{};
  long supplied = 0;
  Window window = std::strtoul(argv[1], nullptr, 0);
  if (XGetWMNormalHints(display, window, &hints, &supplied) && (hints.flags & PMinSize)) {
    std::printf("%dx%d\n", hints.min_width, hints.min_height);
  } else {
    std::printf("none\n");
  }
  XCloseDisplay(display);
  return 0;
}
