#include "platform/game.h"

#include <unistd.h>

#include <cstdlib>

namespace reelvane::platform {

std::filesystem::path game_executable_relative() { return std::filesystem::path("bin") / "linuxsteamrt64" / "cs2"; }

std::map<std::string, std::string> game_launch_environment(const std::filesystem::path& game_dir) {
    std::string libraries = (game_dir / "bin" / "linuxsteamrt64").string();
    if (const char* earlier = std::getenv("LD_LIBRARY_PATH"); earlier && *earlier) libraries += std::string(":") + earlier;
    return {{"LD_LIBRARY_PATH", libraries}, {"SteamAppId", "730"}, {"SteamGameId", "730"}};
}

std::filesystem::path game_tools_relative() { return std::filesystem::path("bin") / "linuxsteamrt64"; }

bool game_tools_installed(const std::filesystem::path& game_dir) {
    const auto executable = game_dir / game_executable_relative();
    std::error_code ec;
    return std::filesystem::is_regular_file(executable, ec) && ::access(executable.c_str(), X_OK) == 0;
}

}  // namespace reelvane::platform
