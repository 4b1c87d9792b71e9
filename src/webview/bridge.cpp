#include "webview/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <random>

#include "common/json_parse.h"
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

// The first "id" text of a request, for refusing it.
struct RequestId : TopLevelMembers {
    void key(std::string& name) override { id_key = name == "id"; }
    void value(std::string* text) override {
        if (id_key && text && !id) id = *text;
        id_key = false;
    }
    bool id_key = false;
    std::optional<std::string> id;
};

// The members of a posted message, read as the object holding them would keep them: a
// later member replaces an earlier one of the same key, and only texts count.
struct MessageMembers : TopLevelMembers {
    enum Slot { Token, Kind, Event, Payload, Op, kSlots };
    void key(std::string& name) override {
        static constexpr std::array<std::string_view, kSlots> names = {"token", "kind", "event", "payload", "op"};
        auto it = std::ranges::find(names, name);
        current = it == names.end() ? std::nullopt : std::optional(static_cast<std::size_t>(it - names.begin()));
    }
    void value(std::string* text) override {
        if (current) texts[*current] = text ? std::optional(std::move(*text)) : std::nullopt;
        current.reset();
    }
    std::optional<std::size_t> current;
    std::array<std::optional<std::string>, kSlots> texts;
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
    RequestId id;
    if (payload.size() > kMaxPayloadBytes) {
        (void)scan_json(payload.substr(0, kIdScanBytes), &id);
        return RefusedEvent{RefusedEvent::Reason::TooLarge, id.id};
    }
    if (scan_json(payload, &id).outcome == JsonScan::Outcome::TooDeep)
        return RefusedEvent{RefusedEvent::Reason::TooDeep, id.id};
    return std::nullopt;
}

std::string refusal_text(RefusedEvent::Reason reason) {
    switch (reason) {
        case RefusedEvent::Reason::TooLarge: return fmt::format("payload larger than {} bytes", kMaxPayloadBytes);
        case RefusedEvent::Reason::TooDeep: return fmt::format("payload nested deeper than {} levels", kMaxJsonDepth);
    }
    return "payload refused";
}

std::expected<PageMessage, std::string> parse_message(std::string_view text) {
    if (text.size() > kMaxMessageBytes)
        return std::unexpected(fmt::format("message larger than {} bytes", kMaxMessageBytes));
    // One pass reads the members straight from the text, within the depth cap.
    MessageMembers members;
    const auto scan = scan_json(text, &members);
    if (scan.outcome == JsonScan::Outcome::TooDeep)
        return std::unexpected(fmt::format("message nested deeper than {} levels", kMaxJsonDepth));
    if (scan.outcome != JsonScan::Outcome::Complete || !scan.top_level_object)
        return std::unexpected("not a JSON object");
    auto& texts = members.texts;
    auto& token = texts[MessageMembers::Token];
    auto& kind = texts[MessageMembers::Kind];
    if (!token || !kind) return std::unexpected("no token or kind");
    if (*kind == "emit") {
        auto& event = texts[MessageMembers::Event];
        auto& payload = texts[MessageMembers::Payload];
        if (!event || !payload) return std::unexpected("emit without event or payload");
        if (!is_valid_event_name(*event)) return std::unexpected(fmt::format("invalid event name {:?}", *event));
        if (payload->size() <= kMaxPayloadBytes && !Json::accept(*payload))
            return std::unexpected("payload is not JSON");
        return PageMessage{std::move(*token), EmitMessage{std::move(*event), std::move(*payload)}};
    }
    if (*kind == "window") {
        auto op = window_op(texts[MessageMembers::Op].value_or(""));
        if (!op) return std::unexpected(op.error());
        return PageMessage{std::move(*token), WindowMessage{*op}};
    }
    return std::unexpected(fmt::format("unknown kind {:?}", *kind));
}

}  // namespace reelvane::webview::bridge
