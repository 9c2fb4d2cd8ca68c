#include "wexel/invoke.h"

namespace wexel::invoke {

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
      document.dispatchEvent(new CustomEvent('wexel:invoke', {
        detail: JSON.stringify({ id: id, command: String(command), payload: text })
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

std::string bridge_script() {
  return std::string(R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers[)JS") +
         nlohmann::json(std::string(kHandler)).dump() + R"JS(];
  if (!handler) return;
  document.addEventListener('wexel:invoke', function (e) {
    var req;
    try { req = JSON.parse(e.detail); } catch (_) { return; }
    if (!req || typeof req !== 'object') return;
    var id = req.id;
    function reply(m) {
      m.id = id;
      document.dispatchEvent(new CustomEvent('wexel:reply', { detail: JSON.stringify(m) }));
    }
    var message = JSON.stringify({ url: location.href, command: String(req.command), payload: String(req.payload) });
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

std::expected<Message, std::string> parse_message(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::unexpected("invoke message is not a JSON object");
  auto field = [&](const char* key) -> const nlohmann::json* {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return nullptr;
    return &*it;
  };
  const auto* url = field("url");
  const auto* command = field("command");
  const auto* payload = field("payload");
  if (!url || !command || !payload) return std::unexpected("invoke message lacks url, command or payload");
  Message m;
  m.url = url->get<std::string>();
  m.command = command->get<std::string>();
  m.payload_text = payload->get<std::string>();
  m.payload = nlohmann::json::parse(m.payload_text, nullptr, false);
  if (m.payload.is_discarded()) return std::unexpected("invoke payload is not valid JSON");
  return m;
}

std::string answer_ok(const nlohmann::json& value) {
  return nlohmann::json{{"ok", true}, {"value", value}}.dump(-1, ' ', false,
                                                             nlohmann::json::error_handler_t::replace);
}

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

std::string event_script_text(std::string_view event, std::string_view payload_text) {
  const auto replace = nlohmann::json::error_handler_t::replace;
  return "window.__WEXEL__ && window.__WEXEL__.__dispatch(" +
         nlohmann::json(std::string(event)).dump(-1, ' ', false, replace) + ", " + std::string(payload_text) + ");";
}

}  // namespace wexel::invoke
