// Windows with a web view: creation on the main thread, the navigation filter, and the window
// events that reach the run-event callback.

#include "app_inner.h"
#include "main_thread.h"
#include "window_extras.h"
#include "wexel/invoke.h"
#include "wexel/text.h"

namespace wexel {

using detail::post_to_main;

namespace {

// Returning TRUE marks the decision as handled here; FALSE leaves it to WebKit's default handling.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      if (!rec->filter) return FALSE;
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Every navigation request, in any frame, is admitted or refused by the filter. A missing
      // URI is checked as empty text.
      if (rec->filter(uri ? uri : "", NavigationScope::AnyFrame)) {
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
    // Other decision types, such as responses, keep the default handling.
    default:
      return FALSE;
  }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  // Only a committed load is rechecked, this time with the main-frame scope, so the filter sees
  // the address the whole page ended up on.
  if (event != WEBKIT_LOAD_COMMITTED || !rec->filter) return;
  const char* uri = webkit_web_view_get_uri(view);
  const std::string page = uri ? uri : "";
  if (rec->filter(page, NavigationScope::MainFrame)) {
    // The last admitted address is remembered as the page to return to; before any is admitted a
    // refused page is left as is.
    rec->admitted_page = page;
  } else if (!rec->admitted_page.empty()) {
    // A navigation the engine could not place (an inline frame's address used for the whole
    // page) replaced the page: bring the admitted one back.
    webkit_web_view_load_uri(view, rec->admitted_page.c_str());
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  RunEvent event;
  event.kind = RunEvent::Kind::WindowEvent;
  event.label = rec->label;
  event.window_event = WindowEventKind::CloseRequested;
  // CloseRequested is dispatched before GTK goes on to destroy the window, which then leads to
  // on_destroy.
  rec->app->dispatch(event);
  return FALSE;  // let it close
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  AppInner* app = rec->app;
  // The label is copied because the record is handed off below and must not be read after that.
  const std::string label = rec->label;
  RunEvent event;
  event.kind = RunEvent::Kind::WindowEvent;
  event.label = label;
  event.window_event = WindowEventKind::Destroyed;
  app->dispatch(event);
  {
    // labels is changed only under labels_mutex, here and at window creation.
    std::lock_guard lock(app->labels_mutex);
    app->labels.erase(label);
  }
  // The record owns the closures that the signal handlers use: free it after they ran.
  auto node = app->windows.extract(label);
  // The record moves into a shared_ptr held by an empty task. It is destroyed when that task runs
  // or is dropped on the main loop, after the current handlers return.
  post_to_main([rec = std::shared_ptr<WindowRec>(std::move(node.mapped()))] {});
  if (app->windows.empty()) {
    // The last window is gone: the shell asks to exit on its own (no code: 0).
    std::weak_ptr<AppInner> weak = app->self;
    // A weak pointer lets the posted task do nothing if the app is already gone when it runs.
    post_to_main([weak] {
      if (auto a = weak.lock()) a->handle_exit_request(std::nullopt);
    });
  }
}

}  // namespace

std::expected<void, std::string> create_window_on_main(AppInner& app, WindowConfig config) {
  // Labels are unique, so a window with a label already in use is refused before anything is
  // created.
  if (app.windows.contains(config.label)) {
    return std::unexpected(wexel::fill("a window with the label {} already exists", {config.label}));
  }
  auto rec = std::make_unique<WindowRec>();
  rec->label = config.label;
  rec->filter = std::move(config.navigation_filter);
  // Signal handlers below receive rec.get(). That pointer stays valid after rec moves into
  // app.windows, because the record itself does not move.
  rec->app = &app;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string world(invoke::kWorld);
  // The page script runs in every frame's main world and the bridge script in the separate world
  // named by invoke::kWorld, both at document start.
  WebKitUserScript* page = webkit_user_script_new(invoke::page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(
      invoke::bridge_script().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_content_manager_add_script(content, bridge);
  // The content manager keeps its own references to the scripts, so these are dropped at once.
  webkit_user_script_unref(page);
  webkit_user_script_unref(bridge);
  const std::string signal = "script-message-with-reply-received::" + std::string(invoke::kHandler);
  // The detailed signal name carries the handler name, so on_script_message receives only messages
  // sent to that handler.
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_script_message), rec.get());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, std::string(invoke::kHandler).c_str(), world.c_str())) {
    g_object_unref(content);
    return std::unexpected("failed to register the invoke handler");
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  // The view now holds the content manager, so this function's reference is dropped.
  g_object_unref(content);
  rec->view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), rec.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), rec.get());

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
  gtk_container_add(GTK_CONTAINER(window), detail::window_content(app.handle(), config.label, GTK_WINDOW(window),
                                                                  rec->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), rec.get());
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), rec.get());

  {
    std::lock_guard lock(app.labels_mutex);
    app.labels.insert(config.label);
  }
  WindowRec* raw = rec.get();
  app.windows.emplace(config.label, std::move(rec));
  // Loading starts only after the record sits in app.windows, so on_destroy can find it by label.
  webkit_web_view_load_uri(raw->view, config.url.c_str());
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  return {};
}

}  // namespace wexel
