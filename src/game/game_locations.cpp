/*
 * Builds the game's paths below a Steam library. Each starts at the platform's install folder plus
 * "game", with the console log, tools folder and executable below it. Only
 * workshop_tools_installed touches the disk.
 */
#include "game/game_locations.h"

#include "platform/game.h"
#include "platform/user_folders.h"

namespace reelvane::game {

std::filesystem::path cs2_game_dir(const std::string& steam_root) {
    return platform::cs2_install_folder(steam_root) / "game";
}

std::filesystem::path console_log_path(const std::string& steam_root) {
    return cs2_game_dir(steam_root) / "csgo" / "console.log";
}

std::filesystem::path workshop_tools_dir(const std::string& steam_root) {
    return cs2_game_dir(steam_root) / platform::game_tools_relative();
}

std::filesystem::path cs2_executable_path(const std::string& steam_root) {
    return cs2_game_dir(steam_root) / platform::game_executable_relative();
}

bool workshop_tools_installed(const std::string& steam_root) {
    return platform::game_tools_installed(cs2_game_dir(steam_root));
}

}  // namespace reelvane::game
