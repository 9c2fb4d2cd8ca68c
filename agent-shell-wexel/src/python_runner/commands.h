#pragma once
// The bodies of the page's seven runner commands, one function per command, named like it.
// The command table reads the arguments and answers with what these return: a snapshot's
// `to_json()`, a path text or null. Runner failures never become a command error; they come
// back inside the snapshot (phase "error" and a message).
//
// `python_runner_download` and `python_runner_use_local` are tasks of the asynchronous run
// time; the other five run within the call.

#include <filesystem>
#include <expected>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "state.h"

namespace python_runner {

PythonRunnerSnapshot python_runner_snapshot(const RunnerApp& app);
PythonRunnerSnapshot python_runner_cancel(const RunnerApp& app);
/// Asks the window shell to restart the application; the command answers null.
void python_runner_restart(const RunnerApp& app);
/// The picked file as text, or nothing (null) when the picker was closed without a choice.
asio::awaitable<std::optional<std::string>> python_runner_pick_local(RunnerApp app);
PythonRunnerSnapshot python_runner_use_default(const RunnerApp& app);

/// Installs the default archive (no URL, or a blank one) or the archive at `url`; answers
/// when the install has ended. Installs run one at a time; a later one waits.
asio::awaitable<PythonRunnerSnapshot> python_runner_download(RunnerApp app, std::optional<std::string> url);

/// Checks the interpreter at `path` (absolute regular file, Python 3.9 or newer) and records
/// it as the configured runner.
asio::awaitable<PythonRunnerSnapshot> python_runner_use_local(RunnerApp app, std::string path);

/// The install behind `python_runner_download` and the first-run prompt.
asio::awaitable<PythonRunnerSnapshot> install(RunnerApp app, std::optional<std::string> url);

/// The local-interpreter check: the message to show when the interpreter cannot be used.
asio::awaitable<std::expected<void, std::string>> validate_local(std::filesystem::path path);

/// Parses the probe's printed version ("3.12", "3.9.1"): true when 3.9 or newer.
bool accepts_python_version(std::string_view stripped_output);

}  // namespace python_runner
