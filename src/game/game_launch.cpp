/*
 * Starts the game through the platform's start command, which asks the Steam client for it, and
 * waits until its console port answers and the console shows the main-menu marker, for up to
 * kLaunchAttempts rounds. Each round of launch_attempts waits for an earlier game to go, runs
 * launch_cs2 and then wait_cs2_ready, and calls kill_cs2 after a round that fails. All of them
 * share children.late_games: launch_cs2 stops its ending of games and adds a request,
 * wait_cs2_ready answers the owed requests once the game shows, and a cancel or a failed launch
 * leaves owed games to be ended when they show. Separate helpers copy the HUD's config file into
 * the game folder and start the HUD program.
 */
#include "game/game_launch.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/cancelled.h"
#include "common/log.h"
#include "common/utf8_text.h"
#include "game/game_locations.h"
#include "platform/detached_process.h"
#include "platform/game.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/window_front.h"

namespace reelvane::game {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Parses the whole of `digits` as decimal, at most five digits, within `low`..16384. from_chars
// takes no sign or space, and the end check rejects trailing text: "1920" with low 320 gives 1920,
// "1920 " and "+1920" give nothing, and "99999" parses but is over 16384.
std::optional<std::uint32_t> dimension(std::string_view digits, std::uint32_t low) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    if (value < low || value > 16384) return std::nullopt;
    return value;
}

// Truncates toward zero: 59.9 s of waiting shows as 59.
long long whole_seconds_since(steady_clock::time_point start) {
    return duration_cast<seconds>(steady_clock::now() - start).count();
}

// The last 4,000 bytes of the game's console log, carriage returns removed, or why it
// could not be read. The game keeps writing it meanwhile.
std::string console_log_tail(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // errno from the failed open goes into the text that the debug log shows, not into an error.
    if (!in) return fmt::format("<no se pudo leer {}: {}>", path_text(path), std::strerror(errno));
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // A 10,000-byte log is read from byte 6,000, and a 2,500-byte one from byte 0.
    const std::streamoff start = std::max<std::streamoff>(0, size - 4000);
    in.seekg(start);
    std::string bytes(static_cast<std::size_t>(size - start), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The game may shorten or rewrite the file between the size check and the read, so the string
    // keeps only the bytes actually read.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    // Only bad() counts as failing: a short read sets eof/fail but still returns what arrived.
    if (in.bad()) return fmt::format("<no se pudo leer {}: {}>", path_text(path), std::strerror(errno));
    return strip_carriage_returns(lossy_utf8(bytes));
}

// Why the game executable must not be started, or nothing: it must be a regular,
// executable file inside the game folder. The game folder is resolved first, through
// every link on its way (a library reached through a link, or a game moved to another
// disk and linked back), and the executable, resolved too, must lie inside it.
std::optional<std::string> unsafe_executable(const fs::path& executable, const fs::path& game_dir) {
    std::error_code ec;
    const fs::path real = fs::canonical(executable, ec);
    if (ec) return ec.message();
    const fs::path real_game_dir = fs::canonical(game_dir, ec);
    if (ec) return ec.message();
    // Compares path components, not characters: with the folder ".../game", ".../game/bin/cs2"
    // lies inside, but ".../game2/cs2" stops at "game2" versus "game" and is refused.
    auto [folder_end, real_end] = std::mismatch(real_game_dir.begin(), real_game_dir.end(), real.begin(), real.end());
    if (folder_end != real_game_dir.end()) return std::string("está fuera de la biblioteca de Steam");
    // The check uses the resolved path, so a link is judged by the file it points to.
    if (!fs::is_regular_file(real, ec)) return std::string("no es un archivo normal");
    if (::access(real.c_str(), X_OK) != 0) return std::string("no es ejecutable");
    return std::nullopt;
}

// How the game's start command ended when it failed: its exit code and its error
// output's tail, carriage returns and trailing white space removed.
struct StartFailure {
    // Nonzero only: start_failure returns nothing for a command that exited with 0.
    int code;
    std::string output;
};

// Returns nothing while the command still runs (no exit code yet) or when it exited with 0;
// otherwise returns its code and the cleaned tail of its error output.
std::optional<StartFailure> start_failure(platform::DetachedProcess& command) {
    const auto code = command.exit_code();
    if (!code || *code == 0) return std::nullopt;
    std::string output = strip_carriage_returns(lossy_utf8(command.error_tail()));
    while (!output.empty() && std::isspace(static_cast<unsigned char>(output.back()))) output.pop_back();
    return StartFailure{*code, std::move(output)};
}

}  // namespace

// Width and height joined by "x", with no padding.
std::string Resolution::text() const { return fmt::format("{}x{}", width, height); }

// Splits at the first 'x'. "1280x720" gives 1280x720; "1280X720" has no lowercase 'x' and
// "1280x720x2" leaves "720x2" for the height, which dimension refuses, so both fall back to the
// 1920x1080 of Resolution{}.
Resolution cs2_resolution(const std::string& setting, const DebugLog* log) {
    if (auto x = setting.find('x'); x != std::string::npos) {
        auto width = dimension(std::string_view(setting).substr(0, x), 320);
        auto height = dimension(std::string_view(setting).substr(x + 1), 240);
        if (width && height) return Resolution{*width, *height};
    }
    if (log) {
        // Quoted, so an empty or odd setting shows exactly as it was read.
        const std::string shown = quoted_literal_for_log(setting);
        log->write(fmt::format("launch_cs2: resolución {} no válida, se usa 1920x1080", shown));
    }
    return Resolution{};
}

// Each value follows its flag, so the pairs ("-w" W, "+fps_max" F, ...) must stay adjacent; the
// fallback line of cs2_resolution is written here when `log` is given.
std::vector<std::string> cs2_arguments(const GameSettings& settings, std::uint16_t port, const DebugLog* log) {
    const Resolution size = cs2_resolution(settings.resolution, log);
    return {"-netconport",
            std::to_string(port),
            "-insecure",
            "-tools",
            "-noassetbrowser",
            "+install_dlc_workshoptools_cvar",
            "1",
            "+r_always_render_all_windows",
            "true",
            "-w",
            std::to_string(size.width),
            "-h",
            std::to_string(size.height),
            "-novid",
            "-condebug",
            "-conclearlog",
            "-allow_third_party_software",
            "+fps_max",
            std::to_string(settings.fps),
            "+cl_draw_only_deathnotices",
            settings.use_hud ? "1" : "0"};
}

std::expected<std::unique_ptr<platform::DetachedProcess>, std::string> launch_cs2(const GameControl& game) {
    const DebugLog log = game.debug_log();
    const std::string& steam_root = game.settings.steam_root;
    const fs::path executable = cs2_executable_path(steam_root);
    // These diagnostic lines come before any check, so the debug log shows the inputs even when
    // the launch refuses.
    log.write(fmt::format("launch_cs2: steam_root={}", quoted_literal_for_log(steam_root)));
    std::error_code ec;
    // The error_code form does not throw: a path whose status cannot be read counts as missing.
    const bool exists = fs::exists(fs::status(executable, ec));
    log.write(fmt::format("launch_cs2: cs2.exe={} exists={}", one_line_for_log(path_text(executable)), exists));
    log.write(fmt::format("launch_cs2: console.log esperado={}",
                          one_line_for_log(path_text(console_log_path(game.settings.steam_root)))));
    log.write(fmt::format("launch_cs2: steam.exe corriendo={}", process_running(game.children.steam_image)));
    if (!exists) return std::unexpected(fmt::format("CS2 no encontrado en {}", path_text(executable)));
    const fs::path game_dir = cs2_game_dir(steam_root);
    if (auto why = unsafe_executable(executable, game_dir)) {
        log.write(fmt::format("launch_cs2: RECHAZADO — {}", one_line_for_log(*why)));
        return std::unexpected(fmt::format("CS2 no válido en {}: {}", path_text(executable), *why));
    }
    // Only this check stops a second game: wait_previous_cs2_exit just warns when the earlier one
    // stays.
    if (process_running(game.children.game_image)) {
        log.write("launch_cs2: ABORTA — ya hay un cs2.exe corriendo (evito 'Only one instance')");
        return std::unexpected(std::string("ya había un CS2 corriendo al intentar lanzar (Only one instance)"));
    }

    const std::vector<std::string> arguments =
        platform::game_arguments(cs2_arguments(game.settings, game.options.console_port, &log));
    // Builds the command that starts the game (here a request to the Steam client); it fails when
    // that program cannot be found, before anything is started.
    auto command = platform::game_start_command(steam_root, arguments);
    if (!command) {
        log.write(fmt::format("launch_cs2: ABORTA — {}", one_line_for_log(command.error())));
        return std::unexpected(command.error());
    }
    log.write(fmt::format("launch_cs2: args={}", one_line_for_log(fmt::format("{}", fmt::join(arguments, " ")))));
    log.write(fmt::format("launch_cs2: lanzando con {}", one_line_for_log(command->front())));
    platform::ProcessOptions process;
    process.argv = std::move(*command);
    // Error output is piped so that start_failure can report its tail when the command fails.
    process.err = platform::Stdio::Pipe;
    // The game that shows from now on is this request's, or one that Steam still owed to
    // an earlier request and now brings for both: the watch ends neither.
    game.children.late_games.stop_ending_games();
    auto started = platform::spawn_detached(process);
    if (!started) {
        log.write(fmt::format("launch_cs2: SPAWN FALLÓ: {}", one_line_for_log(started.error())));
        return std::unexpected(fmt::format("no se pudo iniciar CS2: {}", started.error()));
    }
    // The request is owed only after a spawn that worked, so a failed spawn leaves no owed game.
    game.children.late_games.add_request(game.options.steam_limit);
    log.write(fmt::format("launch_cs2: spawn OK, pid={}", (*started)->pid()));
    return std::move(*started);
}

// Two phases: polling the console port until port_limit, then reading the console for the
// main-menu marker until menu_limit.
std::expected<std::unique_ptr<TelnetSession>, std::string> wait_cs2_ready(const GameControl& game,
                                                                          platform::DetachedProcess* start_command) {
    const DebugLog log = game.debug_log();
    const LaunchOptions& options = game.options;
    log.write(fmt::format("wait_cs2_ready: esperando que abra el netconport {}…", options.console_port));
    const auto t0 = steady_clock::now();
    milliseconds last_progress{0};
    bool game_seen = false;
    std::unique_ptr<TelnetSession> session;
    for (;;) {
        // Checked at the top of each poll, so a cancel returns within about one port_poll plus one
        // connect attempt.
        if (game.cancel_requested.load()) {
            log.write("wait_cs2_ready: cancelado");
            game.children.late_games.end_owed_games_when_they_show();
            return std::unexpected(std::string(kCancelled));
        }
        if (auto connected = TelnetSession::connect(options.console_port, options.console)) {
            session = std::move(*connected);
            // The game that answers on its console is the one this launch asked for.
            game.children.late_games.answer_owed_requests();
            break;
        }
        // A start command that failed before the game came up (Steam's own error, such
        // as a broken install or no display) ends the attempt at once.
        if (start_command && !game_seen) {
            // game_seen stays true once set: after the game's process has shown, a start command
            // that ends with an error no longer fails the wait.
            game_seen = process_running(game.children.game_image);
            if (game_seen) game.children.late_games.answer_owed_requests();
            // The process check comes first, so a game that shows during the same poll as the
            // failure is kept.
            if (auto failed = start_failure(*start_command); failed && !game_seen) {
                log.write_with_tail(fmt::format("wait_cs2_ready: {} terminó con estado {} sin que arrancara CS2",
                                                one_line_for_log(start_command->program()), failed->code),
                                    "stderr", failed->output);
                return std::unexpected(fmt::format("no se pudo iniciar CS2: {} terminó con estado {}: {}",
                                                   start_command->program(), failed->code,
                                                   failed->output.empty() ? "sin salida de error" : failed->output));
            }
        }
        const auto waited = duration_cast<milliseconds>(steady_clock::now() - t0);
        if (waited >= options.port_limit) {
            log.write_with_tail(fmt::format("wait_cs2_ready: TIMEOUT: el netconport {} no abrió en {}s. cs2.exe={}",
                                            options.console_port, duration_cast<seconds>(options.port_limit).count(),
                                            process_running(game.children.game_image)),
                                "console.log", console_log_tail(console_log_path(game.settings.steam_root)));
            return std::unexpected(std::string("CS2 no abrió el netconport a tiempo"));
        }
        const auto every = options.port_progress_every;
        // A zero interval turns progress lines off. With every = 10 s, a poll at 23.4 s logs and
        // sets last_progress to 20 s, so the next line comes at 30 s and slow polls do not shift
        // the schedule.
        if (every.count() > 0 && waited >= last_progress + every) {
            last_progress = waited - waited % every;
            log.write(fmt::format("wait_cs2_ready: esperando que abra el netconport… {}s | cs2.exe={}",
                                  duration_cast<seconds>(waited).count(), process_running(game.children.game_image)));
        }
        std::this_thread::sleep_for(options.port_poll);
    }

    log.write(
        fmt::format("wait_cs2_ready: telnet conectado tras {}s, esperando menú principal…", whole_seconds_since(t0)));
    // Built once and shared by every call; it holds the single marker that is waited for.
    static const std::vector<std::string> menu{std::string(kMainMenuMarker)};
    auto found = wait_console_markers(*session, menu, options.menu_limit, game.cancel_requested,
                                      WaitProgress{&log, "wait_cs2_ready", game.children.game_image});
    // An error from the console wait (such as a cancel) is passed on unchanged.
    if (!found) return std::unexpected(found.error());
    // An empty result means the menu limit ran out before the marker showed.
    if (!*found) {
        log.write_with_tail(fmt::format("wait_cs2_ready: TIMEOUT esperando el menú ({}s). cs2.exe={} steam.exe={}",
                                        whole_seconds_since(t0), process_running(game.children.game_image),
                                        process_running(game.children.steam_image)),
                            "telnet", session->tail(4000));
        return std::unexpected(std::string("CS2 no quedó listo a tiempo"));
    }
    log.write(fmt::format("wait_cs2_ready: LISTO por '{}' en {}s", **found, whole_seconds_since(t0)));
    return session;
}

namespace {

// Returns the first session that becomes ready; a cancel returns at once without kill_cs2, leaving
// the game to the late-game watch.
std::expected<std::unique_ptr<TelnetSession>, std::string> launch_attempts(const GameControl& game) {
    const DebugLog log = game.debug_log();
    std::string last_error;
    for (int attempt = 1; attempt <= kLaunchAttempts; ++attempt) {
        // Checked before the wait for the earlier game, and again after it, because that wait can
        // last polls * pause.
        if (game.cancel_requested.load()) return std::unexpected(std::string(kCancelled));
        wait_previous_cs2_exit(log, game.children, game.cancel_requested, game.options.previous_exit);
        // No game is asked for after a cancel.
        if (game.cancel_requested.load()) return std::unexpected(std::string(kCancelled));
        auto launched = launch_cs2(game);
        if (!launched) {
            last_error = launched.error();
            log.write(fmt::format("prepare: no se pudo lanzar CS2 (intento {}/{}): {}", attempt, kLaunchAttempts,
                                  one_line_for_log(last_error)));
            // Also runs after a refused launch, so a game already running ("Only one instance") is
            // ended before the next round.
            kill_cs2(game.children);
            continue;
        }
        auto ready = wait_cs2_ready(game, launched->get());
        launched->reset();  // the start command is watched no longer
        if (ready) return ready;
        // A cancel skips the kill and the remaining rounds.
        if (ready.error() == kCancelled) return ready;
        last_error = ready.error();
        log.write(fmt::format("prepare: CS2 no quedó listo (intento {}/{}): {} — matando CS2 colgado y reintentando",
                              attempt, kLaunchAttempts, one_line_for_log(last_error)));
        kill_cs2(game.children);
    }
    // Only the last round's error reaches the caller; earlier ones are only in the debug log.
    return std::unexpected(last_error);
}

}  // namespace

std::expected<std::unique_ptr<TelnetSession>, std::string> launch_cs2_until_ready(const GameControl& game) {
    auto ready = launch_attempts(game);
    // A round that failed or was cancelled may have asked Steam for a game that is still
    // to come; the launch does not wait for it.
    if (!ready) game.children.late_games.end_owed_games_when_they_show();
    // A success is returned as it is; the watch's requests were answered when the game showed.
    return ready;
}

// Does not check whether the window came to the front; the second line records whether the console
// session is still alive after the window change.
void bring_cs2_to_front(const GameControl& game, const TelnetSession& session) {
    const DebugLog log = game.debug_log();
    log.write("prepare: CS2 listo, trayendo ventana al frente");
    platform::bring_window_to_front(kGameWindowTitle);
    log.write(fmt::format("prepare: tras foreground, telnet vivo={}", session.alive()));
}

// Returns silently without a resource folder or without the file; errors from creating the folder
// and copying the file are dropped.
void install_gsi_config(const GameControl& game) {
    const auto& resource_dir = game.resource_dir;
    if (!resource_dir) return;
    const fs::path name(kGsiConfigName);
    std::error_code ec;
    std::optional<fs::path> source;
    for (const fs::path& candidate :
         {*resource_dir / "resources" / name, *resource_dir / name, *resource_dir / ".." / ".." / "resources" / name}) {
        // The first existing candidate is used; an error while checking one counts as "missing".
        if (fs::exists(candidate, ec)) {
            source = candidate;
            break;
        }
    }
    if (!source) return;
    const fs::path folder = cs2_game_dir(game.settings.steam_root) / "csgo" / "cfg";
    fs::create_directories(folder, ec);
    // Overwrites a copy already in the game's cfg folder, so a changed file replaces the old one.
    fs::copy_file(*source, folder / name, fs::copy_options::overwrite_existing, ec);
}

// Looks in the resource folder first, then in the current directory, under this platform's image
// name; with neither, nothing happens and nothing is logged.
void launch_hud(const GameControl& game) {
    const std::string program_name = platform::native_image_name(game.children.hud_image);
    std::error_code ec;
    std::optional<fs::path> program;
    if (const auto& resource_dir = game.resource_dir; resource_dir && fs::exists(*resource_dir / program_name, ec))
        program = *resource_dir / program_name;
    else if (fs::exists(program_name, ec))
        program = fs::absolute(program_name, ec);
    if (!program) return;
    platform::ProcessOptions process;
    process.argv = {program->string()};
    auto child = platform::ChildProcess::spawn(process);
    if (!child) {
        game.debug_log().write(fmt::format("launch_hud: no se pudo iniciar el HUD {}: {}",
                                           one_line_for_log(path_text(*program)), one_line_for_log(child.error())));
        return;
    }
    // Stored under the slot's lock; replacing the previous child reaps it if it has already ended.
    game.children.hud_process.with_lock([&](auto& slot) { slot = std::move(*child); });
}

}  // namespace reelvane::game
