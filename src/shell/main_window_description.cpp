/*
 * Builds the main window's fixed description as one JSON object: its label, title, sizes and
 * limits, window state flags and background colour.
 */
#include "shell/main_window_description.h"

namespace reelvane {

nlohmann::json main_window_description() {
    return {
        {"label", "main"},
        {"title", "Reelvane"},
        {"width", 1280},
        {"height", 800},
        {"minWidth", 960},
        {"minHeight", 600},
        {"resizable", true},
        {"fullscreen", false},
        {"maximized", true},
        {"decorations", false},
        {"backgroundColor", "#18181B"},
    };
}

}  // namespace reelvane
