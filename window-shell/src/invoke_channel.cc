// The native end of the invoke channel: a page call arrives as a script message with reply,
// passes the permission check and reaches the invoke handler; its answer goes back through
// the reply on the main thread.
//
// The main thread takes only the message's text out of the web engine (one copy; its values
// live there). A large message is read on the run time, so that the window keeps drawing and
// answering meanwhile; calls still reach the permission check and the handler on the main
// thread, one after another in the order they came.

#include <atomic>
#include <utility>

#include "app_inner.h"
#include "main_thread.h"
#include "wexel/invoke.h"
#include "wexel/messages.h"
#include "wexel/runtime.h"
#include "wexel/text.h"

namespace wexel {

using detail::post_to_main;

namespace {

// Up to this size a message is read at once where it arrives: that costs less than the trip
// to another thread and back.
constexpr std::size_t kReadOnArrival = 64 * 1024;

// Large messages are read one at a time, in the order they came, so that reading holds at
// most one worker of the run time; a message in pieces is joined there piece by piece.
auto& reader() {
  static auto strand = asio::make_strand(Runtime::instance().context());
  return strand;
}

std::string_view view(GBytes* bytes) {
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  return std::string_view(data ? data : "", size);
}

// A string of the web engine as UTF-8 bytes; a NUL inside it is kept, not taken for its end.
GBytes* text_of(JSCValue* value) { return jsc_value_to_string_as_bytes(value); }

void dispatch(AppInner& app, PendingInvoke& pending) {
  auto& read = *pending.read;
  if (!read) {
    pending.resolver.reject(read.error());
    return;
  }
  Invoke call{.command = std::move(read->command),
              .payload = std::move(read->payload),
              .site = CallSite{pending.label, std::move(read->url)},
              .resolver = pending.resolver};
  // The permission check comes before anything else sees the call; without a check no
  // call is admitted.
  App handle = app.handle();
  if (!app.context.check_command) {
    call.resolver.reject(wexel::fill(kCommandNotAllowed, {call.command}));
  } else if (auto admitted = app.context.check_command(call.site, call.command); !admitted) {
    call.resolver.reject(admitted.error());
  } else if (!app.invoke || !app.invoke(handle, call)) {
    call.resolver.reject(wexel::fill(kCommandNotFound, {call.command}));
  }
  // Arguments the handler left behind (a refused call, one answered at once) are let go off
  // the main thread when they may be large.
  if (pending.large && !call.payload.is_null()) {
    asio::post(reader(), [payload = std::move(call.payload)] {});
  }
}

// Dispatches the calls at the head of the queue that have been read.
void dispatch_ready(AppInner& app) {
  while (!app.invokes.empty() && app.invokes.front()->read) {
    auto pending = std::move(app.invokes.front());
    app.invokes.pop_front();
    dispatch(app, *pending);
  }
}

// Reads a call on the reader with `read` and hands the outcome back to the queue.
template <class Read>
void read_off_main(AppInner& app, std::shared_ptr<PendingInvoke> pending, Read read) {
  asio::post(reader(), [read = std::move(read), pending = std::move(pending), weak = app.self]() mutable {
    auto outcome = read();
    post_to_main([outcome = std::move(outcome), pending = std::move(pending), weak = std::move(weak)]() mutable {
      auto app = weak.lock();
      if (!app) return;
      pending->read = std::move(outcome);
      dispatch_ready(*app);
    });
  });
}

// A call posted as one string: the head, a line feed, the arguments.
void take_whole(AppInner& app, JSCValue* value, std::shared_ptr<PendingInvoke> pending) {
  GBytes* bytes = text_of(value);
  pending->large = g_bytes_get_size(bytes) > kReadOnArrival;
  if (!pending->large) {
    pending->read = invoke::parse_message(view(bytes));
    g_bytes_unref(bytes);
    return;
  }
  read_off_main(app, std::move(pending), [bytes] {
    auto read = invoke::parse_message(view(bytes));
    g_bytes_unref(bytes);
    return read;
  });
}

// A call posted in pieces: the head, then the arguments cut up. Each piece is handed to the
// reader as soon as it is out of the web engine, which joins it and lets it go, so the next
// piece's conversion reuses its memory.
void take_pieces(AppInner& app, JSCValue* value, std::shared_ptr<PendingInvoke> pending) {
  pending->large = true;
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const int count = jsc_value_to_int32(length);
  g_object_unref(length);
  struct Joined {
    GBytes* head = nullptr;
    std::string payload;
  };
  auto joined = std::make_shared<Joined>();
  bool strings = true;
  for (int i = 0; i < count && strings; ++i) {
    JSCValue* element = jsc_value_object_get_property_at_index(value, static_cast<guint>(i));
    strings = jsc_value_is_string(element);
    if (strings) {
      asio::post(reader(), [joined, bytes = text_of(element), i, count] {
        if (i == 0) {
          joined->head = bytes;
          return;
        }
        // Every piece but the last holds as many characters as the first (one fewer where a cut
        // would split a surrogate pair): room for about all of them at once.
        if (i == 1) joined->payload.reserve(g_bytes_get_size(bytes) * std::size_t(count - 1));
        joined->payload.append(view(bytes));
        g_bytes_unref(bytes);
      });
    }
    g_object_unref(element);
  }
  read_off_main(app, std::move(pending), [joined, count, strings]() -> std::expected<invoke::Message, std::string> {
    GBytes* head = std::exchange(joined->head, nullptr);
    std::expected<invoke::Message, std::string> read =
        std::unexpected(std::string("invoke message is not a string"));
    if (strings && head) {
      read = count > 1 ? invoke::parse_call(view(head), joined->payload) : invoke::parse_call(view(head), std::nullopt);
    }
    if (head) g_bytes_unref(head);
    std::string().swap(joined->payload);
    return read;
  });
}

}  // namespace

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

  const bool whole = jsc_value_is_string(value);
  if (!whole && !jsc_value_is_array(value)) {
    resolver.reject("invoke message is not a string");
    return TRUE;
  }
  AppInner& app = *rec->app;
  auto pending = std::make_shared<PendingInvoke>(rec->label, resolver);
  app.invokes.push_back(pending);
  if (whole) {
    take_whole(app, value, std::move(pending));
  } else {
    take_pieces(app, value, std::move(pending));
  }
  dispatch_ready(app);
  return TRUE;
}

}  // namespace wexel
