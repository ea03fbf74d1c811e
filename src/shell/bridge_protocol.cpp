#include "shell/bridge_protocol.hpp"

#include <fmt/format.h>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace shell::bridge {

std::expected<Request, RequestError> parse_request(std::string_view text) {
  auto v = platform::decode::parse_payload(text);
  if (!v) return std::unexpected(RequestError{"malformed bridge request: " + v.error()});
  if (!v->is_object()) return std::unexpected(RequestError{"malformed bridge request: not an object"});
  Request r;
  auto id = v->find("id");
  if (id == v->end() || !id->is_number_unsigned() || id->get<std::uint64_t>() == 0)
    return std::unexpected(RequestError{"malformed bridge request: no id"});
  r.id = id->get<std::uint64_t>();
  auto cmd = v->find("cmd");
  if (cmd == v->end() || !cmd->is_string())
    return std::unexpected(RequestError{"malformed bridge request: no command", r.id});
  r.command = cmd->get<std::string>();
  if (auto raw = v->find("raw"); raw != v->end()) {
    if (!raw->is_string())
      return std::unexpected(RequestError{"malformed bridge request: raw payload is not text", r.id});
    auto bytes = platform::crypto::base64_decode(raw->get<std::string>());
    if (!bytes) return std::unexpected(RequestError{"malformed bridge request: " + bytes.error(), r.id});
    r.payload.raw = std::move(*bytes);
  } else if (auto args = v->find("args"); args != v->end()) {
    r.payload.json = std::move(*args);
  } else {
    r.payload.json = platform::Value::object();
  }
  return r;
}

std::string checked_json(std::string_view json_text) {
  if (platform::SortedJson::accept(json_text)) return std::string(json_text);
  return "null";
}

std::string reply_ok(std::uint64_t id, std::string_view value_json) {
  return fmt::format(R"({{"kind":"reply","id":{},"ok":true,"value":{}}})", id, checked_json(value_json));
}
std::string reply_error(std::uint64_t id, std::string_view error) {
  return fmt::format(R"({{"kind":"reply","id":{},"ok":false,"error":{}}})", id, js_string(error));
}
std::string channel_message(std::uint64_t channel_id, std::string_view message_json) {
  return fmt::format(R"({{"kind":"channel","id":{},"message":{}}})", channel_id, checked_json(message_json));
}
std::string event_message(std::string_view event, std::uint64_t handler_id, std::string_view payload_json) {
  return fmt::format(R"({{"kind":"event","event":{},"handler":{},"payload":{}}})", js_string(event),
                     handler_id, checked_json(payload_json));
}

std::string js_string(std::string_view text) {
  return platform::to_json_text(platform::Value(std::string(text)));
}

std::string deliver_script(std::string_view envelope) {
  return fmt::format("window.__quorbinDeliver && window.__quorbinDeliver({});", js_string(envelope));
}

std::string_view page_script() {
  static constexpr std::string_view kScript = R"JS((function () {
  if (window.__QUORBIN__) return;
  var doc = document;
  var nextId = 1;
  var pending = new Map();
  var channels = new Map();
  var handlers = new Map();
  var ready = false;
  var queue = [];
  function post(text) {
    doc.dispatchEvent(new CustomEvent('quorbin:request', { detail: text }));
  }
  function send(text) {
    if (ready) post(text); else queue.push(text);
  }
  doc.addEventListener('quorbin:ready', function () {
    if (ready) return;
    ready = true;
    var q = queue;
    queue = [];
    q.forEach(post);
  });
  function later(err) { setTimeout(function () { throw err; }, 0); }
  doc.addEventListener('quorbin:message', function (e) {
    if (typeof e.detail !== 'string') return;
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (m.kind === 'reply') {
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value); else p.reject(m.error);
    } else if (m.kind === 'channel') {
      var c = channels.get(m.id);
      if (c && typeof c.onmessage === 'function') { try { c.onmessage(m.message); } catch (err) { later(err); } }
    } else if (m.kind === 'event') {
      var h = handlers.get(m.handler);
      if (h) { try { h({ event: m.event, id: m.handler, payload: m.payload }); } catch (err) { later(err); } }
    }
  });
  function toBase64(data) {
    var bytes = data instanceof ArrayBuffer ? new Uint8Array(data) : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var s = '';
    for (var i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var req = { id: id, cmd: String(cmd) };
      var text;
      try {
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) req.raw = toBase64(args);
        else req.args = args === undefined ? {} : args;
        text = JSON.stringify(req);
      } catch (err) {
        reject(String((err && err.message) || err));
        return;
      }
      pending.set(id, { resolve: resolve, reject: reject });
      send(text);
    });
  }
  function Channel(onmessage) {
    this.id = nextId++;
    this.onmessage = typeof onmessage === 'function' ? onmessage : null;
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return '__CHANNEL__:' + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };
  function listen(event, handler) {
    var id = nextId++;
    handlers.set(id, handler);
    return invoke('plugin:event|listen', { event: event, handler: id }).then(function () {
      return function unlisten() {
        handlers.delete(id);
        return invoke('plugin:event|unlisten', { event: event, eventId: id });
      };
    }, function (err) {
      handlers.delete(id);
      throw err;
    });
  }
  Object.defineProperty(window, '__QUORBIN__', {
    value: Object.freeze({ invoke: invoke, Channel: Channel, listen: listen }),
    writable: false, configurable: false, enumerable: false
  });
  doc.dispatchEvent(new CustomEvent('quorbin:hello'));
})();
)JS";
  return kScript;
}

std::string_view relay_script() {
  static constexpr std::string_view kScript = R"JS((function () {
  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorbin;
  if (!handler || window.__quorbinDeliver) return;
  var doc = document;
  window.__quorbinDeliver = function (text) {
    doc.dispatchEvent(new CustomEvent('quorbin:message', { detail: text }));
  };
  doc.addEventListener('quorbin:request', function (e) {
    if (typeof e.detail === 'string') handler.postMessage(e.detail);
  });
  function ready() { doc.dispatchEvent(new CustomEvent('quorbin:ready')); }
  doc.addEventListener('quorbin:hello', ready);
  ready();
})();
)JS";
  return kScript;
}

}  // namespace shell::bridge
