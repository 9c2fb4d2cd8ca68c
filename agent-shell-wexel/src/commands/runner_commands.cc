/*
 * Connects the page's Python runner commands to the python_runner module. Each command first
 * builds a RunnerApp from the application, then turns the module's answer into JSON text.
 * runner_app gives the runner the managed runner state, an event channel to the page, a file
 * picker and a window restart. Each of its lambdas captures the App by value, so the RunnerApp
 * holds its own copies.
 */
#include "commands/runner_commands.h"

#include <nlohmann/json.hpp>

#include "commands/command_bodies.h"
#include "python_runner/commands.h"
#include "wexel/dialogs.h"

namespace shell {

python_runner::RunnerApp runner_app(const wexel::App& app) {
  python_runner::RunnerApp runner;
  runner.state = app.try_state<python_runner::PythonRunnerState>();
  runner.emit = [app](std::string_view event, const std::string& json) { app.emit_json_text(event, json); };
  // The picker gives nothing when the application has no Dialogs state or the user picks no file;
  // otherwise the picked text becomes a path.
  runner.pick_file = [app](std::string title) -> asio::awaitable<std::optional<std::filesystem::path>> {
    auto dialogs = app.try_state<wexel::Dialogs>();
    if (!dialogs) co_return std::nullopt;
    auto picked = co_await dialogs->pick_file(std::move(title));
    if (!picked) co_return std::nullopt;
    co_return std::filesystem::path(*picked);
  };
  runner.restart = [app] { app.restart(); };
  return runner;
}

// The runner commands report their failures inside the snapshot; none answers an error. The
// picker, the download and the local check are tasks: waiting holds no thread.

CommandAnswer python_runner_snapshot(const wexel::App& app) {
  // Each call builds a fresh RunnerApp, so the managed state is looked up again every time.
  return python_runner::python_runner_snapshot(runner_app(app)).to_json();
}
CommandAnswer python_runner_cancel(const wexel::App& app) {
  return python_runner::python_runner_cancel(runner_app(app)).to_json();
}
CommandAnswer python_runner_use_default(const wexel::App& app) {
  return python_runner::python_runner_use_default(runner_app(app)).to_json();
}
CommandAnswer python_runner_restart(const wexel::App& app) {
  python_runner::python_runner_restart(runner_app(app));
  // A restart has no result of its own, so it answers the JSON literal null.
  return std::string("null");
}
asio::awaitable<CommandAnswer> python_runner_pick_local(wexel::App app) {
  python_runner::RunnerApp runner = runner_app(app);
  auto picked = co_await python_runner::python_runner_pick_local(std::move(runner));
  if (!picked) co_return std::string("null");
  // No pick answers null. A pick is dumped compactly (-1), and the replace handler swaps invalid
  // UTF-8 in the path for U+FFFD, where dump would otherwise throw.
  co_return nlohmann::json(*picked).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
asio::awaitable<CommandAnswer> python_runner_download(wexel::App app, std::optional<std::string> url) {
  python_runner::RunnerApp runner = runner_app(app);
  auto answer = co_await python_runner::python_runner_download(std::move(runner), std::move(url));
  co_return answer.to_json();
}
asio::awaitable<CommandAnswer> python_runner_use_local(wexel::App app, std::string path) {
  python_runner::RunnerApp runner = runner_app(app);
  auto answer = co_await python_runner::python_runner_use_local(std::move(runner), std::move(path));
  co_return answer.to_json();
}

}  // namespace shell
