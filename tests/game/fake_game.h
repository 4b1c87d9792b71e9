#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "obs_test_support.h"
#include "platform/process.h"

namespace reelvane::testing_support {

// Installs the fake Steam in the Steam library `library` as Valve's client lays itself
// out: the fake game at the game executable's place (a copy) and, beside it, a copy
// named after the game image name `game_image`, which the fake runs as when its switches
// hold fake_game_image_switch(game_image); the client's start script "steam.sh" in the
// library folder and the runtime container's entry point in
// steamapps/common/SteamLinuxRuntime_sniper. See tools/fake-game.
void install_fake_steam(const std::filesystem::path& library, const std::string& game_image);
std::string fake_game_image_switch(const std::string& game_image);
// The fake runtime entry point of install_fake_steam.
std::filesystem::path fake_runtime_entry_point(const std::filesystem::path& library);
// Has the fake Steam of `library` start the game `delay` after each request, which still
// returns at once (the client takes a while between "-applaunch" and the game's process).
void set_fake_steam_game_delay(const std::filesystem::path& library, std::chrono::milliseconds delay);
// Replaces the switches of the fake Steam of `library` (see tools/fake-game/fake_steam.cpp),
// one switch and its value an entry, read at each request.
void set_fake_steam_switches(const std::filesystem::path& library, const std::vector<std::string>& switches);
// The argument lists the fake Steam of `library` was started with ("steam.jsonl").
std::vector<std::vector<std::string>> fake_steam_calls(const std::filesystem::path& library);
// How many games the fake Steam of `library` has started ("steam-games.jsonl").
std::size_t fake_steam_games(const std::filesystem::path& library);
// Whether every game the fake Steam of `library` has handed on has ended: the runtime
// entry point it started for each, which waits for its game, is gone or a zombie.
bool fake_steam_games_ended(const std::filesystem::path& library);
// Starts the fake game of `library` in the fake runtime, as a user starts it by hand,
// listening on `port`, with extra arguments; the child is the runtime entry point, which
// waits for the game (ending the child's process group ends both).
std::unique_ptr<platform::ChildProcess> start_fake_game(const std::filesystem::path& library, std::uint16_t port,
                                                        const std::vector<std::string>& extra = {});

// A temporary Steam library with the fake Steam and game installed, the game running
// under the test's own image name (own_image_names), removed at the end. Switches for
// the fake game (see tools/fake-game) go to "fake-game.args" beside it; what it records
// lands beside it as well. Processes it started are not ended here: tests end them by
// the test's game image name.
class FakeGameInstall {
public:
    explicit FakeGameInstall(const std::vector<std::string>& switches = {});
    FakeGameInstall(const FakeGameInstall&) = delete;
    FakeGameInstall& operator=(const FakeGameInstall&) = delete;

    const std::filesystem::path& library() const { return library_; }
    std::filesystem::path game_dir() const;
    std::filesystem::path executable() const;
    // The test's own image name of the game, which the fake runs under.
    const std::string& image() const { return image_; }
    // Replaces the switches for the next start.
    void set_switches(const std::vector<std::string>& switches) const;

    // launches.jsonl and transcript.jsonl, one object per line (empty when missing).
    std::vector<nlohmann::json> launches() const;
    std::vector<nlohmann::json> transcript() const;
    // The "text" of every transcript entry of `event` ("command", "sent", ...).
    std::vector<std::string> events(const std::string& event) const;

    // Starts the installed fake by hand (start_fake_game).
    std::unique_ptr<platform::ChildProcess> start(std::uint16_t port,
                                                  const std::vector<std::string>& extra = {}) const {
        return start_fake_game(library_, port, extra);
    }

private:
    obs::testing::TempDir dir_;
    std::filesystem::path library_ = dir_.path();
    std::string image_;
};

}  // namespace reelvane::testing_support
