#pragma once
// The application menu: a menu bar of submenus, shown above the web view of every window,
// with keyboard accelerators; and the web view's zoom factor.
//
// Items are addressed by id, submenus too, so that native code can relabel and enable them
// from any thread after the menu is installed.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "wexel/app.h"

namespace wexel {

/// The shell's predefined items; they act on the window (or its page) by themselves.
enum class StandardItem { CloseWindow, Undo, Redo, Cut, Copy, SelectAll, FullScreen };

struct MenuEntry {
  enum class Kind { Item, Standard, Separator };
  Kind kind = Kind::Item;
  std::string id;           ///< Item only
  std::string text;         ///< Item only
  std::string accelerator;  ///< Item only: "CmdOrCtrl+Shift+=" and the like; empty for none
  StandardItem standard = StandardItem::CloseWindow;

  static MenuEntry item(std::string id, std::string text, std::string accelerator = {});
  static MenuEntry predefined(StandardItem item);
  static MenuEntry separator();
};

struct Submenu {
  std::string id;
  std::string text;
  std::vector<MenuEntry> entries;
};

/// Called on the main thread with the id of the chosen own item (also through its accelerator).
using MenuHandler = std::function<void(const App&, std::string_view id)>;

/// A GTK accelerator ("<Control><Shift>equal") for an accelerator text ("CmdOrCtrl+Shift+=");
/// an error names a text it does not understand.
std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator);

/// Installs the menu bar: every window created afterwards shows it. Checks every entry first
/// (ids unique, accelerators understood); the error names the first bad entry. Main thread.
std::expected<void, std::string> set_menu(const App& app, std::vector<Submenu> menu, MenuHandler handler);

/// Sets the text of an item or submenu (any thread, does not wait); an unknown id is ignored.
void set_menu_text(const App& app, std::string_view id, std::string text);
/// Enables or disables an item (any thread, does not wait); an unknown id is ignored.
void set_menu_enabled(const App& app, std::string_view id, bool enabled);

/// Sets the zoom factor of the window's web view (any thread; waits). False when no window
/// has this label.
bool set_zoom(const App& app, std::string_view label, double level);

}  // namespace wexel
