// Takes the CLIPBOARD selection and never answers a request for it: a clipboard owner that
// hangs. Prints "owner" once it holds the selection and "request TARGET" for each request it
// leaves unanswered; ends when another client takes the selection.
//   x11_silent_clipboard_owner

#include <X11/Xlib.h>

#include <cstdio>

int main() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "x11_silent_clipboard_owner: cannot open the display\n");
    return 1;
  }
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, clipboard, window, CurrentTime);
  if (XGetSelectionOwner(display, clipboard) != window) {
    std::fprintf(stderr, "x11_silent_clipboard_owner: could not take the clipboard\n");
    return 1;
  }
  std::printf("owner\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionClear) return 0;
    if (event.type == SelectionRequest) {
      char* target = XGetAtomName(display, event.xselectionrequest.target);
      std::printf("request %s\n", target ? target : "?");
      std::fflush(stdout);
      if (target) XFree(target);
    }
  }
}
