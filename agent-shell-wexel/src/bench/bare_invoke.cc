// The invoke benchmark's floor: the least a WebKitGTK program does to answer a page's call
// the way vellmar-agent's invoke channel does - a 1200 x 800 window (at the X position given,
// if one is) with a web view on the URL given, `window.__WEXEL__.invoke` in the page's world
// handing each call as a DOM event to a script of a private world, and that world's
// script-message handler with reply answering at once, from the handler's callback, with the
// same small JSON value whatever the call. No permission check, no command table, no other
// thread, no trip through the main loop. It ends when the window is closed.

#include <cstdlib>

#include "bare_window.h"

namespace {

constexpr const char* kWorld = "bench-invoke";
constexpr const char* kHandler = "benchInvoke";
// Of the size and kind of the program's app_release_snapshot answer.
constexpr const char* kAnswer = R"({"version":"0.0.0","enabled":false,"phase":"disabled"})";

// Only what the stand-in host's page uses: invoke, and listen (events never come here).
constexpr const char* kPageScript = R"JS((function () {
  'use strict';
  if (window.__WEXEL__) return;
  var pending = new Map();
  var next = 1;
  document.addEventListener('bench:reply', function (e) {
    var cut = e.detail.indexOf(':');
    var id = Number(e.detail.slice(0, cut));
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    p(JSON.parse(e.detail.slice(cut + 1)));
  });
  function invoke(command, args) {
    return new Promise(function (resolve) {
      var id = next++;
      pending.set(id, resolve);
      document.dispatchEvent(new CustomEvent('bench:invoke', {
        detail: id + ':' + JSON.stringify({ command: String(command), args: args === undefined ? {} : args })
      }));
    });
  }
  Object.defineProperty(window, '__WEXEL__', {
    value: Object.freeze({ invoke: invoke, listen: function () { return function () {}; } })
  });
})();
)JS";

constexpr const char* kBridgeScript = R"JS((function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.benchInvoke;
  if (!handler) return;
  document.addEventListener('bench:invoke', function (e) {
    var cut = e.detail.indexOf(':');
    var id = e.detail.slice(0, cut);
    handler.postMessage(e.detail.slice(cut + 1)).then(function (text) {
      document.dispatchEvent(new CustomEvent('bench:reply', { detail: id + ':' + text }));
    });
  });
})();
)JS";

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), kAnswer);
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  gtk_init(&argc, &argv);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* page = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  WebKitUserScript* bridge = webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                              nullptr, nullptr);
  webkit_user_content_manager_add_script(content, page);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(page);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::benchInvoke", G_CALLBACK(on_message), nullptr);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, kWorld)) return 1;

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  return run_bare_window(view, "bare invoke", argv[1], argc == 3 ? std::atoi(argv[2]) : -1);
}
