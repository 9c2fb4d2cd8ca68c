#pragma once
// Command bodies of the features beside the shell, one function per command: self-update
// (release_commands.cc, over update/) and the Python runner (runner_commands.cc, over
// python_runner/). Each answers compact JSON text with the record's keys in order.

#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "wexel/app.h"

namespace shell {

/// A command's answer: its result as compact JSON text, or an error text.
using CommandAnswer = std::expected<std::string, std::string>;

// Bodies that answer at once run on the delivering thread; the others are tasks on the run time.

CommandAnswer app_release_snapshot(const wexel::App& app);
asio::awaitable<CommandAnswer> app_release_check(wexel::App app);
asio::awaitable<CommandAnswer> app_release_install(wexel::App app);

CommandAnswer python_runner_snapshot(const wexel::App& app);
asio::awaitable<CommandAnswer> python_runner_download(wexel::App app, std::optional<std::string> url);
CommandAnswer python_runner_cancel(const wexel::App& app);
asio::awaitable<CommandAnswer> python_runner_pick_local(wexel::App app);
asio::awaitable<CommandAnswer> python_runner_use_local(wexel::App app, std::string path);
CommandAnswer python_runner_use_default(const wexel::App& app);
CommandAnswer python_runner_restart(const wexel::App& app);

}  // namespace shell
