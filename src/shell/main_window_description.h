#pragma once

#include <nlohmann/json.hpp>

namespace reelvane {

// The main window's description as the shell's window-configuration reader takes it. The
// launcher puts the window on screen from it and setup builds the window from it.
nlohmann::json main_window_description();

}  // namespace reelvane
