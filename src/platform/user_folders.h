#pragma once

#include <filesystem>
#include <optional>

namespace reelvane::platform {

// The Steam library that a default Steam install holds.
// Windows: "C:\Program Files (x86)\Steam".
// Here: ~/.steam/steam. Every Linux Steam client keeps that link to its real folder,
// whichever way it was installed (~/.local/share/Steam for Valve's own installer,
// ~/.steam/debian-installation for Debian's steam-installer package), so it names the
// library on every Linux install. Nothing when the home folder is unknown.
std::optional<std::filesystem::path> default_steam_library();

// Counter-Strike 2's install folder inside a Steam library:
// <library>/steamapps/common/Counter-Strike Global Offensive (Windows: joined with '\').
std::filesystem::path cs2_install_folder(const std::filesystem::path& steam_library);

// The game's own demo folder inside a Steam library:
// <library>/steamapps/common/Counter-Strike Global Offensive/game/csgo (Windows: joined
// with '\'). A root folder ("/", "D:\") gets no doubled separator.
std::filesystem::path cs2_demo_folder(const std::filesystem::path& steam_library);

}  // namespace reelvane::platform
