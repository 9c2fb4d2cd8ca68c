#pragma once
// The application menu: File, Edit and View, with the items the page acts on forwarded to it
// as events.

#include <string_view>
#include <vector>

#include "wexel/app.h"
#include "wexel/menu.h"
#include "window/zoom.h"

namespace shell {

struct InstalledMenu {
  std::vector<wexel::Submenu> submenus;
  ZoomMenuItems items;
};

/// The menu with its Chinese labels, and the entries that zoom and relabelling change later.
InstalledMenu install_menu();

/// The menu event handler (main thread).
void on_menu_event(const wexel::App& app, std::string_view id);

/// Sets every own label to the language of `locale`; nothing before zoom is bound.
void relabel_menu(const wexel::App& app, std::string_view locale);

}  // namespace shell
