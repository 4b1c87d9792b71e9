/*
 * Installs copies of the fake game, Steam and runtime programs at the paths where a Steam library
 * keeps the game, writes the switch files those programs read, and reads back the JSON-lines logs
 * they write. FakeGameInstall holds a library_ and an image name. Its constructor installs the
 * programs and then writes fake-game.args, and set_switches can be called again later to rewrite
 * that file. start_fake_game launches the game executable through the runtime entry point with a
 * net console port. Every reader returns an empty result while its log file does not exist yet,
 * since json_lines reads nothing from a stream that failed to open.
 */
#include "fake_game.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "own_image_names.h"
#include "platform/game.h"
#include "platform/paths.h"
#include "platform/user_folders.h"
#include "program_copy.h"

namespace reelvane::testing_support {

namespace fs = std::filesystem;

namespace {

// Each non-empty line is parsed as a separate JSON value; a malformed line makes
// nlohmann::json::parse throw instead of being skipped.
std::vector<nlohmann::json> json_lines(const fs::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

fs::path game_executable(const fs::path& library) {
    return platform::cs2_install_folder(library) / "game" / platform::game_executable_relative();
}

}  // namespace

void install_fake_steam(const fs::path& library, const std::string& game_image) {
    const fs::path executable = game_executable(library);
    install_program_copy(FAKE_GAME_PATH, executable);
    // A second copy of the game program goes beside the executable under the native name of the
    // game image, which fake_game_image_switch also passes to the game.
    install_program_copy(FAKE_GAME_PATH, executable.parent_path() / platform::native_image_name(game_image));
    install_program_copy(FAKE_STEAM_PATH, library / "steam.sh");
    install_program_copy(FAKE_STEAM_RUNTIME_PATH, fake_runtime_entry_point(library));
}

std::string fake_game_image_switch(const std::string& game_image) {
    return "--image-name " + platform::native_image_name(game_image);
}

fs::path fake_runtime_entry_point(const fs::path& library) {
    return library / "steamapps/common/SteamLinuxRuntime_sniper/_v2-entry-point";
}

void set_fake_steam_game_delay(const fs::path& library, std::chrono::milliseconds delay) {
    set_fake_steam_switches(library, {"--game-delay-ms " + std::to_string(delay.count())});
}

void set_fake_steam_switches(const fs::path& library, const std::vector<std::string>& switches) {
    // std::ios::trunc replaces the previous switches, so each call sets the complete list rather
    // than adding to it.
    std::ofstream out(library / "fake-steam.args", std::ios::trunc);
    for (const auto& line : switches) out << line << '\n';
}

std::vector<std::vector<std::string>> fake_steam_calls(const fs::path& library) {
    std::vector<std::vector<std::string>> out;
    for (const auto& call : json_lines(library / "steam.jsonl")) out.push_back(call["argv"]);
    return out;
}

std::size_t fake_steam_games(const fs::path& library) { return json_lines(library / "steam-games.jsonl").size(); }

// A game counts as ended when /proc/<pid>/stat cannot be read, which yields an empty string and
// npos, or when its state is Z. The state is taken after the last ')' because the command name
// inside the parentheses may itself contain ')'.
bool fake_steam_games_ended(const fs::path& library) {
    return std::ranges::all_of(json_lines(library / "steam-games.jsonl"), [](const nlohmann::json& game) {
        std::ifstream in("/proc/" + std::to_string(game["pid"].get<int>()) + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.compare(close, 4, ") Z ") == 0;
    });
}

FakeGameInstall::FakeGameInstall(const std::vector<std::string>& switches) : image_(own_image_names().game) {
    install_fake_steam(library_, image_);
    set_switches(switches);
}

fs::path FakeGameInstall::game_dir() const { return platform::cs2_install_folder(library_) / "game"; }

fs::path FakeGameInstall::executable() const { return game_executable(library_); }

void FakeGameInstall::set_switches(const std::vector<std::string>& switches) const {
    std::ofstream out(executable().parent_path() / "fake-game.args", std::ios::trunc);
    out << fake_game_image_switch(image_) << '\n';
    // A switch is paired with the next item unless that item starts with "--". For example,
    // {"--delay", "50", "--crash"} writes the lines "--delay 50" and "--crash", and the ++i skips
    // the value that was already written.
    for (std::size_t i = 0; i < switches.size(); ++i) {
        // A switch and its value share a line.
        bool has_value = i + 1 < switches.size() && !switches[i + 1].starts_with("--");
        out << switches[i];
        if (has_value) out << ' ' << switches[++i];
        out << '\n';
    }
}

std::vector<nlohmann::json> FakeGameInstall::launches() const {
    return json_lines(executable().parent_path() / "launches.jsonl");
}

std::vector<nlohmann::json> FakeGameInstall::transcript() const {
    return json_lines(executable().parent_path() / "transcript.jsonl");
}

std::vector<std::string> FakeGameInstall::events(const std::string& event) const {
    std::vector<std::string> out;
    for (const auto& entry : transcript())
        if (entry["event"] == event) out.push_back(entry["text"]);
    return out;
}

std::unique_ptr<platform::ChildProcess> start_fake_game(const fs::path& library, std::uint16_t port,
                                                        const std::vector<std::string>& extra) {
    platform::ProcessOptions process;
    // The entry point receives a verb, then a "--" separator, then the game executable and its own
    // arguments. Any extra arguments are appended after -conclearlog, so they reach the game.
    process.argv = {fake_runtime_entry_point(library).string(),
                    "--verb=waitforexitandrun",
                    "--",
                    game_executable(library).string(),
                    "-netconport",
                    std::to_string(port),
                    "-condebug",
                    "-conclearlog"};
    process.argv.insert(process.argv.end(), extra.begin(), extra.end());
    // stderr is inherited so that messages from the fake game appear in the test output.
    process.err = platform::Stdio::Inherit;
    auto child = platform::ChildProcess::spawn(process);
    // A failed spawn throws with the platform's error text instead of returning a null pointer, so
    // callers can use the result directly.
    if (!child) throw std::runtime_error("cannot start the fake game: " + child.error());
    return std::move(*child);
}

}  // namespace reelvane::testing_support
