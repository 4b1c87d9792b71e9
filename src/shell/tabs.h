#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "webview/shell.h"

// Tab webviews: child webviews of the main window below the page's 80-pixel header, one
// shown at a time, driven by the page's "tabs:call" requests and reported with
// "tabs:state".
namespace reelvane {

// Runs one "tabs:call" method ("open", "sync", "close", "activate", "set_title"). An
// unknown method, or a payload without what the method needs, does nothing. Blocks on
// the shell's main thread for the webview work; never call it there.
void handle_tabs_call(App& app, const std::string& method, const nlohmann::json& payload);

// Places the active tab in the tab area, shows and focuses it, and hides every other tab.
// Failures of the single webview operations are ignored.
void relayout_tabs(App& app);

// Emits "tabs:state" with {"active": A, "tabs": [{"id", "title", "url"}, ...]}, keys in
// byte order; a failed emit is ignored.
void emit_tabs_state(App& app);

// The tab area of `window` in logical pixels: below the 80-pixel header, the whole width,
// width and height at least 1. An unreadable scale factor counts as 1, an unreadable
// client area as 1280 x 800.
webview::Bounds tab_bounds(webview::Shell& shell, std::string_view window);

// The script every tab runs in its main frame before the page's scripts: it sets
// window.__REELVANE_TAB__ and window.__REELVANE_TAB_LABEL__ (the tab's label).
std::string tab_init_script(std::string_view label);

}  // namespace reelvane
