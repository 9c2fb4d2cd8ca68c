#include "runner_commands.h"

#include "python_runner/commands.h"
#include <thread>

#include "python_runner/runtime.h"
#include "wexel/dialogs.h"
#include "wexel/text.h"

namespace shell {
namespace {

using python_runner::PythonRunnerSnapshot;

/// A found JSON value as argument errors describe it.
std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

void answer(const wexel::Invoke& call, const PythonRunnerSnapshot& snapshot) {
  call.resolver.resolve_json_text(snapshot.to_json());
}

}  // namespace

std::expected<std::optional<std::string>, std::string> string_argument(const nlohmann::json& payload,
                                                                       std::string_view command, std::string_view key,
                                                                       bool required) {
  const auto fail = [&](std::string reason) {
    return std::unexpected(wexel::fill("invalid args `{}` for command `{}`: {}", {key, command, reason}));
  };
  const auto it = payload.is_object() ? payload.find(std::string(key)) : payload.end();
  if (!payload.is_object() || it == payload.end()) {
    if (!required) return std::optional<std::string>{};
    return fail(wexel::fill("command {} missing required key {}", {command, key}));
  }
  if (it->is_null() && !required) return std::optional<std::string>{};
  if (!it->is_string()) return fail("invalid type: " + describe(*it) + ", expected a string");
  return std::optional<std::string>{it->get<std::string>()};
}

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

bool dispatch_runner_command(const wexel::App& app, wexel::Invoke& call) {
  const std::string& name = call.command;
  if (!name.starts_with("python_runner_")) return false;
  auto tasks = app.try_state<python_runner::RunnerTasks>();
  python_runner::RunnerApp runner = runner_app(app);
  if (!runner.state || !tasks) return false;

  if (name == "python_runner_snapshot") {
    answer(call, python_runner::python_runner_snapshot(runner));
  } else if (name == "python_runner_cancel") {
    answer(call, python_runner::python_runner_cancel(runner));
  } else if (name == "python_runner_use_default") {
    answer(call, python_runner::python_runner_use_default(runner));
  } else if (name == "python_runner_restart") {
    python_runner::python_runner_restart(runner);
    call.resolver.resolve(nullptr);
  } else if (name == "python_runner_pick_local") {
    // The picker waits for the user: keep it off the thread that delivers page calls.
    std::thread([runner, resolver = call.resolver] {
      auto picked = python_runner::python_runner_pick_local(runner);
      resolver.resolve(picked ? nlohmann::json(*picked) : nlohmann::json(nullptr));
    }).detach();
  } else if (name == "python_runner_download") {
    auto url = string_argument(call.payload, name, "url", false);
    if (!url) {
      call.resolver.reject(url.error());
      return true;
    }
    tasks->download(runner, *url, [resolver = call.resolver](const PythonRunnerSnapshot& s) {
      resolver.resolve_json_text(s.to_json());
    });
  } else if (name == "python_runner_use_local") {
    auto path = string_argument(call.payload, name, "path", true);
    if (!path) {
      call.resolver.reject(path.error());
      return true;
    }
    tasks->use_local(runner, **path, [resolver = call.resolver](const PythonRunnerSnapshot& s) {
      resolver.resolve_json_text(s.to_json());
    });
  } else {
    return false;
  }
  return true;
}

}  // namespace shell
