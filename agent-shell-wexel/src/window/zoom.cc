#include "window/zoom.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <glib.h>
#include <nlohmann/json.hpp>

#include "user_data_dir.h"
#include "wexel/home_dir.h"
#include "wexel/json.h"
#include "wexel/menu.h"
#include "wexel/small_file.h"
#include "wexel/text.h"

namespace shell {
namespace {

using Json = nlohmann::json;

constexpr MenuLabels kEnglish{"File", "New chat", "Quit", "Edit", "Paste", "View", "Zoom in", "Zoom out",
                              "Actual size", "Open terminal"};
constexpr MenuLabels kChinese{"文件", "新建对话", "退出", "编辑", "粘贴", "视图", "放大", "缩小", "实际大小",
                              "打开终端"};

// Rounds half away from zero and converts to a 64-bit integer, saturating.
std::int64_t round_to_int(double x) {
  const double r = std::round(x);
  if (std::isnan(r)) return 0;
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// A number in plain decimal notation, without a fractional part when it is whole ("3", "2.5").
std::string plain_number(const Json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.dump();
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value.get<double>(), std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : value.dump();
}

// The content of window-state.json as JSON; a key given twice keeps its last value.
auto parse_state(std::string_view text) {
  wexel::json::ParseOptions options;
  options.duplicates = wexel::json::Duplicates::LastWins;
  return wexel::json::parse(text, options);
}

// The JSON value window-state.json holds (nothing when there is no file), or why it holds
// none. The program never wrote more than a few lines there: anything that is not a small
// regular file is not the state.
std::expected<std::optional<Json>, std::string> read_state(const std::filesystem::path& path) {
  auto text = wexel::read_small_file(path);
  if (!text) {
    if (text.error().kind == wexel::FileError::Kind::Missing) return std::optional<Json>();
    return std::unexpected("could not read window-state.json: " + text.error().message);
  }
  auto doc = parse_state(*text);
  if (!doc) return std::unexpected("window-state.json is not JSON: " + doc.error().to_string());
  return std::optional<Json>(std::move(*doc));
}

std::string os_error(const std::error_code& ec) { return wexel::os_error_text(ec.value()); }

}  // namespace

MenuLabels zoom_menu_labels(std::string_view locale) {
  // Unicode white space around, full lower-case mapping, "_" as "-".
  const char* begin = locale.data();
  const char* end = locale.data() + locale.size();
  if (!g_utf8_validate(begin, static_cast<gssize>(locale.size()), nullptr)) return kEnglish;
  while (begin < end && g_unichar_isspace(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !g_unichar_isspace(g_utf8_get_char(prev))) break;
    end = prev;
  }
  gchar* lower = g_utf8_strdown(begin, end - begin);
  std::string tag(lower);
  g_free(lower);
  for (char& c : tag) {
    if (c == '_') c = '-';
  }
  const bool chinese = tag == "zh" || (tag.size() > 2 && tag.starts_with("zh-"));
  return chinese ? kChinese : kEnglish;
}

double zoom::snap(double x) {
  if (!std::isfinite(x)) return 1.0;
  const std::int64_t hundredths = round_to_int(x * 100.0);
  std::int64_t tenths = round_to_int(static_cast<double>(hundredths) / 10.0);
  if (tenths < 8) tenths = 8;
  if (tenths > 20) tenths = 20;
  return static_cast<double>(tenths) / 10.0;
}

zoom::Saved zoom::read_saved(const std::filesystem::path& path) {
  auto state = read_state(path);
  if (!state) return {state.error(), 1.0, false};
  if (!*state) return {};
  const Json& doc = **state;
  if (!doc.is_object()) return {"window-state.json is not an object", 1.0, false};
  auto it = doc.find("zoom");
  if (it == doc.end()) return {};
  if (!it->is_number()) return {"zoom is not a number (" + it->dump() + ")", 1.0, true};
  const double stored = it->get<double>();
  if (stored < 0.8 || stored > 2.0) return {"zoom " + plain_number(*it) + " is outside 0.8..=2.0", 1.0, true};
  const double level = snap(stored);
  return {std::nullopt, level, std::fabs(level - stored) > 1e-9};
}

std::expected<void, std::string> zoom::write_level(const std::filesystem::path& path, double level) {
  Json doc = Json::object();
  if (auto text = wexel::read_small_file(path)) {
    auto state = parse_state(*text);
    if (state && state->is_object()) doc = std::move(*state);
  } else if (text.error().kind != wexel::FileError::Kind::Missing) {
    // What could not be read (too large, unreadable, not a file) may hold keys of others:
    // it stays as it is rather than give way to an object of one key.
    return std::unexpected(text.error().message);
  }
  doc["zoom"] = level;

  const auto parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(os_error(ec));
  }
  // The old file stays whole until the new one is complete where it can be replaced (a state
  // file mounted into a container is written in place); a link stays a link.
  if (auto written = wexel::replace_file(path, doc.dump(2) + "\n"); !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

double current_scale(const ZoomControls& controls) {
  std::lock_guard lock(controls.mutex);
  return controls.scale;
}

std::expected<void, std::string> zoom::bind(const wexel::App& app, std::string_view data_dir_name,
                                            ZoomMenuItems items) {
  auto dir = appctx::user_data_dir(std::getenv("VELLMAR_USER_DATA_DIR"), wexel::home_dir(), data_dir_name);
  if (!dir) return std::unexpected(dir.error());
  if (!dir->empty()) {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return std::unexpected(os_error(ec));
  }
  auto controls = std::make_shared<ZoomControls>();
  controls->path = *dir / "window-state.json";
  controls->items = std::move(items);
  app.manage(std::move(controls));
  return {};
}

std::expected<double, std::string> zoom::commit(const wexel::App& app, ZoomControls& controls, double requested,
                                                Persist persist, Announce announce) {
  const double level = snap(requested);
  // No window yet (or no more): the level is kept, persisted and announced all the same.
  wexel::set_zoom(app, "main", level);
  {
    std::lock_guard lock(controls.mutex);
    controls.scale = level;
  }
  const bool can_grow = level < 1.999999999;
  const bool can_shrink = level > 0.800000001;
  wexel::set_menu_enabled(app, controls.items.view_zoom_in, can_grow);
  wexel::set_menu_enabled(app, controls.items.view_zoom_in_plus, can_grow);
  wexel::set_menu_enabled(app, controls.items.view_zoom_out, can_shrink);
  if (persist == Persist::Yes) {
    if (auto written = write_level(controls.path, level); !written) {
      std::fprintf(stderr, "[zoom] failed to write window-state.json: %s\n", written.error().c_str());
    }
  }
  if (announce == Announce::Yes) app.emit("ui:zoom-changed", Json{{"scale", level}});
  return level;
}

void zoom::apply_saved(const wexel::App& app) {
  auto controls = app.try_state<ZoomControls>();
  if (!controls) return;
  const Saved saved = read_saved(controls->path);
  if (saved.reason) std::fprintf(stderr, "[zoom] %s; using 100%%\n", saved.reason->c_str());
  (void)commit(app, *controls, saved.level, saved.persist ? Persist::Yes : Persist::No, Announce::No);
}

namespace {
void step(const wexel::App& app, double delta) {
  auto controls = app.try_state<ZoomControls>();
  if (!controls) return;
  const double next = zoom::snap(zoom::snap(current_scale(*controls)) + delta);
  (void)zoom::commit(app, *controls, next, zoom::Persist::Yes, zoom::Announce::Yes);
}
}  // namespace

void zoom_in(const wexel::App& app) { step(app, 0.1); }
void zoom_out(const wexel::App& app) { step(app, -0.1); }

}  // namespace shell
