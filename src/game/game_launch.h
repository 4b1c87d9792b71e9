#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/debug_log.h"
#include "game/game_processes.h"
#include "game/telnet_session.h"
#include "platform/detached_process.h"

namespace reelvane::game {

inline constexpr std::uint16_t kConsolePort = 2121;
inline constexpr int kLaunchAttempts = 3;
inline constexpr std::string_view kMainMenuMarker = "CSGO_GAME_UI_STATE_MAINMENU";
inline constexpr std::string_view kGameWindowTitle = "Counter-Strike 2";
inline constexpr std::string_view kGsiConfigName = "gamestate_integration_brightwater_hud.cfg";

// The port, limits and pauses of a launch; the defaults are the product's.
struct LaunchOptions {
    std::uint16_t console_port = kConsolePort;
    std::chrono::milliseconds port_limit = std::chrono::seconds(40);
    std::chrono::milliseconds port_poll = std::chrono::milliseconds(500);
    std::chrono::milliseconds port_progress_every = std::chrono::seconds(10);
    std::chrono::milliseconds menu_limit = std::chrono::seconds(90);
    // How long Steam may take from a request to the game's process. A cold start counts:
    // the client starts, may fetch and apply an update of its own, logs in and prepares
    // the game's runtime first, which takes from seconds to a few minutes. A game that its
    // launch gave up (cancelled or failed) is ended when it shows within this time.
    std::chrono::milliseconds steam_limit = std::chrono::minutes(3);
    ExitWaitOptions previous_exit;
    ConsoleOptions console;  // handed to the session that a launch opens
};

// The record settings that a launch is made with, read by the caller for each item.
struct GameSettings {
    std::string steam_root = ".";  // "steam_library_path": the Steam library holding the game
    std::string resolution = "1920x1080";
    std::uint32_t fps = 60;  // "cs2_fps"
    bool use_hud = true;
};

// What a launch works with: the settings, the resource folder (it holds the debug log,
// the HUD program and its config file), the job's HUD slot, its cancel flag and the
// timings.
struct GameControl {
    GameSettings settings;
    std::optional<std::filesystem::path> resource_dir;
    GameChildren& children;
    const std::atomic<bool>& cancel_requested;
    LaunchOptions options = {};

    DebugLog debug_log() const { return DebugLog{resource_dir}; }
};

// The game window's size from the "resolution" setting `setting`: digits "x" digits, the width
// within 320 to 16384 and the height within 240 to 16384; anything else gives 1920x1080
// and, with a log, a debug line saying so.
// The same size names the OBS profile of the job.
struct Resolution {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::string text() const;  // "1920x1080"
};
Resolution cs2_resolution(const std::string& setting, const DebugLog* log = nullptr);

// The game's 21 arguments: "-netconport" <port> "-insecure" "-tools" "-noassetbrowser"
// "+install_dlc_workshoptools_cvar" "1" "+r_always_render_all_windows" "true" "-w" W
// "-h" H "-novid" "-condebug" "-conclearlog" "-allow_third_party_software" "+fps_max" F
// "+cl_draw_only_deathnotices" D, with the size, the frame-rate setting and the HUD
// setting ("1"/"0") of this moment. This is their Windows form: the launch passes
// platform::game_arguments of them.
std::vector<std::string> cs2_arguments(const GameSettings& settings, std::uint16_t port, const DebugLog* log = nullptr);

// Up to three rounds of: earlier game gone, launch_cs2, wait_cs2_ready; a failed round
// ends the game (kill_cs2) before the next. Errors: "cancelado" (no further round, and
// no game asked for after the cancel was seen), or the last round's error. Blocks for
// the whole launch, never for a game still to come: on an error, a game that Steam still
// owes to one of its rounds is left to the watch (GameChildren::late_games), which ends
// it when it shows.
std::expected<std::unique_ptr<TelnetSession>, std::string> launch_cs2_until_ready(const GameControl& game);

// One start of the game through platform::game_start_command (here: a request to the
// Steam client), not waited for; the game is then found by its image name. The request
// stops the watch of late games ending games first (a game that shows from now on is this
// launch's) and is then owed a game for steam_limit (LateGameWatch). The game's
// executable is checked first: it must be a regular executable file inside the game
// folder, both resolved through links. The started command, watched for its end and its
// error output (see wait_cs2_ready).
// Errors, all before anything is started: "CS2 no encontrado en <path>", "CS2 no válido
// en <path>: <why>", "ya había un CS2 corriendo al intentar lanzar (Only one instance)",
// "Steam no encontrado (se buscó: <places>)"; and "no se pudo iniciar CS2: <system's
// error>" when the start command itself cannot be started.
std::expected<std::unique_ptr<platform::DetachedProcess>, std::string> launch_cs2(const GameControl& game);

// Waits for the console port (port_limit) and then for the main-menu marker
// (menu_limit, counted from the connection). Errors: "cancelado", "CS2 no abrió el
// netconport a tiempo" (the console log's tail goes to the debug log), "CS2 no quedó
// listo a tiempo" (the console text's tail goes to the debug log).
// With the start command of launch_cs2: when it ends with a status other than 0 while no
// game has been seen yet, at once "no se pudo iniciar CS2: <command> terminó con estado
// <n>: <its error output's tail>" (the tail also goes to the debug log). One that ends
// with 0 has handed the start on (a running Steam client takes it over).
// The game it finds (its process shows, or its console answers) answers every request
// still owed (LateGameWatch::answer_owed_requests): should that game end on its own, no
// later game is taken for one that Steam owed.
// A cancel returns at its next poll, without waiting for the game: the game this launch
// asked for, which Steam may not have brought up yet (or may still bring after a start
// command that failed), is given up to the watch of late games, which ends it when it
// shows, also after the job's end.
std::expected<std::unique_ptr<TelnetSession>, std::string> wait_cs2_ready(
    const GameControl& game, platform::DetachedProcess* start_command = nullptr);

// Brings the game window ("Counter-Strike 2") to the front; never fails.
void bring_cs2_to_front(const GameControl& game, const TelnetSession& session);

// Copies the HUD's game-state-integration file (the first of <resource>/resources/<file>,
// <resource>/<file>, <resource>/../../resources/<file>) into <game folder>/csgo/cfg.
// Never fails, reports nothing.
void install_gsi_config(const GameControl& game);

// Starts the HUD program (<resource>/overdeck, else ./overdeck) without a window, not
// waited for, into `children.hud_process`. Never fails; a program that is there but
// cannot be started (the one the product's servers hand out is a Windows program) leaves
// one debug line.
void launch_hud(const GameControl& game);

}  // namespace reelvane::game
