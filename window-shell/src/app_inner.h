#pragma once
// The application's shared record, private to the window shell.

#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wexel/app.h"
#include "wexel/invoke.h"

namespace wexel {

/// Runs the work handed over on an exit request to its end, one piece after another, while
/// the main thread waits; nothing it throws escapes.
void finish_exit_work(std::vector<asio::awaitable<void>> work) noexcept;

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  NavigationFilter filter;
  std::string admitted_page;  ///< the last main-frame page the filter admitted
  AppInner* app = nullptr;
};

/// A page call between its arrival and the permission check. Calls are dispatched in the order
/// they came, each once its message has been read (on arrival when small, off the main thread
/// when large).
struct PendingInvoke {
  PendingInvoke(std::string window_label, Resolver call_resolver)
      : label(std::move(window_label)), resolver(std::move(call_resolver)) {}
  std::string label;  ///< the calling window's
  Resolver resolver;
  std::optional<std::expected<invoke::Message, std::string>> read;
  bool large = false;  ///< read off the main thread
};

struct AppInner {
  ShellContext context;
  std::shared_ptr<StateMap> state;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupStep setup;
  InvokeHandler invoke;
  RunCallback callback;
  std::weak_ptr<AppInner> self;

  // Main thread only.
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  std::deque<std::shared_ptr<PendingInvoke>> invokes;
  GMainLoop* loop = nullptr;
  bool exiting = false;
  bool restart = false;
  int exit_code = 0;

  // Any thread.
  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;

  App handle() { return App(self.lock()); }

  /// Hands `event` to every plug-in and then to the run-event callback. It runs inside the
  /// toolkit's callbacks and on the exit path: an exception from a receiver is written to
  /// standard error and the others still get the event.
  void dispatch(const RunEvent& event) noexcept;

  enum class Restart { AsRequested, No };

  /// After the loop: the exit event, then the end of the process with `exit_code` (or a
  /// restart, when one was asked for and `restart_allowed` lets it).
  [[noreturn]] void finish(Restart restart_allowed) noexcept;

  /// Runs the exit path as an exit request with `code` would, without the loop, and ends the
  /// process; for when the loop cannot go on (the display is gone).
  [[noreturn]] void end_now(int code) noexcept;

  enum class Toolkit { Usable, Gone };

  /// Main thread: closes the open dialogs as cancelled (while the toolkit is usable), hands
  /// the exit request to the run-event callback, finishes the exit work, then ends the loop.
  void handle_exit_request(std::optional<int> code, bool then_restart = false, Toolkit toolkit = Toolkit::Usable);
};

/// Builds a window on the main thread.
std::expected<void, std::string> create_window_on_main(AppInner& app, WindowConfig config);

/// The "script-message-with-reply-received" handler of a window's invoke channel.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data);

/// Replaces the process image with a fresh start of the same program, with the same
/// arguments and environment. Returns only when that fails.
void restart_process();

}  // namespace wexel
