// The desktop program's window module: GTK and the main window, nothing of WebKit.
#include <type_traits>

#include "launcher/module_entry.h"
#include "shell/main_window_description.h"
#include "webview/gtk_window.h"

extern "C" [[gnu::visibility("default")]] GtkWindow* reelvane_show_main_window() {
    using namespace reelvane::webview;
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    auto config = window_config_from_json(reelvane::main_window_description());
    if (!config) return nullptr;  // setup reports it
    auto background = parse_color(config->background_color);
    if (!background) return nullptr;
    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    apply_window_config(window, *config, *background);
    return window;
}

static_assert(std::is_same_v<decltype(reelvane_show_main_window), reelvane::ShowMainWindow>);
