// The application handle, the builder and the main loop with its exit requests.

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "app_inner.h"
#include "main_thread.h"
#include "open_dialogs.h"
#include "wexel/invoke.h"
#include "wexel/process.h"
#include "wexel/runtime.h"
#include "wexel/small_file.h"
#include "wexel/text.h"

namespace wexel {

using detail::call_on_main;
using detail::on_main_thread;
using detail::post_to_main;

namespace {

struct StopSignal {
  std::weak_ptr<AppInner> app;
  int signal;
};

// SIGTERM, SIGINT and SIGHUP (a service stop, Ctrl-C, a closed session) become an ordinary
// exit request, so that the run-event callback stops what the application started. The code
// is the shell's usual one for a signal, 128 plus its number.
gboolean on_stop_signal(gpointer data) {
  auto* stop = static_cast<StopSignal*>(data);
  if (auto app = stop->app.lock()) app->handle_exit_request(128 + stop->signal);
  return G_SOURCE_CONTINUE;
}

void route_stop_signals(const std::shared_ptr<AppInner>& app) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    // The record lives as long as the process: the source is never removed.
    g_unix_signal_add(signal, on_stop_signal, new StopSignal{app, signal});
  }
}

// How long the end waits for a file written in place: a save of tens of megabytes takes well
// under a second; a file system that hangs must not keep the program for good.
constexpr auto kFileWritesAtExit = std::chrono::seconds(5);

// The end after a lost display: the code GTK itself would end with.
constexpr int kDisplayLostCode = 1;

std::weak_ptr<AppInner> display_owner;
std::atomic<bool> display_lost{false};
thread_local bool in_display_handler = false;

// Left to GTK, a lost X connection ends the process at once (_exit in its own handler), and
// whatever the program started keeps running. Here the exit path runs first. Xlib ends the
// process when this handler returns, so it never returns.
int on_display_lost(Display*) {
  // The exit path itself met the dead connection again: nothing more can be done.
  if (in_display_handler) _exit(kDisplayLostCode);
  // Another thread is already ending the program.
  if (display_lost.exchange(true)) {
    for (;;) ::pause();
  }
  in_display_handler = true;
  std::fprintf(stderr, "[wexel] the connection to the display was lost; ending the program\n");
  std::fflush(stderr);
  if (auto app = display_owner.lock()) app->end_now(kDisplayLostCode);
  _exit(kDisplayLostCode);
}

void watch_display(const std::shared_ptr<AppInner>& app) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return;
  display_owner = app;
  XSetIOErrorHandler(on_display_lost);
}

void log_receiver_failure(const char* receiver, const char* error) noexcept {
  std::fprintf(stderr, "[wexel] the %s failed on a run event: %s\n", receiver, error);
  std::fflush(stderr);
}

template <class F>
void deliver(const char* receiver, F&& fn) noexcept {
  try {
    fn();
  } catch (const std::exception& e) {
    log_receiver_failure(receiver, e.what());
  } catch (...) {
    log_receiver_failure(receiver, "unknown error");
  }
}

}  // namespace

void AppInner::dispatch(const RunEvent& event) noexcept {
  App app = handle();
  for (auto& plugin : plugins) deliver("plug-in", [&] { plugin->on_event(app, event); });
  if (callback) deliver("run-event callback", [&] { callback(app, event); });
}

StateMap& App::states() const { return *inner_->state; }
const ShellContext& App::context() const { return inner_->context; }

std::expected<void, std::string> App::create_window(WindowConfig config) const {
  auto inner = inner_;
  return call_on_main([inner, config = std::move(config)]() mutable {
    return create_window_on_main(*inner, std::move(config));
  });
}

bool App::has_window(std::string_view label) const {
  std::lock_guard lock(inner_->labels_mutex);
  return inner_->labels.contains(label);
}

bool App::focus_window(std::string_view label) const {
  auto inner = inner_;
  return call_on_main([inner, label = std::string(label)] {
    auto it = inner->windows.find(label);
    if (it == inner->windows.end()) return false;
    GtkWindow* window = GTK_WINDOW(it->second->window);
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
    return true;
  });
}

void App::emit(std::string_view event, const nlohmann::json& payload) const {
  emit_json_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void App::emit_json_text(std::string_view event, std::string_view payload_text) const {
  std::string script = invoke::event_script_text(event, payload_text);
  std::weak_ptr<AppInner> weak = inner_;
  post_to_main([weak, script = std::move(script)] {
    auto inner = weak.lock();
    if (!inner) return;
    for (auto& [label, rec] : inner->windows) {
      webkit_web_view_evaluate_javascript(rec->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    }
  });
}

void App::exit(int code) const {
  std::weak_ptr<AppInner> weak = inner_;
  post_to_main([weak, code] {
    if (auto inner = weak.lock()) inner->handle_exit_request(code);
  });
}

void App::restart() const {
  std::weak_ptr<AppInner> weak = inner_;
  post_to_main([weak] {
    if (auto inner = weak.lock()) inner->handle_exit_request(0, /*then_restart=*/true);
  });
}

void finish_exit_work(std::vector<asio::awaitable<void>> work) noexcept {
  for (auto& task : work) {
    try {
      // The process ends right after: this thread has nothing else left to do.
      Runtime::instance().block_on(std::move(task));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[wexel] exit work failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "[wexel] exit work failed\n");
    }
  }
  std::fflush(stderr);
}

void App::run_on_main(std::function<void()> fn) const {
  if (on_main_thread()) {
    fn();
  } else {
    post_to_main(std::move(fn));
  }
}

void App::run(RunCallback callback) const {
  AppInner& inner = *inner_;
  inner.callback = std::move(callback);
  inner.loop = g_main_loop_new(nullptr, FALSE);
  std::weak_ptr<AppInner> weak = inner_;
  post_to_main([weak] {
    auto inner = weak.lock();
    if (!inner) return;
    if (inner->setup) {
      App app = inner->handle();
      if (auto done = inner->setup(app); !done) {
        std::fprintf(stderr, "%s\n", setup_failure_message(done.error()).c_str());
        std::fflush(nullptr);
        _exit(101);
      }
    }
    RunEvent ready;
    ready.kind = RunEvent::Kind::Ready;
    inner->dispatch(ready);
  });
  route_stop_signals(inner_);
  g_main_loop_run(inner.loop);
  inner.finish(AppInner::Restart::AsRequested);
}

void AppInner::handle_exit_request(std::optional<int> code, bool then_restart, Toolkit toolkit) {
  if (then_restart && !exiting) restart = true;
  // First, so that no answer given to a dialog now (a click already queued) acts while the
  // program ends: a "Replace" that truncated a file and then met the end of the process would
  // lose it.
  if (toolkit == Toolkit::Usable) detail::cancel_open_dialogs();
  std::vector<asio::awaitable<void>> work;
  RunEvent event;
  event.kind = RunEvent::Kind::ExitRequested;
  event.code = code;
  event.finish_first = [&work](asio::awaitable<void> task) { work.push_back(std::move(task)); };
  dispatch(event);
  finish_exit_work(std::move(work));
  // The process ends with the code of the last request that carried one.
  exiting = true;
  if (code) exit_code = *code;
  if (!loop) return;
  g_main_loop_quit(loop);
  // Inside a main loop of its own (a toolkit dialog waiting for its answer, say), the outer
  // loop would only end once that one returns: end here instead.
  if (g_main_depth() > 1) finish(Restart::AsRequested);
}

void AppInner::end_now(int code) noexcept {
  // A request already handled keeps its code; its steps find nothing left to do. The display
  // is gone: no window is touched on the way out.
  handle_exit_request(exiting ? std::nullopt : std::optional<int>(code), false, Toolkit::Gone);
  finish(Restart::No);
}

void AppInner::finish(Restart restart_allowed) noexcept {
  RunEvent done;
  done.kind = RunEvent::Kind::Exit;
  done.code = exit_code;
  dispatch(done);
  // A save or a zoom step may still be writing on another thread, which the end cuts off: a
  // replacement's new file is removed (its target keeps the old content), a write in place
  // gets a moment to finish.
  end_file_writes(kFileWritesAtExit);
  std::fflush(nullptr);
  if (restart && restart_allowed == Restart::AsRequested) restart_process();
  // Toolkit and web-engine threads are still running; ending without static destructors
  // keeps them from tearing down state under those threads.
  _exit(exit_code);
}

// ----- Builder

Builder::Builder() : state_(std::make_shared<StateMap>()) {}

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

std::expected<App, std::string> Builder::build(ShellContext context) {
  detail::mark_main_thread();
  (void)startup_executable();
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected("failed to initialize GTK (is a display available?)");
  }
  if (const auto& icon = context.default_icon;
      icon.width > 0 && icon.height > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                 int(icon.height), int(icon.width * 4), nullptr, nullptr);
    // The default icon keeps its own copy of the pixels it needs.
    GdkPixbuf* copy = gdk_pixbuf_copy(pixbuf);
    gtk_window_set_default_icon(copy);
    g_object_unref(copy);
    g_object_unref(pixbuf);
  }
  auto inner = std::make_shared<AppInner>();
  inner->self = inner;
  watch_display(inner);
  inner->context = std::move(context);
  inner->state = state_;
  inner->setup = std::move(setup_);
  inner->invoke = std::move(invoke_);
  App app(inner);
  for (auto& plugin : plugins_) {
    if (auto ok = plugin->initialize(app); !ok) {
      return std::unexpected(fill("plug-in {} failed to initialize: {}", {plugin->name(), ok.error()}));
    }
    inner->plugins.push_back(std::move(plugin));
  }
  plugins_.clear();
  return app;
}

std::string setup_failure_message(std::string_view error) {
  return fill("Failed to setup app: error encountered during setup hook: {}", {error});
}

}  // namespace wexel
