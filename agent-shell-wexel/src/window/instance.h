#pragma once
// Single instance: a later launch brings the window `main` forward (also when it arrives
// before the window exists), and the client side of the socket hand-off that the start-up
// worker tries when another process owns the data store.

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "wexel/app.h"

namespace shell {

/// A later launch arrived before the window `main` existed.
inline std::atomic<bool> REVEAL_WHEN_READY{false};
/// This process's own single-instance callback ran (cleared by each hand-off attempt).
inline std::atomic<bool> INSTANCE_PING{false};

/// The single-instance callback; the arguments and directory are never interpreted.
void on_second_instance(const wexel::App& app, std::vector<std::string> args, std::string cwd);

void reveal_main_window(const wexel::App& app);
void focus_main_window(const wexel::App& app);

/// "/tmp/{}_si.sock" with every "-" and "." of the identifier as "_".
std::string handoff_socket_path(std::string_view identifier);
/// The directory, two zero bytes, then the arguments joined by one zero byte.
std::string handoff_message(std::string_view cwd, const std::vector<std::string>& args);

/// Offers this launch to another process on the hand-off socket; true when the whole message
/// was written and this process's own callback did not run within the next ~200 ms.
bool wake_other_desktop_app(const wexel::App& app);
bool wake_other_desktop_app(std::string_view identifier);

}  // namespace shell
