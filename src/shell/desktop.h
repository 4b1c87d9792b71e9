#pragma once

#include <expected>
#include <string>

#include "shell/app.h"
#include "webview/gtk_shell.h"
#include "webview/shell.h"

namespace reelvane {

// The program's entry: builds the GTK webview shell and the App, installs the set-up
// hook and the window-event handler and runs the event loop until the last window is
// gone. `prepared_main_window`, when given, is the main window already on screen, which
// the shell takes over. Returns the process exit code.
int run(GtkWindow* prepared_main_window = nullptr);

// The set-up hook: the start-up log line, the frameless main window with the splash
// page, the page-call subscriptions and the start-up thread.
std::expected<void, std::string> setup(App& app);

}  // namespace reelvane
