#include "webview/bridge.h"

#include <fmt/format.h>

#include <array>
#include <random>

#include "webview/shell.h"

namespace reelvane::webview::bridge {

namespace {

using Json = nlohmann::json;

// ASCII-only JSON is valid JavaScript source in any context.
template <typename AnyJson>
std::string js_literal(const AnyJson& value) {
    return value.dump(-1, ' ', true, AnyJson::error_handler_t::replace);
}

constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.__REELVANE__ || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.reelvane) return;
  const handler = window.webkit.messageHandlers.reelvane;
  const token = @TOKEN@;
  const label = @LABEL@;
  const namePattern = /^[A-Za-z0-9\-\/:_]+$/;
  const maxPayload = @MAX_PAYLOAD@;
  const listeners = new Map();
  let nextId = 1;

  function checkName(name) {
    if (typeof name !== 'string' || !namePattern.test(name))
      throw new Error('invalid event name: ' + String(name));
  }
  function post(message) {
    message.token = token;
    handler.postMessage(JSON.stringify(message));
  }
  function windowOp(op) { return function () { post({ kind: 'window', op: op }); }; }

  const api = {
    event: Object.freeze({
      listen: function (name, callback) {
        checkName(name);
        if (typeof callback !== 'function') throw new TypeError('listen needs a callback');
        const id = nextId++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, callback);
        return function unlisten() {
          const set = listeners.get(name);
          if (set) set.delete(id);
        };
      },
      emit: function (name, payload) {
        checkName(name);
        let text = JSON.stringify(payload === undefined ? null : payload);
        // Past the cap only its start is needed: the program refuses it and answers the call.
        if (text.length > maxPayload) text = text.slice(0, maxPayload + 1);
        post({ kind: 'emit', event: name, payload: text });
      },
    }),
    window: Object.freeze({
      label: label,
      minimize: windowOp('minimize'),
      toggleMaximize: windowOp('toggleMaximize'),
      close: windowOp('close'),
      startDragging: windowOp('startDragging'),
    }),
  };
  Object.defineProperty(api, '__dispatch', {
    value: function (name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const callback of Array.from(set.values())) {
        try { callback({ event: name, payload: payload }); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, '__REELVANE__', { value: Object.freeze(api) });

  // Drag regions: a press moves the window, a double press toggles maximisation.
  // Controls inside a region keep their own clicks.
  document.addEventListener('mousedown', function (e) {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const region = e.target.closest('[data-reelvane-drag-region]');
    if (!region) return;
    const control = e.target.closest('button, a, input, select, textarea, [contenteditable]');
    if (control && region.contains(control)) return;
    e.preventDefault();
    post({ kind: 'window', op: e.detail === 2 ? 'toggleMaximize' : 'startDragging' });
  }, true);
})();
)JS";

// A payload's size past the cap is refused from its start alone; a request's id comes first.
constexpr std::size_t kIdScanBytes = 64 * 1024;

// One pass over JSON text that builds nothing: it stops at the first level deeper than
// the cap and notes the "id" text of a top-level object.
class PayloadScan {
public:
    explicit PayloadScan(int max_depth) : max_depth_(max_depth) {}

    // True when the whole text parsed within the depth cap.
    bool run(std::string_view text) { return Json::sax_parse(text.begin(), text.end(), this); }
    bool too_deep() const { return too_deep_; }
    std::optional<std::string> request_id() const { return id_; }

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(Json::number_integer_t) { return value(); }
    bool number_unsigned(Json::number_unsigned_t) { return value(); }
    bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
    bool binary(Json::binary_t&) { return value(); }
    bool string(Json::string_t& text) {
        if (id_key_ && !id_) id_ = text;
        return value();
    }
    bool start_object(std::size_t) { return open(); }
    bool start_array(std::size_t) { return open(); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(Json::string_t& name) {
        // Keys at depth 1 are the members of a top-level object.
        id_key_ = depth_ == 1 && name == "id";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool value() {
        id_key_ = false;
        return true;
    }
    bool open() {
        id_key_ = false;
        if (++depth_ > max_depth_) {
            too_deep_ = true;
            return false;
        }
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    int max_depth_;
    int depth_ = 0;
    bool too_deep_ = false;
    bool id_key_ = false;
    std::optional<std::string> id_;
};

void replace(std::string& text, std::string_view marker, std::string_view value) {
    auto at = text.find(marker);
    text.replace(at, marker.size(), value);
}

std::expected<WindowOp, std::string> window_op(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, WindowOp>, 4> ops = {{
        {"minimize", WindowOp::Minimize},
        {"toggleMaximize", WindowOp::ToggleMaximize},
        {"close", WindowOp::Close},
        {"startDragging", WindowOp::StartDragging},
    }};
    for (auto [text, op] : ops)
        if (text == name) return op;
    return std::unexpected(fmt::format("unknown window operation {:?}", name));
}

}  // namespace

std::string init_script(std::string_view label, std::string_view token) {
    std::string script(kScript);
    replace(script, "@TOKEN@", js_literal(Json(std::string(token))));
    replace(script, "@LABEL@", js_literal(Json(std::string(label))));
    replace(script, "@MAX_PAYLOAD@", std::to_string(kMaxPayloadBytes));
    return script;
}

std::string new_token() {
    std::random_device device;
    std::string token;
    for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
    return token;
}

DispatchScript::DispatchScript(std::string_view event, const nlohmann::ordered_json& payload)
    : call_(fmt::format("window.__REELVANE__.__dispatch({},{});", js_literal(Json(std::string(event))),
                        js_literal(payload))) {}

std::string DispatchScript::for_origin(std::string_view origin) const {
    // `location.protocol + '//' + location.host` is the origin as origin_of() writes it,
    // also for the embedded pages' own scheme.
    return fmt::format("if(location.protocol+'//'+location.host==={}&&window.__REELVANE__){}",
                       js_literal(Json(std::string(origin))), call_);
}

std::optional<RefusedEvent> check_payload(std::string_view payload) {
    if (payload.size() > kMaxPayloadBytes) {
        PayloadScan scan(kMaxPayloadDepth);
        (void)scan.run(payload.substr(0, kIdScanBytes));
        return RefusedEvent{RefusedEvent::Reason::TooLarge, scan.request_id()};
    }
    PayloadScan scan(kMaxPayloadDepth);
    (void)scan.run(payload);
    if (scan.too_deep()) return RefusedEvent{RefusedEvent::Reason::TooDeep, scan.request_id()};
    return std::nullopt;
}

std::string refusal_text(RefusedEvent::Reason reason) {
    switch (reason) {
        case RefusedEvent::Reason::TooLarge: return fmt::format("payload larger than {} bytes", kMaxPayloadBytes);
        case RefusedEvent::Reason::TooDeep: return fmt::format("payload nested deeper than {} levels", kMaxPayloadDepth);
    }
    return "payload refused";
}

std::expected<PageMessage, std::string> parse_message(std::string_view text) {
    if (text.size() > kMaxMessageBytes) return std::unexpected(fmt::format("message larger than {} bytes", kMaxMessageBytes));
    if (PayloadScan scan(kMaxPayloadDepth); !scan.run(text) && scan.too_deep())
        return std::unexpected(fmt::format("message nested deeper than {} levels", kMaxPayloadDepth));
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return std::unexpected("not a JSON object");
    auto text_member = [&](const char* key) -> std::optional<std::string> {
        auto it = message.find(key);
        if (it == message.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto token = text_member("token");
    auto kind = text_member("kind");
    if (!token || !kind) return std::unexpected("no token or kind");
    if (*kind == "emit") {
        auto event = text_member("event");
        auto payload = text_member("payload");
        if (!event || !payload) return std::unexpected("emit without event or payload");
        if (!is_valid_event_name(*event)) return std::unexpected(fmt::format("invalid event name {:?}", *event));
        if (payload->size() <= kMaxPayloadBytes && !Json::accept(*payload))
            return std::unexpected("payload is not JSON");
        return PageMessage{*token, EmitMessage{*event, *payload}};
    }
    if (*kind == "window") {
        auto op = window_op(text_member("op").value_or(""));
        if (!op) return std::unexpected(op.error());
        return PageMessage{*token, WindowMessage{*op}};
    }
    return std::unexpected(fmt::format("unknown kind {:?}", *kind));
}

}  // namespace reelvane::webview::bridge
