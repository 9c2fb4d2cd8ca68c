// The native end of the invoke channel: a page call arrives as a script message with reply,
// passes the permission check and reaches the invoke handler; its answer goes back through
// the reply on the main thread.

#include <atomic>

#include "app_inner.h"
#include "main_thread.h"
#include "wexel/invoke.h"
#include "wexel/messages.h"
#include "wexel/text.h"

namespace wexel {

using detail::post_to_main;

struct Resolver::Reply {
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
  ~Reply() { finish(invoke::answer_ok(nullptr)); }
};

void Resolver::resolve(const nlohmann::json& value) const { reply_->finish(invoke::answer_ok(value)); }
void Resolver::resolve_json_text(std::string_view json_text) const {
  reply_->finish(invoke::answer_ok_text(json_text));
}
void Resolver::reject(std::string error) const { reply_->finish(invoke::answer_error(error)); }

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  auto answer = std::make_shared<Resolver::Reply>();
  answer->reply = webkit_script_message_reply_ref(reply);
  answer->js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Resolver resolver(answer);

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
    resolver.reject(wexel::fill(kCommandNotAllowed, {call.command}));
    return TRUE;
  }
  if (auto admitted = app.context.check_command(call.site, call.command); !admitted) {
    resolver.reject(admitted.error());
    return TRUE;
  }
  App handle = app.handle();
  if (!app.invoke || !app.invoke(handle, call)) {
    resolver.reject(wexel::fill(kCommandNotFound, {call.command}));
  }
  return TRUE;
}

}  // namespace wexel
