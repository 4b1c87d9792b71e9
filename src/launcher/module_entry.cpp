/*
 * Exports the program module's entry under the looked-up name, passing the prepared window to run.
 */
#include "launcher/module_entry.h"

#include <type_traits>

#include "shell/desktop.h"

extern "C" [[gnu::visibility("default")]] int reelvane_module_main(GtkWindow* prepared_main_window) {
    return reelvane::run(prepared_main_window);
}

static_assert(std::is_same_v<decltype(reelvane_module_main), reelvane::ModuleEntry>);
