#pragma once
// The start-up: launches the host, opens the window `main` on its page, and turns a failed
// launch into the matching dialog.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "desktop_config.h"
#include "wexel/app.h"
#include "wexel/dialogs.h"

namespace node_host {
class HostProcess;
}

namespace shell {

/// The markers by which a launch error says that another process owns the data store.
inline constexpr std::string_view kStoreOwnedMarkers[] = {"StoreAlreadyOwnedError", "store already owned"};

bool names_occupied_store(std::string_view error);

wexel::MessageDialog startup_error_dialog(std::string_view product_name, std::string error);
wexel::MessageDialog occupied_store_dialog(std::string_view product_name);

/// The properties of the window `main` on the host's page.
wexel::WindowConfig main_window_config(const DesktopConfig& config, std::string url, std::string host_origin);

/// A launched host: the process (kept alive as managed state) and the URL it serves.
struct HostLaunch {
  std::shared_ptr<node_host::HostProcess> process;
  std::string url;
};

/// What the start-up does to the world, so that its decisions can be followed without a display.
struct StartupPorts {
  std::function<asio::awaitable<std::expected<HostLaunch, std::string>>()> spawn_host;
  std::function<void(std::shared_ptr<node_host::HostProcess>)> register_host;
  std::function<asio::awaitable<std::expected<void, std::string>>(wexel::WindowConfig)> create_window;
  /// Shows the dialog; resumes once it is closed.
  std::function<asio::awaitable<void>(wexel::MessageDialog)> show_dialog;
  std::function<void(int code)> request_exit;
  /// Hands the launch to a running instance; true when one took it. Empty: no hand-off.
  std::function<asio::awaitable<bool>()> hand_off;
  /// The steps that follow a window that opened: saved zoom, reveal, first-run prompt and
  /// the update loop, in this order. Empty: nothing follows.
  std::function<asio::awaitable<void>()> after_window;
};

/// The start-up's whole run, a task on the run time: it waits for the host and for a dialog
/// to be closed without holding a thread.
asio::awaitable<void> run_startup(DesktopConfig config, StartupPorts ports);

}  // namespace shell
