#pragma once

#include <string>

#include "shell/app.h"
#include "webview/shell.h"

namespace reelvane {

// The handler of every window's events, whatever its label. Resized starts a task that
// re-lays out the tabs and returns at once; Destroyed ends the HUD program and, while a
// recording job runs, the game and then OBS Studio, waiting for each.
void on_main_window_event(App& app, const std::string& label, webview::WindowEvent event);

}  // namespace reelvane
