#pragma once

#include <filesystem>

#include <string>

namespace reelvane::game {

// Where the game lives, below the Steam library `steam_root` (the "steam_library_path"
// setting). Nothing is checked for existence.

// <library>/steamapps/common/Counter-Strike Global Offensive/game
std::filesystem::path cs2_game_dir(const std::string& steam_root);
// <game folder>/csgo/console.log
std::filesystem::path console_log_path(const std::string& steam_root);
// <game folder>/<platform::game_tools_relative()> (Windows: bin\win64\tools)
std::filesystem::path workshop_tools_dir(const std::string& steam_root);
// <game folder>/<platform::game_executable_relative()> (Windows: bin\win64\cs2.exe)
std::filesystem::path cs2_executable_path(const std::string& steam_root);

// Whether a recording job may run at all: platform::game_tools_installed for the game
// folder. Blocks on a few file-system look-ups.
bool workshop_tools_installed(const std::string& steam_root);

}  // namespace reelvane::game
