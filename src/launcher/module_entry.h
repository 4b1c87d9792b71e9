#pragma once

// The one symbol the desktop program's module exports: the launcher finds it by name.

using GtkWindow = struct _GtkWindow;

namespace reelvane {

// Runs the program with `prepared_main_window` (the main window the launcher put on
// screen, or nothing) and returns its exit code.
using ModuleEntry = int(GtkWindow* prepared_main_window);

inline constexpr const char* kModuleEntry = "reelvane_module_main";

}  // namespace reelvane
