#pragma once

// A recording job's world in a scratch folder: a Steam library whose game is the fake
// game, the program's portable OBS (the fake obs-websocket server, or Debian's OBS
// Studio), a video folder and the settings that point at them; the job waits shortened.
// The game and OBS run under the test's own image names (own_image_names), which the App
// of a job test is built with.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "recorder/job_timings.h"
#include "scoped_environment.h"
#include "scratch_dir.h"

namespace reelvane::testing_support {

// One line of the fake game's transcript.
struct GameEvent {
    long long t_ms = 0;
    std::string event;
    std::string text;
};

class JobWorld {
public:
    explicit JobWorld(const ScratchDir& scratch);
    ~JobWorld();
    JobWorld(const JobWorld&) = delete;
    JobWorld& operator=(const JobWorld&) = delete;

    const std::filesystem::path& resources() const { return resources_; }
    const std::filesystem::path& videos() const { return videos_; }
    const std::filesystem::path& library() const { return library_; }
    std::filesystem::path game_dir() const;
    std::filesystem::path demo(const std::string& name) const { return demos_ / name; }
    std::uint16_t console_port() const { return console_port_; }

    // The fake Steam with the fake game at the game executable's place, with its switches.
    void install_game(const std::vector<std::string>& switches = {});
    // The fake Steam starts the game `delay` after each request.
    void set_steam_game_delay(std::chrono::milliseconds delay) const;
    // Replaces the fake Steam's switches ("--game-delay-ms 300", "--no-game", "--exit-code 1").
    void set_steam_switches(const std::vector<std::string>& switches) const;
    // The argument lists the fake Steam was started with.
    std::vector<std::vector<std::string>> steam_calls() const;
    // The fake obs-websocket server as OBS's executable; `flags` as FAKE_OBS_FLAGS takes them.
    void install_fake_obs(const std::string& flags = "");
    // Debian's OBS Studio with a profile and scene collection named after the resolution,
    // whose file name format is `filename_format`.
    void install_obs_studio(const std::string& filename_format = "%CCYY-%MM-%DD %hh-%mm-%ss");
    // The profile file of that OBS, where OBS keeps the file name format.
    std::filesystem::path obs_studio_profile() const;
    // The requests the fake OBS received, in order: {"requestType", "requestData", ...}.
    std::vector<nlohmann::json> obs_requests() const;
    std::vector<std::string> obs_request_types() const;

    // The settings store: the library, the video folder, no HUD, 640x360, no pre-round time.
    void write_settings(const nlohmann::json& extra = nlohmann::json::object()) const;

    // A short demo file (the fake game plays any file that exists).
    std::filesystem::path make_demo(const std::string& name) const;

    std::vector<GameEvent> transcript() const;
    // How many games the fake Steam has started (each recorded before it runs, so a game
    // ended as it shows counts too).
    std::size_t game_starts() const;
    // Whether every game the fake Steam has started has ended (see fake_steam_games_ended).
    bool games_ended() const;
    std::vector<std::string> game_commands() const;
    // The fake game started as a user starts it, not through the job, on the job's
    // console port; ending the child's process group ends it.
    std::unique_ptr<platform::ChildProcess> start_game_by_hand() const;

    // Waits short enough for a test; `playback_scale` multiplies the playback pauses.
    recorder::JobTimings timings(double playback_scale) const;

private:
    std::filesystem::path resources_, library_, videos_, demos_, record_;
    std::uint16_t console_port_ = 0;
    testing_support::ScopedEnvironment env_;
};

// The length of a video in seconds as ffprobe reads it; nothing when ffprobe cannot read
// the file (an unfinished Matroska or MP4 file).
std::optional<double> video_seconds(const std::filesystem::path& file);

// Nothing of the job is left running: no game, no OBS.
bool game_running();
bool obs_running();

}  // namespace reelvane::testing_support
