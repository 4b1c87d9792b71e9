#pragma once

// The App on the in-memory webview with the page calls subscribed, and the page's side
// of a call: sending "recording:call" and waiting for its reply.

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "own_image_names.h"
#include "shell/app.h"
#include "shell/build_settings.h"
#include "shell/page_calls.h"
#include "webview/memory_shell.h"

namespace reelvane::testing {

// How long a test waits for a reply before it gives up: a reply comes as soon as the call
// ends, and calls that start programs and wait out their health checks (a live session's
// start, an OBS launch) take a good while on a loaded machine.
inline constexpr std::chrono::milliseconds kReplyLimit{60'000};

class CallHarness {
public:
    explicit CallHarness(BuildSettings build = {}, std::optional<std::filesystem::path> resource_dir = std::nullopt)
        : build_(std::move(build)),
          app_(shell_, with_own_image_names(build_),
               {std::move(resource_dir), std::filesystem::temp_directory_path()}) {
        subscribe_page_calls(app_);
    }

    webview::MemoryShell& shell() { return shell_; }
    App& app() { return app_; }

    // The page in the main window sends `payload_text` as "recording:call".
    void send_text(const std::string& payload_text) {
        shell_.deliver_page_event("main", webview::kEmbeddedOrigin, "recording:call", payload_text);
    }
    void send(const std::string& id, const std::string& method, const nlohmann::json& payload = nullptr) {
        send_text(nlohmann::json{{"id", id}, {"method", method}, {"payload", payload}}.dump());
    }

    // The page in webview `label` sends {"id","method","payload"} as `event`
    // ("tabs:call", "downloads:call").
    void send_call(const std::string& event, const std::string& id, const std::string& method,
                   const nlohmann::json& payload = nullptr, const std::string& label = "main") {
        shell_.deliver_page_event(label, webview::kEmbeddedOrigin, event,
                                  nlohmann::json{{"id", id}, {"method", method}, {"payload", payload}}.dump());
    }

    // The next emitted `event` as written JSON text, members in their emitted order.
    std::optional<std::string> next_event(const std::string& event, std::chrono::milliseconds limit = kReplyLimit) {
        auto emitted = shell_.wait_for_event(event, limit);
        if (!emitted) return std::nullopt;
        return emitted->payload_text;
    }

    // The next reply under "recording:result:<id>" as written JSON text.
    std::optional<std::string> reply(const std::string& id, std::chrono::milliseconds limit = kReplyLimit) {
        auto event = shell_.wait_for_event("recording:result:" + id, limit);
        if (!event) return std::nullopt;
        return event->payload.dump();
    }

    std::optional<std::string> call(const std::string& id, const std::string& method,
                                    const nlohmann::json& payload = nullptr) {
        send(id, method, payload);
        return reply(id);
    }

    // The ids of the replies emitted so far, in emission order.
    std::vector<std::string> reply_order() const {
        std::vector<std::string> ids;
        for (const auto& event : shell_.emitted()) {
            constexpr std::string_view prefix = "recording:result:";
            if (event.name.starts_with(prefix)) ids.push_back(event.name.substr(prefix.size()));
        }
        return ids;
    }

private:
    // The App runs the game, OBS and the HUD program under the test's own image names, and
    // its OBS beside any OBS the user has open.
    static const BuildSettings& with_own_image_names(BuildSettings& build) {
        build.image_names = testing_support::own_image_names();
        build.obs_instances = obs::ObsInstances::BesideOthers;
        return build;
    }

    webview::MemoryShell shell_{webview::PermissionSet{.apex_domain = "reelvane.invalid"}};
    BuildSettings build_;
    App app_;
};

// The dispatch log lines in `captured` standard error, without their time stamps.
inline std::vector<std::string> dispatch_lines(const std::string& captured) {
    std::vector<std::string> lines;
    constexpr std::string_view marker = "] [dispatch] ";
    std::size_t start = 0;
    while (start < captured.size()) {
        auto end = captured.find('\n', start);
        if (end == std::string::npos) end = captured.size();
        std::string_view line(captured.data() + start, end - start);
        if (auto at = line.find(marker); at != std::string_view::npos)
            lines.emplace_back(line.substr(at + marker.size()));
        start = end + 1;
    }
    return lines;
}

}  // namespace reelvane::testing
