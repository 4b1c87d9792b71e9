#include "platform/game.h"

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "platform/user_folders.h"

namespace reelvane::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSteamAppId = "730";

bool is_executable_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> on_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "";
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        if (folder.empty()) continue;  // an empty entry would mean the working folder
        const fs::path candidate = fs::path(folder) / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

fs::path game_executable_relative() { return fs::path("bin") / "linuxsteamrt64" / "cs2"; }

std::expected<std::vector<std::string>, std::string> game_start_command(const fs::path& library,
                                                                        const std::vector<std::string>& arguments) {
    std::optional<fs::path> steam;
    std::vector<std::string> searched;
    auto look = [&](const fs::path& candidate) {
        if (!steam && is_executable_file(candidate)) steam = candidate;
        searched.push_back(candidate.string());
    };
    look(library / "steam.sh");
    if (!steam) {
        steam = on_path("steam");
        searched.push_back("steam en PATH");
    }
    if (auto home_library = default_steam_library(); !steam && home_library) look(*home_library / "steam.sh");
    if (!steam) return std::unexpected(fmt::format("Steam no encontrado (se buscó: {})", fmt::join(searched, ", ")));

    std::vector<std::string> command = {steam->string(), "-applaunch", std::string(kSteamAppId)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

std::vector<std::string> game_arguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> out;
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        if (*it == "-tools" || *it == "-noassetbrowser") continue;
        if (*it == "+install_dlc_workshoptools_cvar") {
            if (std::next(it) != arguments.end()) ++it;  // its value
            continue;
        }
        out.push_back(*it);
    }
    return out;
}

fs::path game_tools_relative() { return fs::path("bin") / "linuxsteamrt64"; }

bool game_tools_installed(const fs::path& game_dir) {
    return is_executable_file(game_dir / game_executable_relative());
}

}  // namespace reelvane::platform
