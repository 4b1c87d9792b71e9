// Test peer: opens the splash page in a main window described as the desktop program
// describes it, and runs until the window is closed.
#include <cstdio>

#include "shell/main_window_description.h"
#include "webview/gtk_shell.h"

int main() {
    using namespace reelvane::webview;
    auto shell = create_gtk_shell({PermissionSet{"reelvane.example"}});
    if (!shell) {
        std::fprintf(stderr, "%s\n", shell.error().c_str());
        return 1;
    }
    auto result = (*shell)->run([&]() -> std::expected<void, std::string> {
        auto config = window_config_from_json(reelvane::main_window_description());
        if (!config) return std::unexpected(config.error());
        return (*shell)->create_window(*config, {});
    });
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().c_str());
        return 1;
    }
    return 0;
}
