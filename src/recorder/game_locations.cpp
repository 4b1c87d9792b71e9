/*
 * Derives the game's paths from the configured Steam root. Every path hangs off cs2_game_dir, the
 * install folder's "game" subfolder, so changing the stored root moves all of them together.
 */
#include "recorder/game_locations.h"

#include "platform/game.h"
#include "platform/user_folders.h"
#include "recorder/record_settings.h"

namespace reelvane::recorder {

std::filesystem::path cs2_game_dir(const SettingsStore& settings) {
    return platform::cs2_install_folder(record_steam_root(settings)) / "game";
}

std::filesystem::path console_log_path(const SettingsStore& settings) {
    // The path is built whether or not the file exists, so callers must check for it themselves.
    return cs2_game_dir(settings) / "csgo" / "console.log";
}

std::filesystem::path workshop_tools_dir(const SettingsStore& settings) {
    return cs2_game_dir(settings) / platform::game_tools_relative();
}

std::filesystem::path cs2_executable_path(const SettingsStore& settings) {
    return cs2_game_dir(settings) / platform::game_executable_relative();
}

bool workshop_tools_installed(const SettingsStore& settings) {
    return platform::game_tools_installed(cs2_game_dir(settings));
}

}  // namespace reelvane::recorder
