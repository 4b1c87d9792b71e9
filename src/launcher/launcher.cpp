// The desktop program's executable. It first loads the window module (REELVANE_WINDOW_MODULE_FILE),
// which starts GTK and puts the main window on screen in its background colour, then the
// program module (REELVANE_MODULE_FILE) with the rest of the program, WebKit with it, and
// hands the window over. Loading WebKit's libraries costs more than everything else before
// the window maps, so the window no longer waits for it.
//
// Both modules are opened RTLD_LOCAL and the executable links neither GTK nor WebKit: the
// process's global lookup scope, which every library loaded later searches first, then
// holds only the C and C++ runtimes, and WebKit's libraries bind as fast as when the
// executable linked them.
#include <dlfcn.h>
#include <fmt/format.h>

#include <filesystem>
#include <string_view>

#include "common/executable_path.h"
#include "launcher/module_entry.h"

namespace {

int fail(std::string_view reason) {
    fmt::print(stderr, "error al ejecutar la aplicación Reelvane: {}\n", reason);
    return 1;
}

// The function `name` of the module `file` beside the program; nothing after writing why.
template <typename Function>
Function* load(const std::filesystem::path& folder, const char* file, const char* name) {
    const auto path = folder / file;
    void* module = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!module) {
        fail(fmt::format("cannot load the program module: {}", dlerror()));
        return nullptr;
    }
    auto* function = reinterpret_cast<Function*>(dlsym(module, name));
    if (!function) fail(fmt::format("{} has no entry {}", path.string(), name));
    return function;
}

}  // namespace

int main() {
    auto folder = reelvane::executable_dir();
    if (!folder) return fail("cannot tell which folder holds the program");
    auto* show_main_window =
        load<reelvane::ShowMainWindow>(*folder, REELVANE_WINDOW_MODULE_FILE, reelvane::kShowMainWindow);
    if (!show_main_window) return 1;
    // Without a display there is no window, and the program fails in the shell's own
    // start as it always has.
    GtkWindow* window = show_main_window();
    auto* entry = load<reelvane::ModuleEntry>(*folder, REELVANE_MODULE_FILE, reelvane::kModuleEntry);
    if (!entry) return 1;
    return entry(window);
}
