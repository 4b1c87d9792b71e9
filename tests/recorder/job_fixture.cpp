/*
 * Builds a recording job's test world in one scratch folder and reads back what the fakes in it
 * leave behind. The constructor creates the app, Steam library, video, demo, record and home
 * folders, points HOME and XDG_CONFIG_HOME into the scratch, picks a free console port and ends
 * any game or OBS still running under the test image names; the destructor ends them again. The
 * install and settings methods write files and environment that the job and the fakes read later,
 * so a test calls them before it starts a job. The readers parse the fake game's transcript and
 * the fake OBS's frame log one JSON value per line, skipping lines that are not objects.
 */
#include "job_fixture.h"

#include "fake_game.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "obs_test_support.h"
#include "own_image_names.h"
#include "platform/game.h"
#include "platform/obs_paths.h"
#include "platform/process.h"
#include "program_copy.h"

namespace reelvane::testing_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// Reads the whole file and splits it at newlines; a final newline adds no empty line, since
// getline stops at the end of the text.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::istringstream text(read_file(file));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

}  // namespace

JobWorld::JobWorld(const ScratchDir& scratch)
    : resources_(scratch / "app"),
      library_(scratch / "steam"),
      videos_(scratch / "videos"),
      demos_(scratch / "demos"),
      record_(scratch / "game-record") {
    // The home folder is made here with the others, while its .config child is only named by
    // XDG_CONFIG_HOME below.
    for (const auto& folder : {resources_, library_, videos_, demos_, record_, scratch / "home"})
        fs::create_directories(folder);
    // The user's own folders (OBS's unclean-shutdown marks live there) are the scratch's.
    env_.set("HOME", (scratch / "home").string());
    env_.set("XDG_CONFIG_HOME", (scratch / "home/.config").string());
    // Picked once, so start_game_by_hand and the game timings from timings() name the same console
    // port.
    console_port_ = obs::testing::free_port();
    // Ends processes left by an earlier test under these image names, so game_running and
    // obs_running start false for this world.
    platform::kill_process_tree(own_image_names().game);
    platform::kill_process_tree(own_image_names().obs);
}

// Ends the game and OBS whatever the test's outcome, so a failing test leaves neither running for
// the next one.
JobWorld::~JobWorld() {
    platform::kill_process_tree(own_image_names().game);
    platform::kill_process_tree(own_image_names().obs);
}

fs::path JobWorld::game_dir() const { return library_ / "steamapps/common/Counter-Strike Global Offensive/game"; }

// Writes the fake game's argument file next to the game executable, one argument per line: its
// image switch, the record folder that transcript and obs_requests read, a 120 s lifetime, then
// each of `switches` on its own line.
void JobWorld::install_game(const std::vector<std::string>& switches) {
    install_fake_steam(library_, own_image_names().game);
    const auto executable = game_dir() / platform::game_executable_relative();
    std::string args = fake_game_image_switch(own_image_names().game) + "\n--record-dir\n" + record_.string() +
                       "\n--lifetime-s\n120\n";
    for (const auto& line : switches) args += line + "\n";
    write_file(executable.parent_path() / "fake-game.args", args);
}

void JobWorld::set_steam_game_delay(std::chrono::milliseconds delay) const {
    set_fake_steam_game_delay(library_, delay);
}

void JobWorld::set_steam_switches(const std::vector<std::string>& switches) const {
    set_fake_steam_switches(library_, switches);
}

std::vector<std::vector<std::string>> JobWorld::steam_calls() const { return fake_steam_calls(library_); }

void JobWorld::install_fake_obs(const std::string& flags) {
    // The fake program is copied to the place of the portable OBS executable.
    const auto executable = resources_ / "OBS" / platform::obs_executable_relative(own_image_names().obs);
    install_program_copy(FAKE_OBS_PATH, executable);
    // OBS Studio 29 keeps its websocket settings in global.ini.
    write_file(resources_ / "OBS/config/obs-studio/global.ini",
               "[General]\nFirstRun=true\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=" +
                   std::to_string(obs::testing::free_port()) + "\nAuthRequired=true\nServerPassword=pw\n");
    // The frame log goes to the record folder, where obs_requests reads it; the video folder
    // becomes the fake's record folder, and the test's flags come last.
    const std::string all =
        "--log " + (record_ / "obs-frames.log").string() + " --record-dir " + videos_.string() + " " + flags;
    // Passed through the environment, so only programs started after this call see these flags.
    env_.set("FAKE_OBS_FLAGS", all);
}

void JobWorld::install_obs_studio(const std::string& filename_format) {
    // The install gets a fresh free port and a fixed password; the profile and scene collection
    // are named after the 640x360 resolution that write_settings uses.
    obs::testing::write_obs_studio_install(resources_ / "OBS", {.image = own_image_names().obs,
                                                                .port = obs::testing::free_port(),
                                                                .password = "job-Passw0rd",
                                                                .profile = "640x360",
                                                                .collection = "640x360",
                                                                .videos = videos_});
    std::string profile = read_file(obs_studio_profile());
    const std::string output = "[Output]\n";
    // The format is inserted just after the written profile's [Output] header, so it is read as
    // part of that section.
    profile.insert(profile.find(output) + output.size(), "FilenameFormatting=" + filename_format + "\n");
    write_file(obs_studio_profile(), profile);
}

fs::path JobWorld::obs_studio_profile() const {
    return resources_ / "OBS/config/obs-studio/basic/profiles/640x360/basic.ini";
}

std::vector<json> JobWorld::obs_requests() const {
    std::vector<json> requests;
    // Parsing with exceptions off turns a bad line into a discarded value, which is_object
    // rejects; only objects whose op is 6 are kept, and of them only the d member.
    for (const auto& line : lines_of(record_ / "obs-frames.log")) {
        auto frame = json::parse(line, nullptr, false);
        if (frame.is_object() && frame.value("op", 0) == 6) requests.push_back(frame["d"]);
    }
    return requests;
}

std::vector<std::string> JobWorld::obs_request_types() const {
    std::vector<std::string> types;
    for (const auto& request : obs_requests()) types.push_back(request["requestType"]);
    return types;
}

// update replaces top-level keys, so `extra` can override any default here, for example
// {"use_hud": true}.
void JobWorld::write_settings(const json& extra) const {
    json settings = {{"steam_library_path", library_.string()},
                     {"video_output_path", videos_.string()},
                     {"use_hud", false},
                     {"resolution", "640x360"},
                     {"pre_round_record_time", 0}};
    settings.update(extra);
    write_file(resources_ / "config.json", settings.dump());
}

fs::path JobWorld::make_demo(const std::string& name) const {
    write_file(demos_ / name, "HL2DEMO");
    return demos_ / name;
}

std::vector<GameEvent> JobWorld::transcript() const {
    std::vector<GameEvent> events;
    for (const auto& line : lines_of(record_ / "transcript.jsonl")) {
        auto record = json::parse(line, nullptr, false);
        if (!record.is_object()) continue;
        // Missing fields read as 0 or empty text, so a record with only an event still counts.
        events.push_back({record.value("t_ms", 0LL), record.value("event", ""), record.value("text", "")});
    }
    return events;
}

std::size_t JobWorld::game_starts() const { return fake_steam_games(library_); }

bool JobWorld::games_ended() const { return fake_steam_games_ended(library_); }

// Keeps the text of each command event, in transcript order.
std::vector<std::string> JobWorld::game_commands() const {
    std::vector<std::string> commands;
    for (const auto& event : transcript())
        if (event.event == "command") commands.push_back(event.text);
    return commands;
}

std::unique_ptr<platform::ChildProcess> JobWorld::start_game_by_hand() const {
    return start_fake_game(library_, console_port_);
}

recorder::JobTimings JobWorld::timings(double playback_scale) const {
    recorder::JobTimings timings;
    timings.playback_scale = playback_scale;
    timings.game.console_port = console_port_;
    timings.game.port_limit = 10s;
    timings.game.port_poll = 50ms;
    timings.game.menu_limit = 30s;  // far beyond a cancel seen at the next poll
    timings.game.previous_exit.pause = 50ms;
    timings.game.console.send_pause = 5ms;
    timings.game.console.poll = 20ms;
    timings.game.console.demo_load_limit = 1500ms;
    timings.obs_launch.close_limit = 2s;
    timings.obs_launch.close_poll = 50ms;
    timings.obs_launch.earlier_instance_pause = 50ms;
    timings.obs_launch.readiness_limit = 60s;
    timings.obs_launch.readiness_pause = 200ms;
    timings.obs_launch.connect_limit = 5s;
    // Bounds, not pauses: a window close waits this long for the job to finish its video.
    timings.close_obs_limit = 10s;
    timings.exit_limit = 10s;
    timings.cancel_close_obs_limit = 2s;
    // A bound too: after a cancel the kills wait this long for a game slow to die (a
    // sanitizer build's fake game on a busy machine), so that a game gone at the job's end
    // is the test's outcome, not the machine's. The tests of the cut set their own.
    timings.kills.after_cancel = 10s;
    return timings;
}

// Runs ffprobe to print only the container's duration as a bare number, so output such as
// "12.345000" becomes 12.345.
std::optional<double> video_seconds(const fs::path& file) {
    platform::ProcessOptions probe;
    probe.argv = {
        obs::testing::kFfprobe.string(),      "-v",         "error", "-show_entries", "format=duration", "-of",
        "default=noprint_wrappers=1:nokey=1", file.string()};
    probe.out = platform::Stdio::Pipe;
    auto child = platform::ChildProcess::spawn(probe);
    if (!child) return std::nullopt;
    std::string out;
    char buffer[256];
    // The pipe is read to its end before wait, so ffprobe is not left blocked on a full pipe while
    // the test waits for its exit.
    for (ssize_t n; (n = ::read((*child)->stdout_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    // A nonzero exit, as for an unfinished file, gives nothing even if some output came.
    if ((*child)->wait() != 0) return std::nullopt;
    try {
        // Empty or non-numeric output makes stod throw, which becomes nothing.
        return std::stod(out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Both ask by the test's own image names, the same names the constructor and destructor end.
bool game_running() { return platform::is_process_running(own_image_names().game); }
bool obs_running() { return platform::is_process_running(own_image_names().obs); }

}  // namespace reelvane::testing_support
