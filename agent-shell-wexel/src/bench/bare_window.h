#pragma once
// The window of the bare benchmark programs: 1200 x 800, as vellmar-agent's main window, with
// the web view in it on the URL given. Runs the main loop until the window is closed.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

inline int run_bare_window(GtkWidget* view, const char* title, const char* url, int x = -1) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  if (x >= 0) gtk_window_move(GTK_WINDOW(window), x, 0);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
