/*
 * Receives the page's three request events, parses each payload into a CallRequest and hands the
 * work to another thread so the handler returns at once. Recording calls run on worker tasks
 * through run_recording_method with the app's shared OBS state, write dispatch log lines around
 * the call and answer on "recording:result:<id>" with an ok/value or ok/error reply. Tabs calls
 * run on worker tasks and send no reply from here, and downloads calls run on their own detached
 * thread. subscribe_page_calls must run once to register these handlers and the refusal handler
 * that answers recording calls the shell rejected unread.
 */
#include "shell/page_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/json_parse.h"
#include "common/log.h"
#include "shell/downloads.h"
#include "shell/tabs.h"

namespace reelvane {

namespace {

// The eight names is_quiet_method matches exactly; a quiet method's failure or fallback is still
// logged by call_outcome_text.
constexpr std::array<std::string_view, 8> kQuietMethods = {
    "listDemos",        "getConfig",         "getOBSStatus",       "getDemoFolders",
    "listAudioDevices", "getRecordSettings", "getRecordingConfig", "checkHardwareCapabilities",
};

// A missing key or a non-string value gives the empty text, e.g. {"id":7} gives "" for "id".
std::string text_member(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// The reason of a value that reports a fallback to OBS, or nothing for any other value.
std::optional<std::string> fallback_reason(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto flag = value.find("fallback");
    if (flag == value.end() || !flag->is_boolean() || !flag->get<bool>()) return std::nullopt;
    auto reason = value.find("fallbackReason");
    // A true flag with no textual reason still counts as a fallback and is reported with "?".
    if (reason == value.end() || !reason->is_string()) return std::string("?");
    return reason->get<std::string>();
}

// A worker task must not throw: an operation that does answers with an error instead of
// ending the program.
MethodResult run_guarded(App& app, const std::string& method, const nlohmann::json& payload) {
    try {
        // Every recording call shares the app's one OBS state object.
        return run_recording_method(app, app.obs_state(), method, payload);
    } catch (const std::exception& error) {
        // The error text names the method and carries the exception's message, so the page gets an
        // ordinary failure reply.
        return std::unexpected(fmt::format("error interno en {}: {}", method, error.what()));
    }
}

}  // namespace

CallRequest parse_call_request(std::string_view text) {
    auto parsed = parse_json(text);
    CallRequest request;
    // An unreadable request is not dropped: it still goes on to dispatch with an empty id, an
    // empty method and a null payload.
    if (!parsed || !parsed->is_object()) return request;
    auto& document = *parsed;
    request.id = text_member(document, "id");
    request.method = text_member(document, "method");
    // The payload is moved out of the parsed document, which is discarded when this function
    // returns.
    if (auto it = document.find("payload"); it != document.end()) request.payload = std::move(*it);
    return request;
}

nlohmann::json call_reply(const MethodResult& result) {
    nlohmann::json reply = nlohmann::json::object();
    if (result) {
        reply["ok"] = true;
        reply["value"] = *result;
    } else {
        reply["ok"] = false;
        reply["error"] = result.error();
    }
    return reply;
}

bool is_quiet_method(std::string_view method) {
    return std::ranges::find(kQuietMethods, method) != kQuietMethods.end();
}

std::optional<std::string> call_outcome_text(std::string_view method, const MethodResult& result) {
    // Method names and error texts may come from the page; escaping keeps each on one line.
    if (!result) return fmt::format("✗ {}: {}", one_line_for_log(method), one_line_for_log(result.error()));
    // A fallback success is logged even for a quiet method, e.g.
    // {"fallback":true,"fallbackReason":"x"} from method m gives "✓ m (FALLBACK a OBS: x)".
    if (auto reason = fallback_reason(*result))
        return fmt::format("✓ {} (FALLBACK a OBS: {})", one_line_for_log(method), one_line_for_log(*reason));
    if (is_quiet_method(method)) return std::nullopt;
    return fmt::format("✓ {}", one_line_for_log(method));
}

void dispatch_recording_call(App& app, const std::string& id, const std::string& method,
                             const nlohmann::json& payload) {
    // The start line is written before the method runs, so a long call shows in the log while it
    // is still working.
    if (!is_quiet_method(method)) app_log("dispatch", fmt::format("→ {}", one_line_for_log(method)));
    auto result = run_guarded(app, method, payload);
    if (auto line = call_outcome_text(method, result)) app_log("dispatch", *line);
    // An id that breaks the event-name rule cannot be emitted; that call gets no reply.
    (void)app.shell().emit("recording:result:" + id, call_reply(result));
}

void on_recording_call(App& app, const std::string& payload_text) {
    auto request = parse_call_request(payload_text);
    // The task holds `app` by reference, so the App must outlive every spawned task; the request
    // is moved into the task.
    app.tasks().spawn([&app, request = std::move(request)] {
        dispatch_recording_call(app, request.id, request.method, request.payload);
    });
}

void on_tabs_call(App& app, const std::string& payload_text) {
    auto request = parse_call_request(payload_text);
    app.tasks().spawn([&app, request = std::move(request)] { handle_tabs_call(app, request.method, request.payload); });
}

void on_downloads_call(App& app, const std::string& payload_text) {
    auto request = parse_call_request(payload_text);
    try {
        // Downloads calls bypass the task pool and get one thread each, which nothing joins.
        std::thread([&app, request = std::move(request)] {
            handle_downloads_call(app, request.id, request.method, request.payload);
        }).detach();
    } catch (const std::system_error& error) {
        app_log("dispatch", fmt::format("failed to spawn thread: {}", error.what()));
        // The failure is logged first, so the reason is on record before the program ends.
        std::abort();
    }
}

std::string refused_call_error(webview::RefusedEvent::Reason reason) {
    switch (reason) {
        case webview::RefusedEvent::Reason::TooLarge: return "solicitud rechazada: ocupa más de 16 MiB";
        case webview::RefusedEvent::Reason::TooDeep:
            return fmt::format("solicitud rechazada: anidada en más de {} niveles", kMaxJsonDepth);
    }
    // Reached only for a Reason value outside the two listed cases.
    return "solicitud rechazada";
}

void subscribe_page_calls(App& app) {
    auto& shell = app.shell();
    shell.on_refused("recording:call", [&app](const webview::RefusedEvent& refused) {
        // Without a readable id there is no reply event to name, so the page gets no answer to
        // that call.
        if (!refused.request_id) return;
        (void)app.shell().emit("recording:result:" + *refused.request_id,
                               call_reply(std::unexpected(refused_call_error(refused.reason))));
    });
    shell.listen("downloads:call", [&app](const std::string& payload) { on_downloads_call(app, payload); });
    shell.listen("recording:call", [&app](const std::string& payload) { on_recording_call(app, payload); });
    shell.listen("tabs:call", [&app](const std::string& payload) { on_tabs_call(app, payload); });
}

}  // namespace reelvane
