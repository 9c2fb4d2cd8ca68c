/*
 * Builds a GTK menu bar for each window from one menu description stored per App, and keeps labels
 * and enabled states in step with later changes. set_menu checks ids and accelerators on the
 * calling thread, then stores the submenus, handler, texts and enabled states in the App's shared
 * WindowExtras on the main thread. window_content builds a bar from that state for each new window
 * and records each id's widgets in that window's WindowParts. set_menu_text and set_menu_enabled
 * update both the stored value and every recorded widget. A window created before set_menu gets no
 * bar, and a destroyed window's parts are erased.
 */
#include "wexel/menu.h"

#include <map>
#include <set>

#include "main_thread.h"
#include "window_extras.h"
#include "wexel/text.h"

namespace wexel {

// The accelerator stays in its portable form here. set_menu rejects it if gtk_accelerator cannot
// parse it, and it is converted again when each bar is built.
MenuEntry MenuEntry::item(std::string id, std::string text, std::string accelerator) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = std::move(id);
  e.text = std::move(text);
  e.accelerator = std::move(accelerator);
  return e;
}
// Text and accelerator come from standard_of when a bar is built. The entry has no id, so set_menu
// skips it in its id checks and set_menu_text or set_menu_enabled cannot reach it.
MenuEntry MenuEntry::predefined(StandardItem item) {
  MenuEntry e;
  e.kind = Kind::Standard;
  e.standard = item;
  return e;
}
MenuEntry MenuEntry::separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

namespace detail {

// Everything below lives on the main thread.
struct WindowParts {
  WebKitWebView* view = nullptr;
  // Filled by build_menu_bar with submenu titles and plain items only, and left empty for a window
  // built without a bar.
  std::multimap<std::string, GtkWidget*, std::less<>> widgets;  ///< menu widgets by id
};

// One per App, created on first use by extras(). The menu, handler, texts and states are shared by
// all windows, and only the widgets are per window.
struct WindowExtras {
  bool has_menu = false;
  std::vector<Submenu> menu;
  MenuHandler handler;
  std::map<std::string, std::string, std::less<>> texts;  ///< current texts by id
  std::map<std::string, bool, std::less<>> enabled;       ///< current states by id
  // Keyed by window label. window_content resets the entry for a label each time it runs, and
  // on_window_destroy erases it.
  std::map<std::string, WindowParts, std::less<>> windows;
};

namespace {

// Returns the App's existing state, or on first use hands a new one to the app to manage and reads
// it back, so later callers get that same instance.
std::shared_ptr<WindowExtras> extras(const App& app) {
  if (auto found = app.try_state<WindowExtras>()) return found;
  app.manage(std::make_shared<WindowExtras>());
  return app.try_state<WindowExtras>();
}

struct Standard {
  const char* text;
  const char* accelerator;
};

Standard standard_of(StandardItem item) {
  switch (item) {
    case StandardItem::CloseWindow: return {"Close Window", "<Control>w"};
    case StandardItem::Undo: return {"Undo", "<Control>z"};
    case StandardItem::Redo: return {"Redo", "<Control><Shift>z"};
    case StandardItem::Cut: return {"Cut", "<Control>x"};
    case StandardItem::Copy: return {"Copy", "<Control>c"};
    case StandardItem::SelectAll: return {"Select All", "<Control>a"};
    case StandardItem::FullScreen: return {"Toggle Full Screen", "F11"};
  }
  // Reached only for a value outside the listed cases. The empty accelerator parses to key 0, so
  // add_accelerator binds nothing.
  return {"", ""};
}

// Data for one item's activate handler, owned by the signal connection and deleted by
// free_activation. Window and view are the ones the bar was built for.
struct Activation {
  App app;
  std::string id;
  StandardItem standard;
  bool is_standard;
  GtkWindow* window;
  WebKitWebView* view;
};

// Plain items look up the handler at activation time, so the handler from the latest set_menu is
// called. Standard items act directly on the recorded window or view.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  if (!a->is_standard) {
    auto state = a->app.try_state<WindowExtras>();
    if (state && state->handler) state->handler(a->app, a->id);
    return;
  }
  switch (a->standard) {
    case StandardItem::CloseWindow: gtk_window_close(a->window); break;
    case StandardItem::Undo: webkit_web_view_execute_editing_command(a->view, WEBKIT_EDITING_COMMAND_UNDO); break;
    case StandardItem::Redo: webkit_web_view_execute_editing_command(a->view, WEBKIT_EDITING_COMMAND_REDO); break;
    case StandardItem::Cut: webkit_web_view_execute_editing_command(a->view, WEBKIT_EDITING_COMMAND_CUT); break;
    case StandardItem::Copy: webkit_web_view_execute_editing_command(a->view, WEBKIT_EDITING_COMMAND_COPY); break;
    case StandardItem::SelectAll:
      webkit_web_view_execute_editing_command(a->view, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case StandardItem::FullScreen: {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(a->window));
      // Toggles by reading the current fullscreen state. Before the window is realized, gdk is
      // null and the item always goes fullscreen.
      if (gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN)) {
        gtk_window_unfullscreen(a->window);
      } else {
        gtk_window_fullscreen(a->window);
      }
      break;
    }
  }
}

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// GTK matches the symbol a key produces with Shift taken into account: Shift with "=" arrives
// as "plus" on most layouts, which "<Shift>equal" never matches. So a shifted symbol key is
// also bound as the symbol Shift makes of it on the current keyboard.
void add_shifted_symbol(GtkWidget* item, GtkAccelGroup* group, guint key, GdkModifierType mods) {
  // Only shifted keys whose keyval has no case pair qualify. "<Control><Shift>equal" passes, while
  // a letter such as "s" differs between lower and upper case and returns here.
  if (!(mods & GDK_SHIFT_MASK) || gdk_keyval_to_lower(key) != gdk_keyval_to_upper(key)) return;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  GdkKeymap* keymap = gdk_keymap_get_for_display(display);
  GdkKeymapKey* keys = nullptr;
  gint count = 0;
  if (!gdk_keymap_get_entries_for_keyval(keymap, key, &keys, &count)) return;
  std::set<guint> bound;
  for (gint i = 0; i < count; ++i) {
    // Only level-0 positions are translated with Shift. If "=" sits at level 0 and Shift turns it
    // into "plus", then "plus" is bound with the same modifiers.
    if (keys[i].level != 0) continue;
    guint shifted = 0;
    // The set stops a second binding when several keycodes or groups give the same shifted symbol,
    // and shifted != key skips positions Shift does not change.
    if (gdk_keymap_translate_keyboard_state(keymap, keys[i].keycode, GDK_SHIFT_MASK, keys[i].group, &shifted,
                                            nullptr, nullptr, nullptr) &&
        shifted != key && bound.insert(shifted).second) {
      gtk_widget_add_accelerator(item, "activate", group, shifted, mods, GtkAccelFlags{});
    }
  }
  g_free(keys);
}

// A string GTK cannot parse leaves key at 0, so nothing is bound. Only the primary binding is
// visible, so the menu shows one accelerator label and the shifted alternate stays hidden.
void add_accelerator(GtkWidget* item, GtkAccelGroup* group, const std::string& gtk_accel) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(gtk_accel.c_str(), &key, &mods);
  if (key == 0) return;
  gtk_widget_add_accelerator(item, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
  add_shifted_symbol(item, group, key, mods);
}

// Builds one window's bar from the shared description. Titles and plain items take their current
// text and state from state.texts and state.enabled, which set_menu seeded, so a bar built after
// set_menu_text shows the newer text.
GtkWidget* build_menu_bar(const App& app, WindowExtras& state, WindowParts& parts, GtkWindow* window,
                          WebKitWebView* view, GtkAccelGroup* group) {
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& sub : state.menu) {
    GtkWidget* top = gtk_menu_item_new_with_label(state.texts[sub.id].c_str());
    parts.widgets.emplace(sub.id, top);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), group);
    for (const auto& entry : sub.entries) {
      GtkWidget* item = nullptr;
      // Allocated before the kind is known. The separator case deletes it because no signal
      // connection takes ownership there.
      auto* activation = new Activation{app, entry.id, entry.standard, entry.kind == MenuEntry::Kind::Standard,
                                        window, view};
      switch (entry.kind) {
        case MenuEntry::Kind::Separator:
          delete activation;
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
          continue;
        case MenuEntry::Kind::Standard: {
          auto standard = standard_of(entry.standard);
          item = gtk_menu_item_new_with_label(standard.text);
          add_accelerator(item, group, standard.accelerator);
          break;
        }
        case MenuEntry::Kind::Item:
          item = gtk_menu_item_new_with_label(state.texts[entry.id].c_str());
          if (!entry.accelerator.empty()) {
            // set_menu already checked this accelerator, so the conversion fails here only for an
            // entry that bypassed it.
            if (auto accel = gtk_accelerator(entry.accelerator)) add_accelerator(item, group, *accel);
          }
          gtk_widget_set_sensitive(item, state.enabled[entry.id]);
          parts.widgets.emplace(entry.id, item);
          break;
      }
      // From here the connection owns activation, and free_activation deletes it when the
      // connection ends.
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), activation, free_activation, GConnectFlags{});
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  }
  return bar;
}

// Holds a weak_ptr so a window does not keep the App's state alive. If the state is already gone
// at destroy time, there is nothing to erase.
struct Forget {
  std::weak_ptr<WindowExtras> state;
  std::string label;
};

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* forget = static_cast<Forget*>(data);
  if (auto state = forget->state.lock()) state->windows.erase(forget->label);
}
void free_forget(gpointer data, GClosure*) { delete static_cast<Forget*>(data); }

}  // namespace

// Returns the widget to put in the window: the view alone when no menu is set, otherwise a
// vertical box with the bar above the view. The view is recorded under label either way, so
// set_zoom can find it.
GtkWidget* window_content(const App& app, std::string_view label, GtkWindow* window, WebKitWebView* view) {
  auto state = extras(app);
  auto& parts = state->windows[std::string(label)];
  // Replaces any earlier parts under this label, dropping widgets recorded for a previous window
  // of the same name.
  parts = WindowParts{view, {}};
  g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroy), new Forget{state, std::string(label)},
                        free_forget, GConnectFlags{});
  if (!state->has_menu) return GTK_WIDGET(view);
  GtkAccelGroup* group = gtk_accel_group_new();
  gtk_window_add_accel_group(window, group);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), build_menu_bar(app, *state, parts, window, view, group), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
  // The window took its own reference in gtk_window_add_accel_group, so dropping this one leaves
  // the group alive with the window.
  g_object_unref(group);
  return box;
}

}  // namespace detail

// Converts "+"-separated text into GTK syntax. Each part before the last must be a modifier, and
// the last part is the key. For example, "CmdOrCtrl+Shift+S" becomes "<Control><Shift>s".
std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator) {
  std::string mods, key;
  std::size_t start = 0;
  // Uses <= so a trailing empty key is still examined. For "Ctrl+", "Ctrl" is read, start becomes
  // 5 and the part "" is rejected as an unknown key. An empty input is rejected the same way.
  while (start <= accelerator.size()) {
    std::size_t plus = accelerator.find('+', start);
    // A "+" right at the end of the text is the key itself ("Ctrl++").
    if (plus == accelerator.size() - 1 && plus == start) plus = std::string_view::npos;
    std::string_view part = accelerator.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    const bool last = plus == std::string_view::npos;
    if (!last) {
      if (part == "CmdOrCtrl" || part == "CommandOrControl" || part == "Ctrl" || part == "Control") {
        mods += "<Control>";
      } else if (part == "Shift") {
        mods += "<Shift>";
      } else if (part == "Alt" || part == "Option") {
        mods += "<Alt>";
      } else if (part == "Super" || part == "Meta" || part == "Cmd" || part == "Command") {
        mods += "<Super>";
      } else {
        return std::unexpected(fill("unknown modifier {} in accelerator {}", {part, accelerator}));
      }
      start = plus + 1;
      continue;
    }
    static const std::map<std::string_view, std::string_view> named = {
        {"=", "equal"}, {"-", "minus"}, {"+", "plus"}, {"Plus", "plus"}, {",", "comma"}, {".", "period"},
        {"/", "slash"}, {";", "semicolon"}, {"Space", "space"}, {"Enter", "Return"}, {"Esc", "Escape"},
        {"Escape", "Escape"}, {"Tab", "Tab"}};
    if (auto it = named.find(part); it != named.end()) {
      key = it->second;
    } else if (part.size() == 1 && g_ascii_isalnum(part[0])) {
      // A single letter is lowercased, so "S" binds the keyval "s", and Shift comes only from an
      // explicit modifier.
      key = std::string(1, g_ascii_tolower(part[0]));
    } else if (!part.empty() && gdk_keyval_from_name(std::string(part).c_str()) != GDK_KEY_VoidSymbol) {
      // Any other GDK keyval name, such as "F5" or "Delete", passes through unchanged.
      key = part;
    } else {
      return std::unexpected(fill("unknown key {} in accelerator {}", {part, accelerator}));
    }
    break;
  }
  return mods + key;
}

// Everything is checked before state is touched, so a rejected menu leaves the previous one in
// place. Ids must be unique across submenus and items together because texts and enabled are keyed
// by id alone.
std::expected<void, std::string> set_menu(const App& app, std::vector<Submenu> menu, MenuHandler handler) {
  std::set<std::string, std::less<>> ids;
  for (const auto& sub : menu) {
    if (sub.id.empty() || !ids.insert(sub.id).second) return std::unexpected(fill("duplicate or empty menu id {}", {sub.id}));
    for (const auto& entry : sub.entries) {
      if (entry.kind != MenuEntry::Kind::Item) continue;
      if (entry.id.empty() || !ids.insert(entry.id).second) {
        return std::unexpected(fill("duplicate or empty menu id {}", {entry.id}));
      }
      if (!entry.accelerator.empty()) {
        if (auto accel = gtk_accelerator(entry.accelerator); !accel) return std::unexpected(accel.error());
      }
    }
  }
  auto state = detail::extras(app);
  // Waits for the main thread to run the update, or runs it at once when already there, so the
  // by-reference captures of menu and handler stay valid.
  return detail::call_on_main([&]() -> std::expected<void, std::string> {
    for (const auto& sub : menu) {
      state->texts[sub.id] = sub.text;
      for (const auto& entry : sub.entries) {
        if (entry.kind != MenuEntry::Kind::Item) continue;
        state->texts[entry.id] = entry.text;
        // Every item starts enabled, replacing any state an earlier set_menu_enabled left for the
        // same id.
        state->enabled[entry.id] = true;
      }
    }
    state->menu = std::move(menu);
    state->handler = std::move(handler);
    // Bars already built are not rebuilt, so only windows created after this call show the new
    // menu.
    state->has_menu = true;
    return {};
  });
}

// Runs on the main thread through run_on_main. An id set_menu never registered is ignored. The
// stored text changes too, so bars built later show it.
void set_menu_text(const App& app, std::string_view id, std::string text) {
  auto state = detail::extras(app);
  app.run_on_main([state, id = std::string(id), text = std::move(text)] {
    auto it = state->texts.find(id);
    if (it == state->texts.end()) return;
    it->second = text;
    for (auto& [label, parts] : state->windows) {
      auto [begin, end] = parts.widgets.equal_range(id);
      for (auto w = begin; w != end; ++w) gtk_menu_item_set_label(GTK_MENU_ITEM(w->second), text.c_str());
    }
  });
}

// Same flow as set_menu_text, for sensitivity instead of label.
void set_menu_enabled(const App& app, std::string_view id, bool enabled) {
  auto state = detail::extras(app);
  app.run_on_main([state, id = std::string(id), enabled] {
    auto it = state->enabled.find(id);
    if (it == state->enabled.end()) return;
    it->second = enabled;
    for (auto& [label, parts] : state->windows) {
      auto [begin, end] = parts.widgets.equal_range(id);
      for (auto w = begin; w != end; ++w) gtk_widget_set_sensitive(w->second, enabled);
    }
  });
}

// Returns false when no window under label has gone through window_content, or that window was
// destroyed.
bool set_zoom(const App& app, std::string_view label, double level) {
  auto state = detail::extras(app);
  return detail::call_on_main([&] {
    auto it = state->windows.find(label);
    if (it == state->windows.end() || !it->second.view) return false;
    webkit_web_view_set_zoom_level(it->second.view, level);
    return true;
  });
}

}  // namespace wexel
