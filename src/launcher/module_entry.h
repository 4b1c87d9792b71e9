#pragma once

// The symbols the launcher looks up by name in the desktop program's two modules.

using GtkWindow = struct _GtkWindow;

namespace reelvane {

// The window module: starts GTK and puts the main window on screen; nothing when no
// display can be opened or the window's description is not valid.
using ShowMainWindow = GtkWindow*();
inline constexpr const char* kShowMainWindow = "reelvane_show_main_window";

// The program module: runs the program with `prepared_main_window` (the main window the
// launcher put on screen, or nothing) and returns its exit code.
using ModuleEntry = int(GtkWindow* prepared_main_window);
inline constexpr const char* kModuleEntry = "reelvane_module_main";

}  // namespace reelvane
