#pragma once

#include <expected>
#include <string>

#include "shell/app.h"
#include "webview/shell.h"

namespace reelvane {

// The program's entry: builds the GTK webview shell and the App, installs the set-up
// hook and the window-event handler and runs the event loop until the last window is
// gone. Returns the process exit code.
int run();

// The set-up hook: the start-up log line, the frameless main window with the splash
// page, the page-call subscriptions and the start-up thread.
std::expected<void, std::string> setup(App& app);

// The main window's description as the shell's window-configuration reader takes it.
nlohmann::json main_window_description();

}  // namespace reelvane
