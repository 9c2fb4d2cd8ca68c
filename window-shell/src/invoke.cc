/*
 * Builds the scripts that join a page to the shell, and the native side's reading of calls and
 * writing of answers. The page script gives the page a frozen window.__WEXEL__. Its invoke fires a
 * 'wexel:invoke' event made of a JSON [id, command] line, a line feed and the JSON arguments, then
 * waits for a 'wexel:reply' event carrying the same id. The bridge script forwards each such event
 * to the web engine's message handler, either as one string or, past the piece size, as an array
 * of the head and slices of the arguments. parse_message and parse_call read that back into a
 * Message, the answer functions build the {ok, value or error} text the bridge relays, and
 * event_script builds the call that reaches listen callbacks.
 */
#include "wexel/invoke.h"

#include <string>

#include "wexel/json.h"

namespace wexel::invoke {

// The early return keeps a second injection from replacing the installed object. Replies whose id
// is unknown or already settled are dropped. Arguments that JSON.stringify cannot write are
// rejected before an id is taken, so nothing is left pending.
std::string page_script() {
  return R"JS((function () {
  'use strict';
  if (window.__WEXEL__) return;
  var pending = new Map();
  var listeners = new Map();
  var next = 1;
  document.addEventListener('wexel:reply', function (e) {
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    var p = m && pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value); else p.reject(m.error);
  });
  function invoke(command, args) {
    return new Promise(function (resolve, reject) {
      var text;
      try { text = JSON.stringify(args === undefined ? {} : args); } catch (err) { reject(String(err)); return; }
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      // The arguments follow the first line as they are: a large one is not quoted again.
      document.dispatchEvent(new CustomEvent('wexel:invoke', {
        detail: JSON.stringify([id, String(command)]) + '\n' + text
      }));
    });
  }
  function listen(event, callback) {
    var set = listeners.get(event);
    if (!set) { set = new Set(); listeners.set(event, set); }
    set.add(callback);
    return function () { set.delete(callback); };
  }
  function dispatch(event, payload) {
    var set = listeners.get(event);
    if (!set) return;
    set.forEach(function (cb) { try { cb({ event: event, payload: payload }); } catch (err) { console.error(err); } });
  }
  Object.defineProperty(window, '__WEXEL__', {
    value: Object.freeze({ invoke: invoke, listen: listen, __dispatch: dispatch }),
    writable: false, configurable: false, enumerable: false
  });
})();
)JS";
}

// The handler name is written in as a JSON string, so it reads as a JavaScript string literal.
// When a cut would end a piece on a high surrogate, the piece ends one unit earlier: with a piece
// size of 3, a payload of "ab" and one emoji is cut after "ab", keeping the pair whole.
std::string bridge_script() {
  return std::string(R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers[)JS") +
         nlohmann::json(std::string(kHandler)).dump() + R"JS(];
  var PIECE = )JS" + std::to_string(kPieceChars) + R"JS(;
  if (!handler) return;
  document.addEventListener('wexel:invoke', function (e) {
    var detail = e.detail;
    if (typeof detail !== 'string') return;
    var cut = detail.indexOf('\n');
    if (cut < 0) return;
    var sent;
    try { sent = JSON.parse(detail.slice(0, cut)); } catch (_) { return; }
    if (!Array.isArray(sent)) return;
    var id = sent[0];
    function reply(m) {
      m.id = id;
      document.dispatchEvent(new CustomEvent('wexel:reply', { detail: JSON.stringify(m) }));
    }
    var command = String(sent[1]);
    var payload = detail.slice(cut + 1);
    var head = JSON.stringify({ url: location.href, command: command });
    var message;
    if (typeof payload.isWellFormed === 'function' && !payload.isWellFormed()) {
      // A lone surrogate has no UTF-8 form. Quoted, as the whole call once was, it reaches
      // the shell as a message that does not read, and is refused as such.
      message = JSON.stringify({ url: location.href, command: command, payload: payload });
    } else if (payload.length <= PIECE) {
      message = head + '\n' + payload;
    } else {
      message = [head];
      for (var start = 0; start < payload.length;) {
        var end = Math.min(start + PIECE, payload.length);
        var last = payload.charCodeAt(end - 1);
        if (end < payload.length && last >= 0xD800 && last <= 0xDBFF) --end;
        message.push(payload.slice(start, end));
        start = end;
      }
    }
    handler.postMessage(message).then(function (text) {
      var m;
      try { m = JSON.parse(text); } catch (_) { m = { ok: false, error: 'invalid answer from the shell' }; }
      reply(m);
    }, function (err) {
      reply({ ok: false, error: String(err && err.message ? err.message : err) });
    });
  });
})();
)JS";
}

// The head is written by JSON.stringify, which leaves no raw line feed, so the first line feed
// separates it from the arguments. A text with none goes whole to parse_call without arguments and
// is refused there.
std::expected<Message, std::string> parse_message(std::string_view text) {
  const std::size_t cut = text.find('\n');
  if (cut == std::string_view::npos) return parse_call(text, std::nullopt);
  return parse_call(text.substr(0, cut), text.substr(cut + 1));
}

// A head that does not parse comes back discarded, which is not an object. A url or command that
// is present but not a string counts as missing.
std::expected<Message, std::string> parse_call(std::string_view head_text, std::optional<std::string_view> payload_text) {
  auto head = nlohmann::json::parse(head_text, nullptr, /*allow_exceptions=*/false);
  if (!head.is_object()) return std::unexpected("invoke message is not a JSON object");
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = head.find(key);
    if (it == head.end() || !it->is_string()) return nullptr;
    return &*it;
  };
  const auto* url = field("url");
  const auto* command = field("command");
  if (!url || !command || !payload_text) return std::unexpected("invoke message lacks url, command or payload");
  auto payload = parse_payload(*payload_text);
  if (!payload) return std::unexpected("invoke payload is not valid JSON");
  return Message{url->get<std::string>(), command->get<std::string>(), std::move(*payload)};
}

// Repeated keys in the arguments do not refuse the call: with LastWins, {"a":1,"a":2} reads a as 2
// on the fast path.
std::optional<nlohmann::json> parse_payload(std::string_view text) {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::LastWins;
  auto fast = json::parse(text, options);
  if (fast) return std::move(*fast);
  // The fast reader refuses a few texts nlohmann's takes (nesting deeper than it follows, a
  // byte-order mark): nlohmann's, the arguments' judge all along, has the last word.
  auto judged = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (judged.is_discarded()) return std::nullopt;
  return judged;
}

// The replace handler writes invalid UTF-8 inside strings as U+FFFD instead of throwing, so bad
// bytes do not stop the answer.
std::string answer_ok(const nlohmann::json& value) {
  return nlohmann::json{{"ok", true}, {"value", value}}.dump(-1, ' ', false,
                                                             nlohmann::json::error_handler_t::replace);
}

// The text is spliced in unchanged, so the envelope is JSON only when value_text holds exactly one
// JSON value.
std::string answer_ok_text(std::string_view value_text) {
  return "{\"ok\":true,\"value\":" + std::string(value_text) + "}";
}

std::string answer_error(std::string_view error) {
  return nlohmann::json{{"ok", false}, {"error", std::string(error)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_script(std::string_view event, const nlohmann::json& payload) {
  return event_script_text(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The event name goes in as a quoted JSON string literal. The leading window.__WEXEL__ test makes
// the script do nothing on a page where the page script is not installed.
std::string event_script_text(std::string_view event, std::string_view payload_text) {
  const auto replace = nlohmann::json::error_handler_t::replace;
  return "window.__WEXEL__ && window.__WEXEL__.__dispatch(" +
         nlohmann::json(std::string(event)).dump(-1, ' ', false, replace) + ", " + std::string(payload_text) + ");";
}

}  // namespace wexel::invoke
