// A stand-in for the Steam client's start script, installed by tests as "steam.sh" in the
// folder of a temporary Steam library (where Valve's client keeps its own).
//
// Like "steam -applaunch 730 <arguments>" sent to a running client, it hands the game's
// start on and returns at once: the game runs in Steam's runtime container, is no child
// of the caller and outlives it. Here the container is the fake runtime entry point
// installed in the library (steamapps/common/SteamLinuxRuntime_sniper/_v2-entry-point),
// started in a session of its own as
//   _v2-entry-point --verb=waitforexitandrun -- <game>/bin/linuxsteamrt64/cs2 -steam <arguments>
// with Steam's app id in the environment (SteamAppId, SteamGameId) and the game folder as
// its working folder. Any other command line starts nothing, as a client that was asked
// for nothing it could launch.
//
// Every start is recorded beside it in "steam.jsonl", one JSON object a line:
// {"t_ms", "pid", "argv"} with the arguments it was given (its own name left out); every
// game it hands on is recorded in "steam-games.jsonl" as {"t_ms", "pid"} when it starts
// the runtime, so that a game ended at once is still known to have come.
//
// Switches come from the file "fake-steam.args" beside it (one switch and its value a
// line), since the program under test starts it with Steam's own arguments:
//   --game-delay-ms N   the handed-on start waits N ms before it starts the runtime, as
//                       the client takes a while between the request and the game's
//                       process (the request itself still returns at once)
//   --no-game           the request is taken (status 0) and no game ever comes, as a
//                       client that hangs in its start-up or an update
//   --exit-code N       the request ends with status N, and a line on its standard
//                       error, once it has handed the start on: the game still comes

#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

}  // namespace

int main(int argc, char** argv) {
    std::error_code ec;
    // The library is the folder the script was started from, links kept: a library
    // reached through a link is still that library.
    const fs::path library = fs::absolute(argv[0], ec).parent_path();
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::ofstream(library / "steam.jsonl", std::ios::app)
        << nlohmann::json{{"t_ms", monotonic_ms()}, {"pid", ::getpid()}, {"argv", args}}.dump() << '\n';

    if (args.size() < 2 || args[0] != "-applaunch" || args[1] != "730") return 0;
    long game_delay_ms = 0;
    bool no_game = false;
    int exit_code = 0;
    std::ifstream switches(library / "fake-steam.args");
    for (std::string line; std::getline(switches, line);) {
        std::istringstream words(line);
        std::string name, value;
        words >> name >> value;
        if (name == "--game-delay-ms") game_delay_ms = std::stol(value);
        if (name == "--no-game") no_game = true;
        if (name == "--exit-code") exit_code = std::stoi(value);
    }
    if (no_game) return 0;
    const fs::path game_dir = library / "steamapps/common/Counter-Strike Global Offensive/game";
    const fs::path runtime = library / "steamapps/common/SteamLinuxRuntime_sniper/_v2-entry-point";
    if (::access(runtime.c_str(), X_OK) != 0) {
        std::cerr << "fake-steam: Steam Linux Runtime 3.0 (sniper) is not installed in " << library << "\n";
        return 1;
    }
    std::vector<std::string> command = {runtime.string(), "--verb=waitforexitandrun", "--",
                                        (game_dir / "bin/linuxsteamrt64/cs2").string(), "-steam"};
    command.insert(command.end(), args.begin() + 2, args.end());

    const pid_t first = ::fork();
    if (first < 0) return 1;
    if (first > 0) {  // the request is handed on
        ::waitpid(first, nullptr, 0);
        if (exit_code != 0) std::cerr << "fake-steam: the request failed after it was handed on\n";
        return exit_code;
    }
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    if (game_delay_ms > 0) {
        const timespec pause{game_delay_ms / 1000, (game_delay_ms % 1000) * 1'000'000};
        ::nanosleep(&pause, nullptr);
    }
    std::ofstream(library / "steam-games.jsonl", std::ios::app)
        << nlohmann::json{{"t_ms", monotonic_ms()}, {"pid", ::getpid()}}.dump() << '\n';
    ::setenv("SteamAppId", "730", 1);
    ::setenv("SteamGameId", "730", 1);
    if (::chdir(game_dir.c_str()) != 0) ::_exit(1);
    std::vector<char*> exec_argv;
    for (auto& item : command) exec_argv.push_back(item.data());
    exec_argv.push_back(nullptr);
    ::execv(exec_argv[0], exec_argv.data());
    std::cerr << "fake-steam: cannot start " << runtime << "\n";
    ::_exit(127);
}
