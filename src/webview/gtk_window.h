#pragma once

#include <gtk/gtk.h>

#include "webview/color.h"
#include "webview/shell.h"

namespace reelvane::webview {

// Gives a top-level window everything `config` says of it (title, role, sizes, frame, the
// background colour `background` read from `config.background_color`, maximised or full
// screen) and, when `config.visible`, shows it and flushes the display, so the X server
// maps it in that colour at once (else hides it). Needs GTK only, not WebKit; applying it
// again to the same window leaves it as once.
void apply_window_config(GtkWindow* window, const WindowConfig& config, const Rgba& background);

}  // namespace reelvane::webview
