/*
 * Dispatches page commands by exact name through the fixed table kCommands and turns each body's
 * result into the call's answer. The handler from command_table picks the entry and, by its Runs
 * kind, either calls run and answers on the spot, or hands the resolver to start, which answers
 * later from a callback, or moves the call into a shared Invoke and spawns answer_task on the run
 * time. A value goes to the page as JSON text and an error string as a rejection.
 */
#include "commands/command_table.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "commands/clipboard.h"
#include "commands/commands.h"
#include "commands/json_reader.h"
#include "window/menu.h"
#include "window/zoom.h"
#include "wexel/runtime.h"

namespace shell {

// The page matches this text: key "path", command "python_runner_use_local" and reason "invalid
// type: null, expected a string" join into one refusal line.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

namespace {

// A double as JSON number text; nlohmann prints 1.0 as "1.0", keeping the fraction mark.
std::string number(double value) { return nlohmann::json(value).dump(); }

// Every AtOnce and Task outcome reaches the page here: the JSON text is resolved and an error text
// becomes the rejection.
void answer(const wexel::Resolver& resolver, CommandAnswer result) {
  if (result) {
    resolver.resolve_json_text(*result);
  } else {
    resolver.reject(std::move(result.error()));
  }
}

template <class T>
CommandAnswer as_json(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return to_json(*result);
}

// The optional `url` of python_runner_download: absent and null both mean none.
std::expected<std::optional<std::string>, std::string> read_optional_url(const nlohmann::json& payload) {
  // A payload that is not an object carries no url, so it means none rather than a refusal. A url
  // that is present but neither null nor a string, such as 5, gets the invalid_args text.
  if (!payload.is_object()) return std::optional<std::string>();
  auto it = payload.find("url");
  if (it == payload.end()) return std::optional<std::string>();
  auto url = json_reader::read_optional_string(*it);
  if (!url) return std::unexpected(invalid_args("url", "python_runner_download", url.error()));
  return url;
}

// AtOnce: the body answers on the delivering thread. Request: the body starts a request there
// and answers through the call's resolver when it ends. Task: the body runs on the run time and
// the table answers when it ends; waiting for the user or a child holds no thread.
enum class Runs { AtOnce, Request, Task };

// A task's own: it takes its arguments out of the payload.
using Call = std::shared_ptr<wexel::Invoke>;

// Each entry fills only the pointer that its runs names, and the dispatcher calls that pointer
// without checking it, so the two must agree.
struct Command {
  std::string_view name;
  Runs runs;
  CommandAnswer (*run)(const wexel::App&, const wexel::Invoke&) = nullptr;
  void (*start)(const wexel::Resolver&) = nullptr;
  asio::awaitable<CommandAnswer> (*task)(wexel::App, Call) = nullptr;
};

// The frame keeps its own share of call, so the resolver stays alive however long the body waits.
// The answer is sent after the body ends, whether it returned or threw a std::exception.
asio::awaitable<void> answer_task(wexel::App app, Call call, asio::awaitable<CommandAnswer> (*task)(wexel::App, Call)) {
  CommandAnswer result = std::unexpected(std::string("the command failed"));
  try {
    result = co_await task(std::move(app), call);
  } catch (const std::exception& e) {
    // A body reports its failures as values; anything thrown still gets the page an answer.
    result = std::unexpected(std::string("the command failed: ") + e.what());
  }
  answer(call->resolver, std::move(result));
}

// Declares a local named after the key, read from the const payload of the `call` in scope. On
// failure it returns the refusal from the enclosing body, so it fits only bodies that return
// CommandAnswer.
#define SHELL_ARG(type, key, reader)                                                    \
  auto key = read_arg<type>(call.payload, call.command, #key, json_reader::reader);     \
  if (!key) return std::unexpected(std::move(key.error()))

const Command kCommands[] = {
    {.name = "host_select_directory", .runs = Runs::Task,
     .task = [](wexel::App, Call call) -> asio::awaitable<CommandAnswer> {
       // as_const makes read_arg copy the value, because this reader takes only a const json.
       auto options = read_arg<SelectDirectoryOptions>(std::as_const(call->payload), call->command, "options",
                                                       read_select_directory_options);
       if (!options) co_return std::unexpected(std::move(options.error()));
       co_return as_json(co_await host_select_directory(std::move(*options)));
     }},
    {.name = "host_save_text_file", .runs = Runs::Task,
     .task = [](wexel::App, Call call) -> asio::awaitable<CommandAnswer> {
       // The lambda selects the rvalue overload, which a bare overloaded name cannot do. The
       // payload is not const here, so the content text is moved out rather than copied.
       auto take = [](nlohmann::json&& v) { return read_save_text_file_options(std::move(v)); };
       auto options = read_arg<SaveTextFileOptions>(call->payload, call->command, "options", take);
       if (!options) co_return std::unexpected(std::move(options.error()));
       co_return as_json(co_await host_save_text_file(std::move(*options)));
     }},
    {.name = "host_capture_screenshot", .runs = Runs::Task,
     .task = [](wexel::App, Call call) -> asio::awaitable<CommandAnswer> {
       // Taken the same way, so a large pngBase64 text is held once.
       auto take = [](nlohmann::json&& v) { return read_screenshot_image(std::move(v)); };
       auto image = read_arg<ScreenshotImage>(call->payload, call->command, "image", take);
       if (!image) co_return std::unexpected(std::move(image.error()));
       co_return as_json(co_await host_capture_screenshot(std::move(*image)));
     }},
    // The clipboard's owner answers when it will; the main loop must not wait for it.
    {.name = "host_read_clipboard", .runs = Runs::Request,
     .start = [](const wexel::Resolver& resolver) {
       // The resolver is copied into the callback, which runs after this body has returned, on the
       // clipboard source's thread.
       read_clipboard([resolver](ClipboardContents contents) { resolver.resolve_json_text(to_json(contents)); });
     }},
    {.name = "host_read_clipboard_text", .runs = Runs::Request,
     .start = [](const wexel::Resolver& resolver) {
       read_clipboard_text([resolver](std::string text) {
         // The replace handler turns invalid UTF-8 in the clipboard text into U+FFFD instead of
         // throwing from dump.
         resolver.resolve_json_text(
             nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
       });
     }},
    {.name = "app_release_snapshot", .runs = Runs::AtOnce,
     .run = [](const wexel::App& app, const wexel::Invoke&) { return app_release_snapshot(app); }},
    {.name = "app_release_check", .runs = Runs::Task,
     .task = [](wexel::App app, Call) { return app_release_check(std::move(app)); }},
    {.name = "app_release_install", .runs = Runs::Task,
     .task = [](wexel::App app, Call) { return app_release_install(std::move(app)); }},
    {.name = "python_runner_snapshot", .runs = Runs::AtOnce,
     .run = [](const wexel::App& app, const wexel::Invoke&) { return python_runner_snapshot(app); }},
    {.name = "python_runner_download", .runs = Runs::Task,
     .task = [](wexel::App app, Call call) -> asio::awaitable<CommandAnswer> {
       auto url = read_optional_url(call->payload);
       if (!url) co_return std::unexpected(std::move(url.error()));
       co_return co_await python_runner_download(std::move(app), std::move(*url));
     }},
    {.name = "python_runner_cancel", .runs = Runs::AtOnce,
     .run = [](const wexel::App& app, const wexel::Invoke&) { return python_runner_cancel(app); }},
    {.name = "python_runner_pick_local", .runs = Runs::Task,
     .task = [](wexel::App app, Call) { return python_runner_pick_local(std::move(app)); }},
    {.name = "python_runner_use_local", .runs = Runs::Task,
     .task = [](wexel::App app, Call call) -> asio::awaitable<CommandAnswer> {
       auto path =
           read_arg<std::string>(std::as_const(call->payload), call->command, "path", json_reader::read_string);
       if (!path) co_return std::unexpected(std::move(path.error()));
       co_return co_await python_runner_use_local(std::move(app), std::move(*path));
     }},
    {.name = "python_runner_use_default", .runs = Runs::AtOnce,
     .run = [](const wexel::App& app, const wexel::Invoke&) { return python_runner_use_default(app); }},
    {.name = "python_runner_restart", .runs = Runs::AtOnce,
     .run = [](const wexel::App& app, const wexel::Invoke&) { return python_runner_restart(app); }},
    {.name = "ui_set_locale", .runs = Runs::AtOnce,
     .run = [](const wexel::App& app, const wexel::Invoke& call) -> CommandAnswer {
       SHELL_ARG(std::string, locale, read_string);
       return ui_set_locale(app, *locale);
     }},
    {.name = "ui_set_zoom", .runs = Runs::AtOnce,
     .run = [](const wexel::App& app, const wexel::Invoke& call) -> CommandAnswer {
       // read_f64 accepts integers too, so a scale of 2 arrives as 2.0.
       SHELL_ARG(double, scale, read_f64);
       return ui_set_zoom(app, *scale);
     }},
    {.name = "ui_get_zoom", .runs = Runs::AtOnce,
     .run = [](const wexel::App& app, const wexel::Invoke&) { return ui_get_zoom(app); }},
};

#undef SHELL_ARG

}  // namespace

// Without ZoomControls in the app state, the zoom is reported as 1.0.
CommandAnswer ui_get_zoom(const wexel::App& app) {
  auto controls = app.try_state<ZoomControls>();
  return number(controls ? current_scale(*controls) : 1.0);
}

CommandAnswer ui_set_zoom(const wexel::App& app, double scale) {
  // A non-finite scale is logged and ignored, and the answer is the current zoom rather than a
  // refusal.
  if (!std::isfinite(scale)) {
    std::fprintf(stderr, "[zoom] ignoring non-numeric zoom\n");
    return ui_get_zoom(app);
  }
  auto controls = app.try_state<ZoomControls>();
  if (!controls) return number(1.0);
  auto level = zoom::commit(app, *controls, scale, zoom::Persist::Yes, zoom::Announce::Yes);
  // A failed commit is logged to stderr and is also not a refusal; the page gets the scale still
  // in force.
  if (!level) {
    std::fprintf(stderr, "[zoom] %s\n", level.error().c_str());
    return number(current_scale(*controls));
  }
  // Answers the level that commit reports rather than echoing the requested scale.
  return number(*level);
}

CommandAnswer ui_set_locale(const wexel::App& app, const std::string& locale) {
  relabel_menu(app, locale);
  // The text null is the JSON answer of a command that has no result.
  return std::string("null");
}

std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& command : kCommands) names.push_back(command.name);
  return names;
}

wexel::InvokeHandler command_table() {
  return [](const wexel::App& app, wexel::Invoke& call) {
    for (const auto& command : kCommands) {
      if (command.name != call.command) continue;
      switch (command.runs) {
        case Runs::AtOnce:
          answer(call.resolver, command.run(app, call));
          break;
        case Runs::Request:
          command.start(call.resolver);
          break;
        case Runs::Task:
          wexel::Runtime::instance().spawn(
              answer_task(app, std::make_shared<wexel::Invoke>(std::move(call)), command.task));
          break;
      }
      // true tells the caller the command was taken; the first entry with the exact name wins, and
      // false after the loop means no entry has that name.
      return true;
    }
    return false;
  };
}

}  // namespace shell
