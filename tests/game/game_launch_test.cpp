// Launch and readiness against the fake Steam and game installed in a temporary Steam library.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "game/game_locations.h"
#include "game_fixture.h"
#include "platform/game.h"
#include "platform/paths.h"
#include "platform/user_folders.h"

using namespace std::chrono_literals;
using namespace reelvane;
using namespace reelvane::game;
using namespace reelvane::testing_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using GameLaunch = GameFixture;

// Sets environment variables for one test and puts the earlier values back.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* earlier = std::getenv(name.c_str());
            saved_.emplace_back(name, earlier ? std::optional<std::string>(earlier) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(GameLaunch, AsksSteamToStartTheGameWithItsArgumentsAndWaitsForTheMenu) {
    // A Steam client of the product's name on this machine is not the test's.
    NamedSleeper someone_elses_steam(platform::ImageNames{}.steam);
    settings_ = {.steam_root = settings_.steam_root, .resolution = "2560x1440", .fps = 240, .use_hud = false};
    game_.set_switches({"--listen-delay-ms", "300", "--menu-delay-ms", "200"});
    // Limits no start through Steam reaches, however slow: this launch must succeed at once.
    options_.port_limit = 30s;
    options_.menu_limit = 30s;
    auto session = launch_cs2_until_ready(control());
    ASSERT_TRUE(session) << session.error() << debug_text();
    EXPECT_TRUE((*session)->alive());

    // Steam got the game's arguments after its own two, without the three that ask for
    // the Workshop Tools (the fake, as the Linux client, crashes at start-up with
    // "-tools"), and started the game in its runtime with them behind its "-steam".
    const std::string port = std::to_string(options_.console_port);
    const std::vector<std::string> arguments = {"-netconport",
                                                port,
                                                "-insecure",
                                                "+r_always_render_all_windows",
                                                "true",
                                                "-w",
                                                "2560",
                                                "-h",
                                                "1440",
                                                "-novid",
                                                "-condebug",
                                                "-conclearlog",
                                                "-allow_third_party_software",
                                                "+fps_max",
                                                "240",
                                                "+cl_draw_only_deathnotices",
                                                "0"};
    ASSERT_EQ(arguments.size(), 17u);
    std::vector<std::string> steam_call = {"-applaunch", "730"};
    steam_call.insert(steam_call.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(fake_steam_calls(game_.library()), std::vector<std::vector<std::string>>{steam_call});
    const auto launches = game_.launches();
    ASSERT_EQ(launches.size(), 1u);
    std::vector<std::string> game_argv = {game_.executable().string(), "-steam"};
    game_argv.insert(game_argv.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(launches[0]["argv"], json(game_argv));
    EXPECT_EQ(launches[0]["cwd"], game_.game_dir().string());
    EXPECT_EQ(launches[0]["env"]["SteamAppId"], "730");

    // The transcript of a launch: the port opens, the program connects once, the menu comes.
    // The fake's X window, up only when a display is there, is no part of it.
    std::vector<std::string> events;
    for (const auto& entry : game_.transcript())
        if (entry["event"] != "window") events.push_back(entry["event"]);
    EXPECT_EQ(events, (std::vector<std::string>{"listening", "connected", "sent"}));
    const std::string log = debug_text();
    for (const std::string& line : std::vector<std::string>{
             "launch_cs2: steam_root=\"" + game_.library().string() + "\"\n",
             "launch_cs2: cs2.exe=" + game_.executable().string() + " exists=true\n",
             "launch_cs2: console.log esperado=" + (game_.game_dir() / "csgo/console.log").string() + "\n",
             "launch_cs2: steam.exe corriendo=false\n", "launch_cs2: args=-netconport " + port + " -insecure",
             "launch_cs2: lanzando con " + (game_.library() / "steam.sh").string() + "\n",
             "launch_cs2: spawn OK, pid=", "wait_cs2_ready: esperando que abra el netconport " + port + "…\n",
             "wait_cs2_ready: telnet conectado tras ", "s, esperando menú principal…\n",
             "wait_cs2_ready: LISTO por 'CSGO_GAME_UI_STATE_MAINMENU' en "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_LT(log.find("launch_cs2: steam_root="), log.find("launch_cs2: cs2.exe="));
}

TEST_F(GameLaunch, APortThatNeverOpensFailsThreeAttemptsWithKillsBetween) {
    game_.set_switches({"--never-listen"});
    const auto start = std::chrono::steady_clock::now();
    auto session = launch_cs2_until_ready(control());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "CS2 no abrió el netconport a tiempo");
    // Each attempt ends at its limit (its log line below says which); the bound only
    // catches a wait that never ends, and holds on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4 * 3 * options_.port_limit);

    // Every attempt started a new game, which the previous attempt's kill had ended.
    EXPECT_TRUE(eventually([&] { return game_.launches().size() == 3; })) << game_.launches().size();
    const std::string log = debug_text();
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_NE(log.find(fmt::format("prepare: CS2 no quedó listo (intento {}/3): CS2 no abrió el netconport a "
                                       "tiempo — matando CS2 colgado y reintentando",
                                       attempt)),
                  std::string::npos);
    EXPECT_EQ(
        count_of(log, "wait_cs2_ready: TIMEOUT: el netconport " + std::to_string(options_.console_port) +
                          " no abrió en 1s. cs2.exe=true\n----- console.log (tail) -----\n> Console initialized.\n"
                          "----- fin -----"),
        3u)
        << log;
    // Each attempt's wait: its start, at least one progress line (how many depends on how
    // often the waiting thread got to run), its time-out.
    const std::string begins =
        "wait_cs2_ready: esperando que abra el netconport " + std::to_string(options_.console_port);
    std::size_t at = 0;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        at = log.find(begins, at);
        ASSERT_NE(at, std::string::npos) << log;
        const std::size_t progress = log.find("wait_cs2_ready: esperando que abra el netconport… ", at);
        const std::size_t timeout = log.find("wait_cs2_ready: TIMEOUT", at);
        ASSERT_NE(timeout, std::string::npos) << log;
        EXPECT_LT(progress, timeout) << log;
        at = timeout;
    }
    EXPECT_FALSE(process_running(state_.game_image));
}

TEST_F(GameLaunch, SteamsOwnFailureEndsEachAttemptAtOnceWithItsError) {
    // Without its runtime the fake Steam prints an error and ends with status 1.
    fs::remove(fake_runtime_entry_point(game_.library()));
    options_.port_limit = 30s;
    auto session = launch_cs2_until_ready(control());
    ASSERT_FALSE(session);
    const std::string steam = (game_.library() / "steam.sh").string();
    const std::string said =
        "fake-steam: Steam Linux Runtime 3.0 (sniper) is not installed in \"" + game_.library().string() + "\"";
    EXPECT_EQ(session.error(), "no se pudo iniciar CS2: " + steam + " terminó con estado 1: " + said);
    EXPECT_EQ(fake_steam_calls(game_.library()).size(), 3u);
    const std::string log = debug_text();
    EXPECT_EQ(count_of(log, "wait_cs2_ready: " + steam +
                                " terminó con estado 1 sin que arrancara CS2\n----- stderr "
                                "(tail) -----\n> " +
                                said + "\n----- fin -----\n"),
              3u)
        << log;
    EXPECT_EQ(count_of(log, "TIMEOUT"), 0u) << log;
}

// Steam's error output holding lines in the debug log's own format, on both sides of it
// (the file and standard error), and the frame's closing line: each reads as Steam's.
TEST_F(GameLaunch, SteamsErrorOutputCannotForgeLinesOfTheDebugLog) {
    const std::vector<std::string> forged = {
        "2026-12-16 12:00:00.000Z | wait_cs2_ready: LISTO por 'CSGO_GAME_UI_STATE_MAINMENU' en 1s", "----- fin -----",
        "[reelvane] 2026-12-16 12:00:00.000Z | prepare: CS2 listo, trayendo ventana al frente",
        "2026-12-16 12:00:00.000Z | launch_cs2: spawn OK, pid=1"};
    std::string script = "#!/bin/sh\necho 'runtime broken' >&2\n";
    for (const auto& line : forged) script += "printf '%s\\n' \"" + line + "\" >&2\n";
    script += "exit 1\n";
    const fs::path steam = game_.library() / "steam.sh";
    write_file(steam, script);
    fs::permissions(steam, fs::perms::owner_all);
    options_.port_limit = 30s;

    testing::internal::CaptureStderr();
    auto session = launch_cs2_until_ready(control());
    const std::string echoed = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().starts_with("no se pudo iniciar CS2: " + steam.string() + " terminó con estado 1: "))
        << session.error();
    const std::string log = debug_text();
    for (const auto& line : forged) EXPECT_EQ(count_of(log, "\n> " + line + "\n"), 3u) << line << "\n" << log;

    // Every line is the program's own: a time of now (never Steam's), a frame line, or
    // a quoted line.
    const std::regex own_line(R"((\[reelvane\] )?\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}Z \| .*)");
    for (const auto& [name, text] : {std::pair{"file", log}, std::pair{"stderr", echoed}}) {
        SCOPED_TRACE(name);
        std::istringstream lines(text);
        std::size_t frames = 0;
        for (std::string line; std::getline(lines, line);) {
            if (line.starts_with("> ") || line == "----- stderr (tail) -----") continue;
            if (line == "----- fin -----") {
                ++frames;
                continue;
            }
            EXPECT_TRUE(std::regex_match(line, own_line)) << line;
            EXPECT_FALSE(line.starts_with("2026-12-16 12:00:00.000Z") ||
                         line.starts_with("[reelvane] 2026-12-16 12:00:00.000Z"))
                << line;
        }
        EXPECT_EQ(frames, 3u) << text;
    }
}

TEST_F(GameLaunch, AMenuThatNeverComesOrAConnectionThatDropsFailsWithTheConsoleTail) {
    // The Steam client the test runs under its own name is the one reported.
    NamedSleeper steam(state_.steam_image);
    for (const std::vector<std::string>& fault :
         {std::vector<std::string>{"--no-menu-marker"}, std::vector<std::string>{"--close-in-wait", "menu"}}) {
        SCOPED_TRACE(fault[0]);
        std::error_code ignored;
        fs::remove(resources_ / "recording-debug.log", ignored);
        fs::remove(game_.executable().parent_path() / "launches.jsonl", ignored);
        game_.set_switches(fault);
        // A dropped connection must end each wait at its next poll, long before a menu
        // limit this long, even on a loaded machine. The port opens within any start's
        // time.
        options_.menu_limit = fault[0] == "--close-in-wait" ? 30s : 1500ms;
        options_.port_limit = 30s;
        const auto start = std::chrono::steady_clock::now();
        auto session = launch_cs2_until_ready(control());
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), "CS2 no quedó listo a tiempo");
        EXPECT_EQ(game_.launches().size(), 3u);
        const std::string log = debug_text();
        EXPECT_EQ(count_of(log, "wait_cs2_ready: TIMEOUT esperando el menú ("), 3u) << log;
        EXPECT_NE(
            log.find("cs2.exe=true steam.exe=true\n----- telnet (tail) -----\n> Network console client connected\n"),
            std::string::npos)
            << log;
        if (fault[0] == "--close-in-wait")
            EXPECT_LT(took, options_.menu_limit) << "a dropped connection ends each wait at its next poll";
        else
            EXPECT_GE(took, 3 * options_.menu_limit);
    }
}

TEST_F(GameLaunch, ACancelDuringTheSecondAttemptEndsTheLaunchAtOnce) {
    game_.set_switches({"--never-listen"});
    // The cancel comes once the second attempt's wait for the port has begun.
    const std::string waiting =
        "wait_cs2_ready: esperando que abra el netconport " + std::to_string(options_.console_port);
    std::thread canceller([&] {
        eventually([&] { return count_of(debug_text(), waiting) == 2; }, 30s);
        state_.cancel_requested = true;
    });
    auto session = launch_cs2_until_ready(control());
    canceller.join();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "cancelado");
    EXPECT_EQ(count_of(debug_text(), waiting), 2u);
    // The second game, which Steam may still have been starting, is the last asked for,
    // and is ended once it shows (maybe before it got to record its start).
    EXPECT_EQ(fake_steam_calls(game_.library()).size(), 2u);
    EXPECT_TRUE(
        eventually([&] { return fake_steam_games(game_.library()) == 2 && state_.late_games.requests_owed() == 0; }));
    EXPECT_TRUE(eventually([&] { return !process_running(state_.game_image); }));
    EXPECT_LE(game_.launches().size(), 2u);
    EXPECT_EQ(count_of(debug_text(), "launch_cs2: spawn OK"), 2u);
    EXPECT_EQ(count_of(debug_text(), "intento 2/3"), 0u) << "no retry line for a cancel";
}

// Steam brings the game up a while after the request: a cancel in between returns at
// once, and the game is ended once it shows.
TEST_F(GameLaunch, ACancelBeforeSteamBringsTheGameUpReturnsAtOnceAndTheGameIsEndedWhenItComes) {
    set_fake_steam_game_delay(game_.library(), 1s);
    options_.port_limit = 30s;
    std::thread canceller([&] {
        eventually([&] { return debug_text().find("launch_cs2: spawn OK") != std::string::npos; }, 30s);
        state_.cancel_requested = true;
    });
    auto session = launch_cs2_until_ready(control());
    canceller.join();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "cancelado");
    EXPECT_EQ(state_.late_games.requests_owed(), 1u) << "the launch returned before the game came";
    // The game comes, and is ended as it shows.
    EXPECT_TRUE(eventually([&] { return fake_steam_games(game_.library()) == 1; }));
    EXPECT_TRUE(eventually([&] { return state_.late_games.requests_owed() == 0; }));
    // The watch's kill does not wait for the game to go.
    EXPECT_TRUE(eventually([&] { return !process_running(state_.game_image); }));
    const std::string log = debug_text();
    for (const std::string line : {"wait_cs2_ready: cancelado\n", "late_cs2_watch: se vigila ",
                                   "late_cs2_watch: cerrado el CS2 pedido a Steam hace ",
                                   "late_cs2_watch: ningún pedido a Steam queda sin CS2; fin de la vigilancia\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("Steam no trajo"), std::string::npos) << log;
    EXPECT_EQ(fake_steam_calls(game_.library()).size(), 1u);
}

TEST_F(GameLaunch, ABareStartIsRefusedAsByTheGamesOwnScript) {
    platform::ProcessOptions bare;
    bare.argv = {game_.executable().string(), "-netconport", std::to_string(options_.console_port)};
    bare.out = platform::Stdio::Pipe;
    auto child = platform::ChildProcess::spawn(bare);
    ASSERT_TRUE(child) << child.error();
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read((*child)->stdout_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    EXPECT_EQ((*child)->wait(), 1);
    EXPECT_EQ(out,
              "\nFATAL: It appears cs2.sh was not launched within the Steam for Linux sniper runtime environment.\n"
              "FATAL: Please consult documentation to ensure correct configuration, aborting.\n\n");
    EXPECT_TRUE(game_.launches().empty());
    EXPECT_TRUE(game_.events("listening").empty());
}

TEST_F(GameLaunch, TheGameStartedWithToolsCrashesAtOnceAsTheLinuxClientDoes) {
    auto child = game_.start(options_.console_port, {"-tools"});
    // The runtime entry point ends with the game's status: 128 + SIGSEGV.
    EXPECT_EQ(child->wait_for(10s), 128 + SIGSEGV);
    EXPECT_EQ(game_.launches().size(), 1u);
    EXPECT_TRUE(game_.events("listening").empty());
    EXPECT_FALSE(process_running(state_.game_image));
}

TEST_F(GameLaunch, OnlyARegularExecutableIsStartedAndOnlyOneGame) {
    const fs::path executable = game_.executable();
    const fs::path real = executable.parent_path() / "cs2-real";
    const std::string where = executable.string();
    fs::rename(executable, real);
    EXPECT_EQ(launch_cs2(control()).error(), "CS2 no encontrado en " + where);

    fs::copy_file(real, executable);
    ::chmod(executable.c_str(), 0644);
    EXPECT_EQ(launch_cs2(control()).error(), "CS2 no válido en " + where + ": no es ejecutable");
    EXPECT_TRUE(fake_steam_calls(game_.library()).empty());

    fs::remove(executable);
    fs::rename(real, executable);
    EXPECT_TRUE(launch_cs2(control()));
    EXPECT_TRUE(eventually([&] { return game_.launches().size() == 1; }));
    EXPECT_EQ(launch_cs2(control()).error(), "ya había un CS2 corriendo al intentar lanzar (Only one instance)");
    EXPECT_NE(debug_text().find("launch_cs2: ABORTA — ya hay un cs2.exe corriendo (evito 'Only one instance')"),
              std::string::npos);
    EXPECT_EQ(game_.launches().size(), 1u);
    EXPECT_EQ(fake_steam_calls(game_.library()).size(), 1u);
}

// Links the library's layout may hold (the library itself, or the game moved to another
// disk and linked back) are resolved before the check; the executable must then lie
// inside the resolved game folder.
TEST_F(GameLaunch, ALinkedLibraryIsStartedAndALinkLeavingItIsRefused) {
    struct Case {
        const char* name;
        // Rearranges the library `library` (under `elsewhere`, another folder) and gives
        // the library setting to use.
        std::function<fs::path(const fs::path& library, const fs::path& elsewhere)> arrange;
        bool started;
    };
    const auto move_and_link = [](const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::rename(from, to);
        fs::create_directory_symlink(to, from);
    };
    const std::vector<Case> cases = {
        {"the library reached through a link",
         [](const fs::path& library, const fs::path& elsewhere) {
             fs::create_directory_symlink(library, elsewhere / "linked-library");
             return elsewhere / "linked-library";
         },
         true},
        {"the game moved to another disk and linked back",
         [&](const fs::path& library, const fs::path& elsewhere) {
             move_and_link(platform::cs2_install_folder(library), elsewhere / "disk2/Counter-Strike Global Offensive");
             return library;
         },
         true},
        {"steamapps moved and linked back",
         [&](const fs::path& library, const fs::path& elsewhere) {
             move_and_link(library / "steamapps", elsewhere / "disk2/steamapps");
             return library;
         },
         true},
        {"the executable linked to a file beside it",
         [](const fs::path& library, const fs::path&) {
             const fs::path executable = cs2_executable_path(library.string());
             fs::rename(executable, executable.parent_path() / "cs2-real");
             fs::create_symlink("cs2-real", executable);
             return library;
         },
         true},
        {"the executable linked out of the library",
         [](const fs::path& library, const fs::path&) {
             const fs::path executable = cs2_executable_path(library.string());
             fs::remove(executable);
             fs::create_symlink(FAKE_GAME_PATH, executable);
             return library;
         },
         false},
        {"the binary folder linked out of the game folder",
         [&](const fs::path& library, const fs::path& elsewhere) {
             move_and_link(platform::cs2_install_folder(library) / "game/bin", elsewhere / "bin");
             return library;
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeGameInstall game;
        ScratchDir elsewhere;
        settings_.steam_root = c.arrange(game.library(), elsewhere.path()).string();
        std::error_code ignored;
        fs::remove(resources_ / "recording-debug.log", ignored);
        auto launched = launch_cs2(control());
        const std::string executable = cs2_executable_path(settings_.steam_root).string();
        if (c.started) {
            EXPECT_TRUE(launched) << launched.error();
            EXPECT_TRUE(eventually([&] { return game.launches().size() == 1; }));
            EXPECT_TRUE(eventually([&] { return process_running(state_.game_image); }));
        } else {
            EXPECT_EQ(launched.error(), "CS2 no válido en " + executable + ": está fuera de la biblioteca de Steam");
            EXPECT_NE(debug_text().find("launch_cs2: RECHAZADO — está fuera de la biblioteca de Steam"),
                      std::string::npos);
            EXPECT_TRUE(fake_steam_calls(game.library()).empty());
        }
        kill_cs2(state_);
    }
}

TEST_F(GameLaunch, TheSteamCommandIsFoundBesideTheLibraryOnThePathOrInTheHomeFolder) {
    ScratchDir scratch;
    const fs::path path_folder = scratch / "bin";
    const fs::path home_steam = scratch / "home/.steam/steam";
    fs::create_directories(path_folder);
    fs::create_directories(home_steam);
    ScopedEnvironment environment({{"PATH", path_folder.string()}, {"HOME", (scratch / "home").string()}});
    const fs::path library_steam = game_.library() / "steam.sh";
    const fs::path steam = FAKE_STEAM_PATH;
    fs::copy_file(steam, path_folder / "steam");
    fs::copy_file(steam, home_steam / "steam.sh");

    // Each case removes the command found before; the fake Steam records its calls in
    // its own folder.
    struct Case {
        fs::path found;
        fs::path removed_after;
    };
    for (const Case& c : std::vector<Case>{{game_.library(), library_steam},
                                           {path_folder, path_folder / "steam"},
                                           {home_steam, home_steam / "steam.sh"}}) {
        SCOPED_TRACE(c.found);
        auto launched = launch_cs2(control());
        EXPECT_TRUE(launched) << launched.error();
        EXPECT_TRUE(eventually([&] { return fake_steam_calls(c.found).size() == 1; }));
        // Only the library's own Steam finds the game; wait for it before ending it.
        if (c.found == game_.library()) {
            EXPECT_TRUE(eventually([&] { return game_.launches().size() == 1; }));
        }
        kill_cs2(state_);
        fs::remove(c.removed_after);
    }

    const std::string missing = "Steam no encontrado (se buscó: " + library_steam.string() + ", steam en PATH, " +
                                (home_steam / "steam.sh").string() + ")";
    EXPECT_EQ(launch_cs2(control()).error(), missing);
    EXPECT_NE(debug_text().find("launch_cs2: ABORTA — " + missing + "\n"), std::string::npos) << debug_text();
    std::this_thread::sleep_for(100ms);
    for (const fs::path& folder : {game_.library(), path_folder, home_steam})
        EXPECT_EQ(fake_steam_calls(folder).size(), 1u) << folder << ": nothing more was started";
    EXPECT_FALSE(process_running(state_.game_image));
}

TEST_F(GameLaunch, TheHudConfigIsCopiedAndTheHudProgramStarted) {
    install_gsi_config(control());
    const fs::path installed = cs2_game_dir(settings_.steam_root) / "csgo" / "cfg" / std::string(kGsiConfigName);
    EXPECT_FALSE(fs::exists(installed)) << "no source file, nothing done";
    write_file(resources_ / std::string(kGsiConfigName), "second choice");
    write_file(resources_ / "resources" / std::string(kGsiConfigName), "first choice");
    install_gsi_config(control());
    EXPECT_EQ(read_file(installed), "first choice");

    const auto hud_started = [&] { return state_.hud_process.with_lock([](auto& child) { return bool(child); }); };
    launch_hud(control());
    EXPECT_FALSE(hud_started()) << "no HUD program";
    EXPECT_EQ(debug_text().find("launch_hud"), std::string::npos) << "a missing HUD program is no failure";

    // The HUD program the product's servers hand out is a Windows program: it is there,
    // but does not start here, which leaves one line.
    const fs::path program = resources_ / platform::native_image_name(state_.hud_image);
    struct Case {
        std::string content;
        fs::perms mode;
        std::string error;
    };
    for (const Case& c :
         std::vector<Case>{{std::string("MZ\x90\0\3\0\0\0PE\0\0", 12), fs::perms::owner_all, "Exec format error"},
                           {"#!/bin/sh\n", fs::perms::owner_read, "Permission denied"}}) {
        SCOPED_TRACE(c.error);
        std::error_code ignored;
        fs::remove(resources_ / "recording-debug.log", ignored);
        write_file(program, c.content);
        fs::permissions(program, c.mode);
        launch_hud(control());
        EXPECT_FALSE(hud_started());
        const std::string line = "launch_hud: no se pudo iniciar el HUD " + program.string() + ": " + program.string() +
                                 ": " + c.error + "\n";
        EXPECT_EQ(count_of(debug_text(), "launch_hud"), 1u) << debug_text();
        EXPECT_NE(debug_text().find(line), std::string::npos) << debug_text();
    }

    // A program that runs is started and kept.
    write_file(program, "#!/bin/sh\nsleep 30\n");
    fs::permissions(program, fs::perms::owner_all);
    launch_hud(control());
    EXPECT_TRUE(state_.hud_process.with_lock([](auto& child) { return child && child->running(); }));
    EXPECT_TRUE(eventually([&] { return process_running(state_.hud_image); }));
}

}  // namespace
