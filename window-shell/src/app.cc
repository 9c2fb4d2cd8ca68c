#include "wexel/app.h"
#include "wexel/text.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "main_thread.h"
#include "wexel/invoke.h"

namespace wexel {

using detail::call_on_main;
using detail::on_main_thread;
using detail::post_to_main;

struct WindowRec {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  NavigationFilter filter;
  AppInner* app = nullptr;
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
  GMainLoop* loop = nullptr;
  bool exiting = false;
  bool restart = false;
  int exit_code = 0;

  // Any thread.
  mutable std::mutex labels_mutex;
  std::set<std::string, std::less<>> labels;

  App handle() { return App(self.lock()); }

  void dispatch(const RunEvent& event) {
    App app = handle();
    for (auto& plugin : plugins) plugin->on_event(app, event);
    if (callback) callback(app, event);
  }

  // Main thread: the exit request reaches the run-event callback, then ends the loop.
  void handle_exit_request(std::optional<int> code, bool then_restart = false) {
    if (then_restart && !exiting) restart = true;
    RunEvent event;
    event.kind = RunEvent::Kind::ExitRequested;
    event.code = code;
    dispatch(event);
    // The process ends with the code of the last request that carried one.
    exiting = true;
    if (code) exit_code = *code;
    if (loop) g_main_loop_quit(loop);
  }
};

// ----- resolver

struct Resolver::Channel {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* js = nullptr;
  std::atomic<bool> answered{false};

  void finish(std::string envelope) {
    if (answered.exchange(true)) return;
    WebKitScriptMessageReply* r = std::exchange(reply, nullptr);
    JSCContext* c = std::exchange(js, nullptr);
    post_to_main([r, c, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(c, envelope.c_str());
      webkit_script_message_reply_return_value(r, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  ~Channel() { finish(invoke::answer_ok(nullptr)); }
};

void Resolver::resolve(const nlohmann::json& value) const { channel_->finish(invoke::answer_ok(value)); }
void Resolver::reject(std::string error) const { channel_->finish(invoke::answer_error(error)); }

// ----- windows

namespace {

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto channel = std::make_shared<Resolver::Channel>();
  channel->reply = webkit_script_message_reply_ref(reply);
  channel->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Resolver resolver(channel);

  if (!jsc_value_is_string(value)) {
    resolver.reject("invoke message is not a string");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto message = invoke::parse_message(text);
  g_free(text);
  if (!message) {
    resolver.reject(message.error());
    return TRUE;
  }

  AppInner& app = *rec->app;
  Invoke call{.command = std::move(message->command),
              .payload = std::move(message->payload),
              .payload_text = std::move(message->payload_text),
              .site = CallSite{rec->label, std::move(message->url)},
              .resolver = resolver};
  // The permission check comes before anything else sees the call; without a check no
  // call is admitted.
  if (!app.context.check_command) {
    resolver.reject(wexel::fill("Command {} not allowed by ACL", {call.command}));
    return TRUE;
  }
  if (auto admitted = app.context.check_command(call.site, call.command); !admitted) {
    resolver.reject(admitted.error());
    return TRUE;
  }
  App handle = app.handle();
  if (!app.invoke || !app.invoke(handle, call)) {
    resolver.reject(wexel::fill("Command {} not found", {call.command}));
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      if (!rec->filter) return FALSE;
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (rec->filter(uri ? uri : "")) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      // The shell opens no windows on behalf of pages.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  RunEvent event;
  event.kind = RunEvent::Kind::WindowEvent;
  event.label = rec->label;
  event.window_event = WindowEventKind::CloseRequested;
  rec->app->dispatch(event);
  return FALSE;  // let it close
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  AppInner* app = rec->app;
  const std::string label = rec->label;
  RunEvent event;
  event.kind = RunEvent::Kind::WindowEvent;
  event.label = label;
  event.window_event = WindowEventKind::Destroyed;
  app->dispatch(event);
  {
    std::lock_guard lock(app->labels_mutex);
    app->labels.erase(label);
  }
  // The record owns the closures that the signal handlers use: free it after they ran.
  auto node = app->windows.extract(label);
  post_to_main([rec = std::shared_ptr<WindowRec>(std::move(node.mapped()))] {});
  if (app->windows.empty()) {
    // The last window is gone: the shell asks to exit on its own (no code: 0).
    std::weak_ptr<AppInner> weak = app->self;
    post_to_main([weak] {
      if (auto a = weak.lock()) a->handle_exit_request(std::nullopt);
    });
  }
}

std::expected<void, std::string> create_window_on_main(AppInner& app, WindowConfig config) {
  if (app.windows.contains(config.label)) {
    return std::unexpected(wexel::fill("a window with the label {} already exists", {config.label}));
  }
  auto rec = std::make_unique<WindowRec>();
  rec->label = config.label;
  rec->filter = std::move(config.navigation_filter);
  rec->app = &app;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string world(invoke::kWorld);
  WebKitUserScript* page = webkit_user_script_new(invoke::page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      invoke::bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(page);
  webkit_user_script_unref(bridge);
  const std::string signal = "script-message-with-reply-received::" + std::string(invoke::kHandler);
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), rec.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, std::string(invoke::kHandler).c_str(), world.c_str())) {
    g_object_unref(content);
    return std::unexpected("failed to register the invoke handler");
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  rec->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), rec.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = window;
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
  if (config.min_size) {
    GdkGeometry hints{};
    hints.min_width = config.min_size->first;
    hints.min_height = config.min_size->second;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), rec.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), rec.get());

  {
    std::lock_guard lock(app.labels_mutex);
    app.labels.insert(config.label);
  }
  WindowRec* raw = rec.get();
  app.windows.emplace(config.label, std::move(rec));
  webkit_web_view_load_uri(raw->view, config.url.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  return {};
}

// Replaces the process image with a fresh start of the same program, with the same
// arguments and environment. Returns only when that fails.
void restart_process() {
  std::vector<std::string> args;
  if (FILE* f = std::fopen("/proc/self/cmdline", "rb")) {
    std::string arg;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (c == 0) {
        args.push_back(std::move(arg));
        arg.clear();
      } else {
        arg.push_back(static_cast<char>(c));
      }
    }
    std::fclose(f);
  }
  if (args.empty()) args.emplace_back("vellmar-agent");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  execv("/proc/self/exe", argv.data());
  std::fprintf(stderr, "failed to restart: %s\n", std::strerror(errno));
}

}  // namespace

// ----- App

StateMap& App::states() const { return *inner_->state; }
const ShellContext& App::context() const { return inner_->context; }

std::expected<std::string, std::string> find_resource_dir(const char* env_value,
                                                          const std::filesystem::path& executable) {
  namespace fs = std::filesystem;
  const fs::path dir = env_value && *env_value ? fs::path(env_value) : executable.parent_path() / "resources";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return std::unexpected(wexel::fill("resource directory {} is not a directory", {dir.string()}));
  }
  return dir.string();
}

std::expected<std::string, std::string> App::resource_dir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(wexel::fill("cannot find the executable's path: {}", {ec.message()}));
  return find_resource_dir(std::getenv("VELLMAR_RESOURCE_DIR"), exe);
}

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
    gtk_window_present(GTK_WINDOW(it->second->window));
    return true;
  });
}

void App::emit(std::string_view event, const nlohmann::json& payload) const {
  std::string script = invoke::event_script(event, payload);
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
  g_main_loop_run(inner.loop);

  RunEvent done;
  done.kind = RunEvent::Kind::Exit;
  done.code = inner.exit_code;
  inner.dispatch(done);
  std::fflush(nullptr);
  if (inner.restart) restart_process();
  // Toolkit and web-engine threads are still running; ending without static destructors
  // keeps them from tearing down state under those threads.
  _exit(inner.exit_code);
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
  inner->context = std::move(context);
  inner->state = state_;
  inner->setup = std::move(setup_);
  inner->invoke = std::move(invoke_);
  App app(inner);
  for (auto& plugin : plugins_) {
    if (auto ok = plugin->initialize(app); !ok) {
      return std::unexpected(wexel::fill("plug-in {} failed to initialize: {}", {plugin->name(), ok.error()}));
    }
    inner->plugins.push_back(std::move(plugin));
  }
  plugins_.clear();
  return app;
}

std::string setup_failure_message(std::string_view error) {
  return wexel::fill("Failed to setup app: error encountered during setup hook: {}", {error});
}

}  // namespace wexel
