#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "shell/dispatcher.h"

namespace reelvane {

// The payload of the three request events "recording:call", "tabs:call" and
// "downloads:call".
struct CallRequest {
    std::string id;          // names the reply event; the empty text when missing
    std::string method;      // the empty text when missing
    nlohmann::json payload;  // null when missing
};

// Reads a request event's payload text. Text that is not JSON (nesting past
// kMaxJsonDepth included), or JSON that is not an object, gives every member its
// default; an "id" or "method" that is not a JSON text gives the empty text.
CallRequest parse_call_request(std::string_view text);

// The reply of one recording call: {"ok":true,"value":V} or {"error":E,"ok":false},
// keys in byte order.
nlohmann::json call_reply(const MethodResult& result);

// The methods whose call and plain success are not logged (exact, case-sensitive).
bool is_quiet_method(std::string_view method);

// The text of the dispatch log line written when a call of `method` has ended, or
// nothing for a quiet method's plain success. Page-supplied texts in it have their
// control characters escaped.
std::optional<std::string> call_outcome_text(std::string_view method, const MethodResult& result);

// Subscribes the handlers of "downloads:call", "recording:call" and "tabs:call", in this
// order. The handlers only parse and hand the work on, so they return at once. A
// "recording:call" that the shell refused for its size or nesting is answered with a
// failure reply when its id could be read.
void subscribe_page_calls(App& app);

// The error text of a call refused before it was read.
std::string refused_call_error(webview::RefusedEvent::Reason reason);

// Spawns one worker task that runs dispatch_recording_call.
void on_recording_call(App& app, const std::string& payload_text);
// Spawns one worker task that runs handle_tabs_call; the transport sends no reply.
void on_tabs_call(App& app, const std::string& payload_text);
// Starts one detached thread that runs handle_downloads_call; ends the program when the
// thread cannot be started.
void on_downloads_call(App& app, const std::string& payload_text);

// One recording call from start to reply: the dispatch log lines, the method (blocking
// the calling thread for as long as it runs) and the event "recording:result:<id>" to
// every window and webview. An id that breaks the event-name rule gets no reply.
void dispatch_recording_call(App& app, const std::string& id, const std::string& method, const nlohmann::json& payload);

}  // namespace reelvane
