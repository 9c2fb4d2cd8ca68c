// The benchmark's baseline: the least a GTK + WebKitGTK program does to show one page - one
// 1200 x 800 window with a web view on the URL given. It ends when the window is closed.

#include "bare_window.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  gtk_init(&argc, &argv);
  return run_bare_window(webkit_web_view_new(), "bare", argv[1]);
}
