/*
 * Keeps one armed download destination in the App's pending-download slot, which is read and
 * written only under its lock. `handle_downloads_call` sets or clears it from the page and replies
 * on an event named after the call's id. `on_webview_download` takes the destination on the next
 * download request, emptying the slot so it serves one download only, and reports each finish to
 * the page. `armed_notation` formats the slot for the diagnostic lines.
 */
#include "shell/downloads.h"

#include <fmt/format.h>

#include <utility>

#include "common/log.h"
#include "platform/paths.h"
#include "shell/pending_download.h"
#include "webview/page_events.h"

namespace reelvane {

namespace {

nlohmann::json path_reply(const std::optional<std::filesystem::path>& path) {
    // No path gives JSON null, which the page reads as cancelled or disarmed.
    return {{"path", path ? nlohmann::json(path->string()) : nlohmann::json(nullptr)}};
}

std::string suggested_name(const nlohmann::json& payload) {
    if (payload.is_object())
        if (auto it = payload.find("filename"); it != payload.end() && it->is_string())
            if (const auto& name = it->get_ref<const std::string&>(); !name.empty()) return name;
    // The fallback covers a payload that is not an object and a "filename" that is missing, not
    // text or empty.
    return "descarga";
}

void set_armed(App& app, std::optional<std::filesystem::path> path) {
    app.pending_download().destination.with_lock([&](auto& armed) { armed = std::move(path); });
}

}  // namespace

void handle_downloads_call(App& app, const std::string& id, const std::string& method, const nlohmann::json& payload) {
    std::optional<std::filesystem::path> chosen;
    if (method == "choose_dest") {
        chosen = app.shell().save_file_dialog({.suggested_name = suggested_name(payload),
                                               .start_folder = platform::downloads_dir(),
                                               .owner_label = main_window(app)});
        // The dialog's result is stored either way, so a cancel also clears an earlier armed path.
        set_armed(app, chosen);
    } else if (method == "disarm") {
        set_armed(app, std::nullopt);
    } else {
        // Unknown methods return before the emit below, so no reply event is sent for them.
        return;
    }
    (void)app.shell().emit("downloads:result:" + id, path_reply(chosen));
}

bool on_webview_download(App& app, webview::DownloadEvent& event) {
    using Kind = webview::DownloadEvent::Kind;
    if (event.kind == Kind::Requested) {
        // Taking and emptying happen in one locked step, so two requests arriving together cannot
        // both receive the same destination.
        auto armed =
            app.pending_download().destination.with_lock([](auto& slot) { return std::exchange(slot, std::nullopt); });
        webview::write_diagnostic(fmt::format("download requested: webview={} url={} armed={}", event.webview_label,
                                              event.url, armed_notation(armed)));
        // Without an armed path, the webview's proposed destination is left untouched.
        if (armed) event.destination = *armed;
        return true;
    }
    webview::write_diagnostic(
        fmt::format("download finished: webview={} url={} success={}", event.webview_label, event.url, event.success));
    (void)app.shell().emit("downloads:finished", nlohmann::json{{"success", event.success}, {"url", event.url}});
    return true;
}

webview::DownloadHandler webview_download_handler(App& app) {
    return [&app](webview::DownloadEvent& event) { return on_webview_download(app, event); };
}

std::string armed_notation(const std::optional<std::filesystem::path>& path) {
    // An empty slot prints as None; e.g. a path a"b prints as Some("a\"b").
    if (!path) return "None";
    return fmt::format("Some({})", quoted_literal_for_log(path->string()));
}

}  // namespace reelvane
