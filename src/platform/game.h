#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace reelvane::platform {

// Counter-Strike 2 as this platform installs it, below the game folder
// <library>/steamapps/common/Counter-Strike Global Offensive/game.

// The game's executable, relative to the game folder.
// Windows: "bin\win64\cs2.exe", image name "cs2.exe".
// Here: "bin/linuxsteamrt64/cs2", the native Linux build (image name "cs2", see
// native_image_name). Whichever way the game is started, the running game is this file,
// so it is found and ended by that image name.
std::filesystem::path game_executable_relative();

// The command that starts the game with `arguments`, or why it cannot be built.
// Windows: the game's executable itself, "<game folder>\bin\win64\cs2.exe" <arguments>.
// Here: a request to the Steam client, "<steam> -applaunch 730" <arguments>.
//
// The Linux client runs only inside Steam's runtime container (Steam Linux Runtime 3.0,
// "sniper"): the game's script "game/cs2.sh" refuses to start it anywhere else, and it
// sets what the game needs besides (more open files, a smaller thread stack, path
// matching, the X11 video driver). Of the two ways in, asking the Steam client is the one
// Valve supports: Steam picks the container the game's configuration names, installs and
// updates it, starts it through its own launch wrappers with the environment the game
// expects (its app id, the overlay), and the game needs the running client for its login
// anyway. Starting the container's entry point ourselves would copy those internals of
// Steam and break when they change. The cost: the game is Steam's child, not ours, so it
// is found and ended by its image name only; the user's own launch options for the game
// are added by Steam; and when no client runs, "steam" starts one first (its start-up
// counts against the launch's wait for the console port).
//
// The Steam command, the first that is there: "steam.sh" in the library folder (the
// library is then the client's own folder, which holds its start script), "steam" on
// PATH, "steam.sh" in the default Steam folder (~/.steam/steam). It is started, never
// run through a shell. Error: "Steam no encontrado (se buscó: <places>)".
std::expected<std::vector<std::string>, std::string> game_start_command(const std::filesystem::path& library,
                                                                        const std::vector<std::string>& arguments);

// The game's arguments as this platform's client takes them, from their Windows form
// `arguments` (the launch's 21).
// Windows: unchanged.
// Here: without "-tools", "-noassetbrowser" and "+install_dlc_workshoptools_cvar" "1";
// the other 17 keep their order and values. The three ask for the Workshop Tools, which
// Valve builds for Windows only: "+install_dlc_workshoptools_cvar" sets a console
// variable that only the Windows tools read, "-noassetbrowser" only concerns the tools'
// asset browser, and "-tools" asks the engine to start in tools mode, which the Linux
// client cannot: started with it, it crashes at start-up with a segmentation fault (as
// reported on Valve's Linux tracker), so a launch that passed it would never see the
// game's console.
std::vector<std::string> game_arguments(const std::vector<std::string>& arguments);

// The folder whose content tells whether the game can run a recording job.
// Windows: the Workshop Tools, "bin\win64\tools" below the game folder; the jobs need
// them and they are a separate download.
// Here: the Linux game ships no Workshop Tools, so the folder is the game's binary
// folder "bin/linuxsteamrt64".
std::filesystem::path game_tools_relative();

// Whether the game below `game_dir` can run a job.
// Windows: the tools folder is a folder and lists at least one entry (an entry that
// reports an error still counts).
// Here: the game executable is a regular, executable file (a missing or half-removed
// game folder fails, a real install passes).
bool game_tools_installed(const std::filesystem::path& game_dir);

}  // namespace reelvane::platform
