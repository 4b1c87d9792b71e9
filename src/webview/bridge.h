#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "webview/shell.h"

// The page side of the shell: the script that installs `window.__REELVANE__` and the
// messages it posts to the native message handler "reelvane".
namespace reelvane::webview::bridge {

// The name of the WebKit script message handler the page posts to.
inline constexpr std::string_view kHandlerName = "reelvane";

// The init script of a webview labelled `label`. It runs in the top frame only and keeps
// `token` in a closure, so frames of other origins (which can still reach the message
// handler) cannot post messages that pass as the page's own.
std::string init_script(std::string_view label, std::string_view token);

// A fresh random token for one webview.
std::string new_token();

// The script that hands `event` with `payload` to a page's listeners, made once per
// event. The script runs in whatever document is current when it arrives, perhaps one
// that has navigated elsewhere since the permission check, so each copy first tests that
// the receiving document still has the origin that was checked, before the payload is
// even built.
class DispatchScript {
public:
    DispatchScript(std::string_view event, const nlohmann::ordered_json& payload);
    std::string for_origin(std::string_view origin) const;

private:
    std::string call_;
};

// Caps on what a page may send, checked before anything reads a message: its payload's
// size (the page side cuts a longer payload text just past the cap, so the refusal still
// sees where it starts) and the size of the whole posted message. Their nesting is capped
// at kMaxJsonDepth (common/json_parse.h), by the scan that every JSON reader of the
// program uses, so a payload let through here is never refused by its listener's parse.
inline constexpr std::size_t kMaxPayloadBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxMessageBytes = 2 * kMaxPayloadBytes + 64 * 1024;

// Nothing when a payload (JSON text) keeps the caps; otherwise why not, with the request id
// read from its start. Reads at most the payload's first 64 KiB when it is too large and
// stops at the first level too deep, so a hostile payload costs one bounded pass.
std::optional<RefusedEvent> check_payload(std::string_view payload);
// "payload larger than 16777216 bytes", "payload nested deeper than 64 levels".
std::string refusal_text(RefusedEvent::Reason reason);

enum class WindowOp { Minimize, ToggleMaximize, Close, StartDragging };

struct EmitMessage {
    std::string event;
    std::string payload;  // JSON text, as the page wrote it
};
struct WindowMessage {
    WindowOp op;
};

struct PageMessage {
    std::string token;
    std::variant<EmitMessage, WindowMessage> body;
};

// Reads one posted message (JSON text); an error says what is wrong with it. A message
// over kMaxMessageBytes or nested deeper than kMaxJsonDepth is refused unread; the
// payload text is checked as JSON only when it is within its cap (see check_payload).
std::expected<PageMessage, std::string> parse_message(std::string_view text);

}  // namespace reelvane::webview::bridge
