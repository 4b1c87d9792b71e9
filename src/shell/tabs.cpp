/*
 * Manages tab webviews as child webviews of the main window. TabsState keeps the tab list, the
 * active id and a numbering counter under one lock. handle_tabs_call sends the page's requests to
 * open_tab, close_tab, activate_tab or set_tab_title. Each of these updates that state and then
 * calls emit_tabs_state; all except set_tab_title also call relayout_tabs first, so the webviews
 * and the page follow the state. relayout_tabs shows only the tab whose id is active, so an active
 * id such as "home", which no tab has, hides them all.
 */
#include "shell/tabs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "common/log.h"
#include "platform/http.h"
#include "shell/downloads.h"
#include "shell/tabs_state.h"

namespace reelvane {

namespace {

// The header height is in logical pixels and is taken from the top of the window.
constexpr double kHeaderHeight = 80;

// A payload that is not an object, a missing key or a non-string value gives nullopt. An empty
// string is returned unchanged.
std::optional<std::string> text_member(const nlohmann::json& payload, const char* key) {
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

void open_tab(App& app, const std::string& url_text) {
    auto window = main_window(app);
    if (!window) return;
    // The URL is parsed before the counter moves, so an invalid URL uses up no number.
    auto address = platform::parse_web_address(url_text);
    if (!address) {
        fmt::print(stderr, "[tabs] url inválida {}: {}\n", escape_for_log(url_text), address.error());
        return;
    }
    // Numbers are never reused: the counter starts at 0, so open, open, close the first, open
    // gives tab-1, tab-2, then tab-3.
    std::uint64_t n = app.tabs_state().data.with_lock([](TabsState::Data& data) { return ++data.counter; });
    std::string id = fmt::format("tab-{}", n);
    std::string label = fmt::format("tab_{}", n);
    auto bounds = tab_bounds(app.shell(), *window);
    // The webview is created before the state changes. If add_child fails, its number is spent but
    // no tab is recorded.
    auto added =
        app.shell().add_child(*window, label, *address, tab_init_script(label), bounds, webview_download_handler(app));
    if (!added) {
        fmt::print(stderr, "[tabs] add_child error: {}\n", added.error());
        return;
    }
    app.tabs_state().data.with_lock([&](TabsState::Data& data) {
        // The original text is stored, not the parsed address, and the new tab becomes active.
        data.tabs.push_back(Tab{id, label, url_text, std::nullopt});
        data.active = id;
    });
    relayout_tabs(app);
    emit_tabs_state(app);
}

void close_tab(App& app, const std::string& id) {
    bool found = app.tabs_state().data.with_lock([&](TabsState::Data& data) {
        auto it = std::ranges::find(data.tabs, id, &Tab::id);
        if (it == data.tabs.end()) return false;
        std::string label = it->label;
        // The index is taken before erase, because erase invalidates the iterator.
        std::size_t index = static_cast<std::size_t>(it - data.tabs.begin());
        data.tabs.erase(it);
        if (app.shell().has_child(label)) (void)app.shell().close_child(label);
        if (data.active == id) {
            // Closing the active tab activates the tab before it, or the new first tab when the
            // first was closed. For example, closing tab 2 of [1,2,3] activates 1, while closing 1
            // activates 2. When no tabs remain, the active id becomes "home".
            if (data.tabs.empty())
                data.active = "home";
            else
                data.active = data.tabs[index == 0 ? 0 : index - 1].id;
        }
        return true;
    });
    // An unknown id changes nothing, so there is no relayout and no emit.
    if (!found) return;
    relayout_tabs(app);
    emit_tabs_state(app);
}

void activate_tab(App& app, const std::string& id) {
    // The id is not checked, so an unknown one leaves every tab hidden.
    app.tabs_state().data.with_lock([&](TabsState::Data& data) { data.active = id; });
    relayout_tabs(app);
    emit_tabs_state(app);
}

void set_tab_title(App& app, const nlohmann::json& payload) {
    // A missing label becomes "", which matches no "tab_<n>" label.
    std::string label = text_member(payload, "label").value_or("");
    std::optional<std::string> title = text_member(payload, "title");
    // An empty title is stored as none and is emitted as null.
    if (title && title->empty()) title.reset();
    app.tabs_state().data.with_lock([&](TabsState::Data& data) {
        if (auto it = std::ranges::find(data.tabs, label, &Tab::label); it != data.tabs.end()) it->title = title;
    });
    // The state is emitted even when no tab matched.
    emit_tabs_state(app);
}

}  // namespace

void handle_tabs_call(App& app, const std::string& method, const nlohmann::json& payload) {
    if (method == "open") {
        if (auto url = text_member(payload, "url")) open_tab(app, *url);
    } else if (method == "sync") {
        emit_tabs_state(app);
    } else if (method == "close") {
        if (auto id = text_member(payload, "id")) close_tab(app, *id);
    } else if (method == "activate") {
        if (auto id = text_member(payload, "id")) activate_tab(app, *id);
    } else if (method == "set_title") {
        set_tab_title(app, payload);
    }
}

void relayout_tabs(App& app) {
    auto window = main_window(app);
    if (!window) return;
    // The bounds are read before the lock is taken; the webview calls then run while it is held.
    auto bounds = tab_bounds(app.shell(), *window);
    auto& shell = app.shell();
    app.tabs_state().data.with_lock([&](const TabsState::Data& data) {
        for (const Tab& tab : data.tabs) {
            // A recorded tab whose child webview no longer exists is skipped.
            if (!shell.has_child(tab.label)) continue;
            if (tab.id == data.active) {
                (void)shell.set_child_bounds(tab.label, bounds);
                (void)shell.show_child(tab.label);
                (void)shell.focus_child(tab.label);
            } else {
                (void)shell.hide_child(tab.label);
            }
        }
    });
}

void emit_tabs_state(App& app) {
    auto snapshot = app.tabs_state().data.with_lock([](const TabsState::Data& data) {
        nlohmann::json tabs = nlohmann::json::array();
        for (const Tab& tab : data.tabs)
            tabs.push_back({{"id", tab.id},
                            {"title", tab.title ? nlohmann::json(*tab.title) : nlohmann::json(nullptr)},
                            {"url", tab.url}});
        return nlohmann::json{{"active", data.active}, {"tabs", std::move(tabs)}};
    });
    (void)app.shell().emit("tabs:state", snapshot);
}

webview::Bounds tab_bounds(webview::Shell& shell, std::string_view window) {
    double scale = shell.scale_factor(window).value_or(1.0);
    // The negated comparison also catches NaN, zero and negative scales.
    if (!(scale > 0)) scale = 1.0;
    // The size is divided by the scale. For example, 2560 x 1600 at scale 2 gives a 1280 x 720 tab
    // area, and the 1280 x 800 fallback at scale 1 gives the same.
    auto [width, height] = shell.inner_size(window).value_or(std::pair{1280, 800});
    // The max() keeps both sides at least 1 even when the window is shorter than the header.
    return webview::Bounds{0, kHeaderHeight, std::max(1.0, width / scale),
                           std::max(1.0, height / scale - kHeaderHeight)};
}

std::string tab_init_script(std::string_view label) {
    // The label is written as a JSON string, so it is quoted and escaped inside the script.
    return fmt::format("window.__REELVANE_TAB__=true;window.__REELVANE_TAB_LABEL__={};",
                       nlohmann::json(std::string(label)).dump());
}

}  // namespace reelvane
