#pragma once

#include <filesystem>

#include "common/settings_store.h"

namespace reelvane::recorder {

// Where the game lives, below the Steam library of the "steam_library_path" setting
// (read at every call). Nothing is checked for existence.

// <library>/steamapps/common/Counter-Strike Global Offensive/game
std::filesystem::path cs2_game_dir(const SettingsStore& settings);
// <game folder>/csgo/console.log
std::filesystem::path console_log_path(const SettingsStore& settings);
// <game folder>/<platform::game_tools_relative()> (Windows: bin\win64\tools)
std::filesystem::path workshop_tools_dir(const SettingsStore& settings);
// <game folder>/<platform::game_executable_relative()> (Windows: bin\win64\cs2.exe)
std::filesystem::path cs2_executable_path(const SettingsStore& settings);

// Whether a recording job may run at all: platform::game_tools_installed for the game
// folder. Blocks on a few file-system look-ups.
bool workshop_tools_installed(const SettingsStore& settings);

}  // namespace reelvane::recorder
