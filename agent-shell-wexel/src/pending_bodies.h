#pragma once
// Command bodies of the features beside the shell: self-update (in update/), and the Python
// runner, which is not in this build yet: each of its bodies answers a plain error naming the
// missing feature, and the runner replaces its function here when it lands.

#include <expected>
#include <optional>
#include <string>

#include "wexel/app.h"

namespace shell {

/// A command's answer: its result as compact JSON text, or an error text.
using CommandAnswer = std::expected<std::string, std::string>;

CommandAnswer app_release_snapshot(const wexel::App& app);
CommandAnswer app_release_check(const wexel::App& app);
CommandAnswer app_release_install(const wexel::App& app);

CommandAnswer python_runner_snapshot(const wexel::App& app);
CommandAnswer python_runner_download(const wexel::App& app, std::optional<std::string> url);
CommandAnswer python_runner_cancel(const wexel::App& app);
CommandAnswer python_runner_pick_local(const wexel::App& app);
CommandAnswer python_runner_use_local(const wexel::App& app, std::string path);
CommandAnswer python_runner_use_default(const wexel::App& app);
CommandAnswer python_runner_restart(const wexel::App& app);

}  // namespace shell
