#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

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

// The script that hands `event` with `payload` to the page's listeners.
std::string dispatch_script(std::string_view event, const nlohmann::ordered_json& payload);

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

// Reads one posted message (JSON text); an error says what is wrong with it.
std::expected<PageMessage, std::string> parse_message(std::string_view text);

}  // namespace reelvane::webview::bridge
