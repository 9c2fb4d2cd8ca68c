/*
 * Maps each command name the page may invoke to its argument parsing, its handler and the way it
 * runs. command_table returns one invoke handler that scans kCommands for the call's name. AtOnce
 * commands run and answer on the delivering thread, and Request commands start an asynchronous
 * request that answers through the resolver later. The other kinds move the call into a task
 * handed to the given spawner. Every answer is JSON text or an error message, and argument errors
 * are worded by invalid_args.
 */
#include "command_table.h"

#include <cmath>
#include <cstdio>
#include <memory>

#include "clipboard.h"
#include "commands.h"
#include "json_reader.h"
#include "menu.h"
#include "zoom.h"

namespace shell {

// For key url, command python_runner_download and reason R this gives: invalid args `url` for
// command `python_runner_download`: R.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

namespace {

// Serialised through nlohmann, so the answer is the text of a JSON number.
std::string number(double value) { return nlohmann::json(value).dump(); }

// A value is resolved as JSON text as it stands; an error rejects the call with its message.
void answer(const wexel::Resolver& resolver, CommandAnswer result) {
  if (result) {
    resolver.resolve_json_text(*result);
  } else {
    resolver.reject(std::move(result.error()));
  }
}

template <class T>
CommandAnswer as_json(std::expected<T, std::string> result) {
  // The value is rendered by the to_json overload for T; an error passes through with its message
  // unchanged.
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

// The optional `url` of python_runner_download: absent and null both mean none.
std::expected<std::optional<std::string>, std::string> read_optional_url(const nlohmann::json& payload) {
  // A payload that is not an object carries no url, so it gives none rather than an error.
  if (!payload.is_object()) return std::optional<std::string>();
  auto it = payload.find("url");
  if (it == payload.end()) return std::optional<std::string>();
  auto url = json_reader::read_optional_string(*it);
  if (!url) return std::unexpected(invalid_args("url", "python_runner_download", url.error()));
  return url;
}

// Request: the body starts a request on the delivering thread and answers through the call's
// resolver when the request ends (`start` instead of `run`).
enum class Runs { AtOnce, Task, WaitingTask, Request };

// Request entries leave run null and set start; every other kind sets run and leaves start null.
// The handler calls only the member that matches runs.
struct Command {
  std::string_view name;
  Runs runs;
  CommandAnswer (*run)(const wexel::App&, const wexel::Invoke&);
  void (*start)(const wexel::Resolver&) = nullptr;
};

// Reads a required argument into a local named after the key and returns early with its error. It
// uses the `call` in scope, so it works only inside handlers whose Invoke parameter has that name.
#define SHELL_ARG(type, key, reader)                                                    \
  auto key = read_arg<type>(call.payload, call.command, #key, json_reader::reader);     \
  if (!key) return std::unexpected(std::move(key.error()))

// Looked up by a linear scan in table order, so a name listed twice would only ever reach its
// first entry. WaitingTask entries are spawned as TaskKind::Waits and Task entries as
// TaskKind::Works.
const Command kCommands[] = {
    {"host_select_directory", Runs::WaitingTask,
     [](const wexel::App&, const wexel::Invoke& call) -> CommandAnswer {
       // The options are parsed before host_select_directory runs, so a bad payload is rejected
       // without calling it.
       auto options = read_arg<SelectDirectoryOptions>(call.payload, call.command, "options",
                                                       read_select_directory_options);
       if (!options) return std::unexpected(std::move(options.error()));
       return as_json(host_select_directory(*options));
     }},
    {"host_save_text_file", Runs::WaitingTask,
     [](const wexel::App&, const wexel::Invoke& call) -> CommandAnswer {
       auto options =
           read_arg<SaveTextFileOptions>(call.payload, call.command, "options", read_save_text_file_options);
       if (!options) return std::unexpected(std::move(options.error()));
       return as_json(host_save_text_file(*options));
     }},
    {"host_capture_screenshot", Runs::Task,
     [](const wexel::App&, const wexel::Invoke& call) -> CommandAnswer {
       auto image = read_arg<ScreenshotImage>(call.payload, call.command, "image", read_screenshot_image);
       if (!image) return std::unexpected(std::move(image.error()));
       return as_json(host_capture_screenshot(*image));
     }},
    // The clipboard's owner answers when it will; the main loop must not wait for it.
    {"host_read_clipboard", Runs::Request, nullptr,
     [](const wexel::Resolver& resolver) {
       // The resolver is copied into the callback, which may run after start has returned.
       read_clipboard([resolver](ClipboardContents contents) { resolver.resolve_json_text(to_json(contents)); });
     }},
    {"host_read_clipboard_text", Runs::Request, nullptr,
     [](const wexel::Resolver& resolver) {
       read_clipboard_text([resolver](std::string text) {
         // Invalid UTF-8 in the clipboard text is replaced rather than making dump throw, so the
         // page always gets a JSON string.
         resolver.resolve_json_text(
             nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
       });
     }},
    {"app_release_snapshot", Runs::AtOnce,
     [](const wexel::App& app, const wexel::Invoke&) { return app_release_snapshot(app); }},
    {"app_release_check", Runs::WaitingTask, [](const wexel::App& app, const wexel::Invoke&) { return app_release_check(app); }},
    {"app_release_install", Runs::WaitingTask,
     [](const wexel::App& app, const wexel::Invoke&) { return app_release_install(app); }},
    {"python_runner_snapshot", Runs::AtOnce,
     [](const wexel::App& app, const wexel::Invoke&) { return python_runner_snapshot(app); }},
    {"python_runner_download", Runs::WaitingTask,
     [](const wexel::App& app, const wexel::Invoke& call) -> CommandAnswer {
       auto url = read_optional_url(call.payload);
       if (!url) return std::unexpected(std::move(url.error()));
       // An absent or null url reaches the command as an empty optional.
       return python_runner_download(app, std::move(*url));
     }},
    {"python_runner_cancel", Runs::AtOnce,
     [](const wexel::App& app, const wexel::Invoke&) { return python_runner_cancel(app); }},
    {"python_runner_pick_local", Runs::WaitingTask,
     [](const wexel::App& app, const wexel::Invoke&) { return python_runner_pick_local(app); }},
    {"python_runner_use_local", Runs::WaitingTask,
     [](const wexel::App& app, const wexel::Invoke& call) -> CommandAnswer {
       SHELL_ARG(std::string, path, read_string);
       return python_runner_use_local(app, std::move(*path));
     }},
    {"python_runner_use_default", Runs::AtOnce,
     [](const wexel::App& app, const wexel::Invoke&) { return python_runner_use_default(app); }},
    {"python_runner_restart", Runs::AtOnce,
     [](const wexel::App& app, const wexel::Invoke&) { return python_runner_restart(app); }},
    {"ui_set_locale", Runs::AtOnce,
     [](const wexel::App& app, const wexel::Invoke& call) -> CommandAnswer {
       SHELL_ARG(std::string, locale, read_string);
       return ui_set_locale(app, *locale);
     }},
    {"ui_set_zoom", Runs::AtOnce,
     [](const wexel::App& app, const wexel::Invoke& call) -> CommandAnswer {
       SHELL_ARG(double, scale, read_f64);
       return ui_set_zoom(app, *scale);
     }},
    {"ui_get_zoom", Runs::AtOnce, [](const wexel::App& app, const wexel::Invoke&) { return ui_get_zoom(app); }},
};

#undef SHELL_ARG

}  // namespace

CommandAnswer ui_get_zoom(const wexel::App& app) {
  // Without ZoomControls state in the app, the zoom reads as 1.0.
  auto controls = app.try_state<ZoomControls>();
  return number(controls ? current_scale(*controls) : 1.0);
}

CommandAnswer ui_set_zoom(const wexel::App& app, double scale) {
  // NaN and the infinities are logged and ignored, and the answer is the current zoom, so this
  // call never rejects.
  if (!std::isfinite(scale)) {
    std::fprintf(stderr, "[zoom] ignoring non-numeric zoom\n");
    return ui_get_zoom(app);
  }
  auto controls = app.try_state<ZoomControls>();
  // With no zoom state there is nothing to set, and the answer matches ui_get_zoom's default.
  if (!controls) return number(1.0);
  // commit both persists and announces; the answer is the level that commit returns.
  auto level = zoom::commit(app, *controls, scale, zoom::Persist::Yes, zoom::Announce::Yes);
  // A refused level is logged, and the page gets the unchanged current scale instead of an error.
  if (!level) {
    std::fprintf(stderr, "[zoom] %s\n", level.error().c_str());
    return number(current_scale(*controls));
  }
  return number(*level);
}

CommandAnswer ui_set_locale(const wexel::App& app, const std::string& locale) {
  relabel_menu(app, locale);
  // The answer is the JSON null text.
  return std::string("null");
}

// One name per entry, in table order.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& command : kCommands) names.push_back(command.name);
  return names;
}

wexel::InvokeHandler command_table(TaskSpawner spawn) {
  // spawn is moved into the handler, which can be called many times. true means an entry took the
  // call; false means no entry has the name.
  return [spawn = std::move(spawn)](const wexel::App& app, wexel::Invoke& call) {
    for (const auto& command : kCommands) {
      if (command.name != call.command) continue;
      if (command.runs == Runs::AtOnce) {
        answer(call.resolver, command.run(app, call));
        return true;
      }
      if (command.runs == Runs::Request) {
        command.start(call.resolver);
        return true;
      }
      // The Invoke is moved into shared ownership so the copyable task closure can outlive this
      // call; call is left moved-from.
      auto moved = std::make_shared<wexel::Invoke>(std::move(call));
      // app is captured by value, and the task answers through the moved resolver when run
      // returns.
      spawn([app, moved, run = command.run] { answer(moved->resolver, run(app, *moved)); },
            command.runs == Runs::WaitingTask ? TaskKind::Waits : TaskKind::Works);
      return true;
    }
    return false;
  };
}

}  // namespace shell
