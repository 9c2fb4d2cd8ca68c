/*
 * Builds the application menu with Chinese labels, dispatches its own items by id, and relabels
 * those items for another locale. install_menu returns the submenus together with the ids of every
 * own item; relabel_menu takes its ids from the registered ZoomControls state's items. The ids in
 * the submenus, in ZoomMenuItems and in on_menu_event must agree, or clicks and relabelling miss
 * their item.
 */
#include "window/menu.h"

#include "commands/clipboard.h"

namespace shell {

using wexel::MenuEntry;
using wexel::StandardItem;

InstalledMenu install_menu() {
  const MenuLabels text = zoom_menu_labels("zh");
  InstalledMenu menu;
  // ZoomMenuItems is filled by position, so these strings must follow its member order.
  menu.items = ZoomMenuItems{"file", "new-chat", "app-quit", "edit", "edit-paste", "view-zoom-in",
                             "view-zoom-in-plus", "view-zoom-out", "view-zoom-reset", "view", "open-terminal"};
  // Predefined entries have no id given here, so on_menu_event has no branch for them and
  // relabel_menu does not touch them.
  menu.submenus.push_back({"file", std::string(text.file),
                           {MenuEntry::item("new-chat", std::string(text.new_chat), "CmdOrCtrl+N"),
                            MenuEntry::separator(), MenuEntry::predefined(StandardItem::CloseWindow),
                            MenuEntry::separator(),
                            MenuEntry::item("app-quit", std::string(text.quit), "CmdOrCtrl+Q")}});
  menu.submenus.push_back({"edit", std::string(text.edit),
                           {MenuEntry::predefined(StandardItem::Undo), MenuEntry::predefined(StandardItem::Redo),
                            MenuEntry::separator(), MenuEntry::predefined(StandardItem::Cut),
                            MenuEntry::predefined(StandardItem::Copy),
                            MenuEntry::item("edit-paste", std::string(text.paste), "CmdOrCtrl+V"),
                            MenuEntry::predefined(StandardItem::SelectAll)}});
  menu.submenus.push_back({"view", std::string(text.view),
                           {MenuEntry::item("view-zoom-in", std::string(text.zoom_in), "CmdOrCtrl+="),
                            MenuEntry::item("view-zoom-in-plus", std::string(text.zoom_in), "CmdOrCtrl+Shift+="),
                            MenuEntry::item("view-zoom-out", std::string(text.zoom_out), "CmdOrCtrl+-"),
                            MenuEntry::item("view-zoom-reset", std::string(text.actual_size), "CmdOrCtrl+0"),
                            MenuEntry::separator(),
                            MenuEntry::item("open-terminal", std::string(text.open_terminal), "CmdOrCtrl+T"),
                            MenuEntry::separator(), MenuEntry::predefined(StandardItem::FullScreen)}});
  return menu;
}

// Any id not matched below, including those of predefined entries, is ignored.
void on_menu_event(const wexel::App& app, std::string_view id) {
  if (id == "new-chat") {
    app.emit("menu:new-chat", nullptr);
  } else if (id == "app-quit") {
    app.exit(0);
  } else if (id == "edit-paste") {
    // Paste is an own item, not the predefined one. The clipboard contents reach the page as
    // menu:paste JSON from read_clipboard's callback, which keeps a copy of app.
    read_clipboard([app](ClipboardContents contents) { app.emit_json_text("menu:paste", to_json(contents)); });
  } else if (id == "view-zoom-in" || id == "view-zoom-in-plus") {
    zoom_in(app);
  } else if (id == "view-zoom-out") {
    zoom_out(app);
  } else if (id == "view-zoom-reset") {
    // Reset acts only once ZoomControls is registered. It commits the factor 1.0, persists it,
    // announces it and ignores the result.
    if (auto controls = app.try_state<ZoomControls>()) {
      (void)zoom::commit(app, *controls, 1.0, zoom::Persist::Yes, zoom::Announce::Yes);
    }
  } else if (id == "open-terminal") {
    app.emit("menu:open-terminal", nullptr);
  }
}

void relabel_menu(const wexel::App& app, std::string_view locale) {
  auto controls = app.try_state<ZoomControls>();
  // Before ZoomControls is registered there are no stored ids to relabel.
  if (!controls) return;
  const MenuLabels text = zoom_menu_labels(locale);
  const ZoomMenuItems& items = controls->items;
  const std::pair<const std::string*, std::string_view> order[] = {
      {&items.file, text.file},           {&items.new_chat, text.new_chat},
      {&items.app_quit, text.quit},       {&items.edit, text.edit},
      {&items.edit_paste, text.paste},    {&items.view, text.view},
      {&items.view_zoom_in, text.zoom_in}, {&items.view_zoom_in_plus, text.zoom_in},
      {&items.view_zoom_out, text.zoom_out}, {&items.view_zoom_reset, text.actual_size},
      {&items.open_terminal, text.open_terminal}};
  // Both zoom-in items receive the same label.
  for (const auto& [id, label] : order) wexel::set_menu_text(app, *id, std::string(label));
}

}  // namespace shell
