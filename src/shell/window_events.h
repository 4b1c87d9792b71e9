#pragma once

#include <string>

#include "shell/app.h"
#include "webview/shell.h"

namespace reelvane {

// The handler of every window's events, whatever its label. Resized starts a task that
// re-lays out the tabs and returns at once; Destroyed ends the HUD program and, while a
// recording job runs, cancels it and ends the game, lets the job finish its video for the
// exit limit and then closes OBS Studio (end_job_at_exit): within about twice the exit
// limit whatever OBS does.
void on_main_window_event(App& app, const std::string& label, webview::WindowEvent event);

}  // namespace reelvane
