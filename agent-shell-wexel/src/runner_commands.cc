#include "runner_commands.h"

#include <nlohmann/json.hpp>

#include "command_bodies.h"
#include "python_runner/commands.h"
#include "wexel/dialogs.h"
#include "wexel/runtime.h"

namespace shell {

python_runner::RunnerApp runner_app(const wexel::App& app) {
  python_runner::RunnerApp runner;
  runner.state = app.try_state<python_runner::PythonRunnerState>();
  runner.emit = [app](std::string_view event, const std::string& json) { app.emit_json_text(event, json); };
  runner.pick_file = [app](std::string_view title) -> std::optional<std::filesystem::path> {
    auto dialogs = app.try_state<wexel::Dialogs>();
    if (!dialogs) return std::nullopt;
    auto picked = dialogs->pick_file(std::string(title));
    if (!picked) return std::nullopt;
    return std::filesystem::path(*picked);
  };
  runner.restart = [app] { app.restart(); };
  return runner;
}

// The runner commands report their failures inside the snapshot; none answers an error. The
// table runs the picker, the download and the local check on a thread of their own, so
// waiting here never holds the main thread or a worker of the run time.

CommandAnswer python_runner_snapshot(const wexel::App& app) {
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
  return std::string("null");
}
CommandAnswer python_runner_pick_local(const wexel::App& app) {
  auto picked = python_runner::python_runner_pick_local(runner_app(app));
  if (!picked) return std::string("null");
  return nlohmann::json(*picked).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
CommandAnswer python_runner_download(const wexel::App& app, std::optional<std::string> url) {
  return wexel::Runtime::instance()
      .block_on(python_runner::python_runner_download(runner_app(app), std::move(url)))
      .to_json();
}
CommandAnswer python_runner_use_local(const wexel::App& app, std::string path) {
  return wexel::Runtime::instance()
      .block_on(python_runner::python_runner_use_local(runner_app(app), std::move(path)))
      .to_json();
}

}  // namespace shell
