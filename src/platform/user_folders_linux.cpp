/*
 * Builds the Linux Steam and Counter-Strike 2 folder paths by joining fixed components onto the
 * home folder or a given library.
 */
#include "platform/paths.h"
#include "platform/user_folders.h"

namespace reelvane::platform {

std::optional<std::filesystem::path> default_steam_library() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    // Only this link is joined; whether it exists is never checked here.
    return *home / ".steam" / "steam";
}

std::filesystem::path cs2_install_folder(const std::filesystem::path& steam_library) {
    return steam_library / "steamapps" / "common" / "Counter-Strike Global Offensive";
}

std::filesystem::path cs2_demo_folder(const std::filesystem::path& steam_library) {
    return cs2_install_folder(steam_library) / "game" / "csgo";
}

}  // namespace reelvane::platform
