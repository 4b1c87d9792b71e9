#pragma once

// Test helpers that drive a real shell from a worker thread while its loop runs on the
// test's main thread, and read page state back through the page bridge.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/channel.h"
#include "webview/shell.h"

namespace reelvane::webview::testing {

// Evaluates an expression in a page and hands its value back as the page event
// "e2e:probe", so every read passes the real webview, bridge and permission check.
class PageProbe {
public:
    explicit PageProbe(Shell& shell) : shell_(shell) {
        shell_.listen("e2e:probe", [this](const std::string& payload) { (void)answers_.try_send(payload); });
    }

    // The expression's value; nothing when no answer came within `timeout` (the page has no
    // bridge yet, or is not permitted).
    std::optional<nlohmann::json> read(std::string_view label, std::string_view expression,
                                       std::chrono::milliseconds timeout = std::chrono::milliseconds(2000)) {
        int id = ++next_id_;
        auto script = fmt::format(
            "(function(){{var b=window.__REELVANE__;if(!b)return;var r={{id:{}}};"
            "try{{r.value=({});}}catch(e){{r.error=String(e);}}b.event.emit('e2e:probe',r);}})();",
            id, expression);
        if (!shell_.eval(label, script)) return std::nullopt;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto text = answers_.recv_for(deadline - std::chrono::steady_clock::now());
            if (!text) break;
            auto answer = nlohmann::json::parse(*text, nullptr, false);
            if (!answer.is_object() || answer.value("id", 0) != id) continue;
            if (answer.contains("error")) return nlohmann::json{{"error", answer["error"]}};
            return answer.value("value", nlohmann::json());
        }
        return std::nullopt;
    }

    // Waits until the page in `label` has loaded an address starting with `prefix`.
    bool wait_loaded(std::string_view label, std::string_view prefix, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto state = read(label, "[document.readyState, location.href]", std::chrono::milliseconds(300));
            if (state && state->is_array() && (*state)[0] == "complete" &&
                (*state)[1].get<std::string>().starts_with(prefix))
                return true;
        }
        return false;
    }

private:
    Shell& shell_;
    Channel<std::string> answers_{256};
    std::atomic<int> next_id_{0};
};

// Collects the payloads of one page event.
class EventInbox {
public:
    EventInbox(Shell& shell, std::string_view event) {
        shell.listen(event, [this](const std::string& payload) { (void)payloads_.try_send(payload); });
    }
    std::optional<nlohmann::json> next(std::chrono::milliseconds timeout) {
        auto text = payloads_.recv_for(timeout);
        if (!text) return std::nullopt;
        return nlohmann::json::parse(*text, nullptr, false);
    }

private:
    Channel<std::string> payloads_{256};
};

}  // namespace reelvane::webview::testing
