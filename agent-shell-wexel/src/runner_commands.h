#pragma once
// The page's seven Python-runner commands on the window shell: argument reading, the call of
// the command body and the answer.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "python_runner/state.h"
#include "wexel/app.h"

namespace shell {

/// The runner's view of the application: its managed state, the page's event channel, the
/// file picker and the restart of the window shell.
python_runner::RunnerApp runner_app(const wexel::App& app);

/// Takes the call when it names one of the runner commands (true), else leaves it (false).
bool dispatch_runner_command(const wexel::App& app, wexel::Invoke& call);

/// The string argument `key` of `command`: nothing when absent or null and `required` is
/// false; otherwise the page's error text "invalid args `{}` for command `{}`: {}".
std::expected<std::optional<std::string>, std::string> string_argument(const nlohmann::json& payload,
                                                                       std::string_view command, std::string_view key,
                                                                       bool required);

}  // namespace shell
