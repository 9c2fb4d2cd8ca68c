#pragma once
// Zoom of the window `main`: thirteen levels from 0.8 to 2.0, kept in window-state.json in the
// user data directory, announced to the page as "ui:zoom-changed". Also the menu's label set,
// which relabelling shares with the zoom state.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "wexel/app.h"

namespace shell {

/// The menu entries whose text or enabled state changes after installation, by menu id.
struct ZoomMenuItems {
  std::string file, new_chat, app_quit, edit, edit_paste, view_zoom_in, view_zoom_in_plus, view_zoom_out,
      view_zoom_reset, view, open_terminal;
};

/// The ten menu texts in one language.
struct MenuLabels {
  std::string_view file, new_chat, quit, edit, paste, view, zoom_in, zoom_out, actual_size, open_terminal;
};

/// Chinese for "zh", "zh-…" and "zh_…" in any letter case, with blanks around; English otherwise.
MenuLabels zoom_menu_labels(std::string_view locale);

namespace zoom {

/// The level nearest to `x` on the grid of tenths from 0.8 to 2.0, rounding twice (hundredths,
/// then tenths), each half away from zero; 1.0 for a value that is not finite.
double snap(double x);

/// What the start-up makes of window-state.json.
struct Saved {
  std::optional<std::string> reason;  ///< why the stored zoom was not usable, for "[zoom] {}; using 100%"
  double level = 1.0;
  bool persist = false;  ///< the file must be rewritten to hold `level`
};
Saved read_saved(const std::filesystem::path& path);

/// Sets `zoom` in the object held at `path` (other keys kept; a missing file, or one that
/// holds no JSON object, starts from an empty object) and replaces the file whole
/// (`wexel::replace_file`). A file that exists but cannot be read (too large, say) is left as
/// it is and is an error. The error is the failure's text.
std::expected<void, std::string> write_level(const std::filesystem::path& path, double level);

}  // namespace zoom

/// Zoom state, managed by the application from the setup step on.
struct ZoomControls {
  std::filesystem::path path;  ///< <user data directory>/window-state.json
  ZoomMenuItems items;
  mutable std::mutex mutex;
  double scale = 1.0;
};

double current_scale(const ZoomControls& controls);

namespace zoom {

enum class Persist { No, Yes };
enum class Announce { No, Yes };

/// Resolves and creates the user data directory and registers `ZoomControls`.
std::expected<void, std::string> bind(const wexel::App& app, std::string_view data_dir_name, ZoomMenuItems items);

/// Snaps `level`, applies it to the window `main` (when it exists), stores it, enables the
/// step items, persists and announces it as asked. Returns the level in force.
std::expected<double, std::string> commit(const wexel::App& app, ZoomControls& controls, double level,
                                          Persist persist, Announce announce);

/// Applies the stored level to the window `main` once it exists; never announces it.
void apply_saved(const wexel::App& app);

}  // namespace zoom

void zoom_in(const wexel::App& app);
void zoom_out(const wexel::App& app);

}  // namespace shell
