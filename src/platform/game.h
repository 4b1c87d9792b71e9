#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace reelvane::platform {

// Counter-Strike 2 as this platform installs it, below the game folder
// <library>/steamapps/common/Counter-Strike Global Offensive/game.

// The game's executable, relative to the game folder.
// Windows: "bin\win64\cs2.exe", image name "cs2.exe", started directly.
// Here: "bin/linuxsteamrt64/cs2", the native Linux build (image name "cs2", see
// native_image_name). A Steam install starts it through the script "game/cs2.sh", which
// only prepares the environment (game_launch_environment) and the working folder (the
// game folder) and then runs this file with the arguments it was given; the program
// does the same without the script, so the started process is the game itself and its
// id and image name are the game's.
std::filesystem::path game_executable_relative();

// The environment the game's own launcher sets, added to the parent's: the game's
// binary folder before LD_LIBRARY_PATH's earlier entries, and Steam's application id
// (730), which the game reads to find its Steam client. Windows: nothing.
std::map<std::string, std::string> game_launch_environment(const std::filesystem::path& game_dir);

// The folder whose content tells whether the game can run a recording job.
// Windows: the Workshop Tools, "bin\win64\tools" below the game folder; the jobs need
// them and they are a separate download.
// Here: the Linux game ships no Workshop Tools (Valve builds them for Windows only) and
// its "-tools" argument is taken by the game binary itself, so the folder is the game's
// binary folder "bin/linuxsteamrt64".
std::filesystem::path game_tools_relative();

// Whether the game below `game_dir` can run a job.
// Windows: the tools folder is a folder and lists at least one entry (an entry that
// reports an error still counts).
// Here: the game executable is a regular, executable file (a missing or half-removed
// game folder fails, a real install passes).
bool game_tools_installed(const std::filesystem::path& game_dir);

}  // namespace reelvane::platform
