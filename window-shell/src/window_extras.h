#pragma once
// What windows get beyond the web view: the application menu above it, and a record of the
// view for zoom. app.cc calls this once per window it creates.

#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "wexel/app.h"

namespace wexel::detail {

/// Main thread. Returns the widget to put into `window`: the view itself, or a box with the
/// menu bar above the view when a menu is installed.
GtkWidget* window_content(const App& app, std::string_view label, GtkWindow* window, WebKitWebView* view);

}  // namespace wexel::detail
