// The desktop program's executable. It links GTK alone: it puts the main window on screen
// in its background colour, then loads the rest of the program, WebKit with it, from the
// module beside it (REELVANE_MODULE_FILE) and hands the window over. Loading WebKit's
// libraries costs more than everything else before the window maps, so the window no
// longer waits for it.
#include <dlfcn.h>
#include <fmt/format.h>

#include <string_view>

#include "common/executable_path.h"
#include "launcher/module_entry.h"
#include "shell/main_window_description.h"
#include "webview/gtk_window.h"

namespace {

// The main window, mapped; nothing without a display, and the program then fails in the
// shell's own start as it always has.
GtkWindow* show_main_window() {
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

int fail(std::string_view reason) {
    fmt::print(stderr, "error al ejecutar la aplicación Reelvane: {}\n", reason);
    return 1;
}

}  // namespace

int main() {
    GtkWindow* window = show_main_window();
    auto folder = reelvane::executable_dir();
    if (!folder) return fail("cannot tell which folder holds the program");
    const auto module = *folder / REELVANE_MODULE_FILE;
    void* handle = dlopen(module.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return fail(fmt::format("cannot load the program module: {}", dlerror()));
    auto* entry = reinterpret_cast<reelvane::ModuleEntry*>(dlsym(handle, reelvane::kModuleEntry));
    if (!entry) return fail(fmt::format("{} has no entry {}", module.string(), reelvane::kModuleEntry));
    return entry(window);
}
