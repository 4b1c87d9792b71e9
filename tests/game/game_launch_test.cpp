// Launch and readiness against the fake game installed in a temporary Steam library.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include "game/game_locations.h"
#include "game_fixture.h"

using namespace std::chrono_literals;
using namespace reelvane;
using namespace reelvane::game;
using namespace reelvane::testing_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using GameLaunch = GameFixture;

TEST_F(GameLaunch, StartsTheGameWithItsArgumentsAndEnvironmentAndWaitsForTheMenu) {
    settings_ = {.steam_root = settings_.steam_root, .resolution = "2560x1440", .fps = 240, .use_hud = false};
    game_.set_switches({"--listen-delay-ms", "300", "--menu-delay-ms", "200"});
    auto session = launch_cs2_until_ready(control());
    ASSERT_TRUE(session) << session.error() << debug_text();
    EXPECT_TRUE((*session)->alive());
    EXPECT_TRUE(state_.cs2_process.with_lock([](auto& child) { return child && child->running(); }));

    const auto launches = game_.launches();
    ASSERT_EQ(launches.size(), 1u);
    const std::string port = std::to_string(options_.console_port);
    EXPECT_EQ(launches[0]["argv"],
              json({game_.executable().string(), "-netconport", port, "-insecure", "-tools", "-noassetbrowser",
                    "+install_dlc_workshoptools_cvar", "1", "+r_always_render_all_windows", "true", "-w", "2560",
                    "-h", "1440", "-novid", "-condebug", "-conclearlog", "-allow_third_party_software", "+fps_max",
                    "240", "+cl_draw_only_deathnotices", "0"}));
    EXPECT_EQ(launches[0]["cwd"], game_.game_dir().string());
    EXPECT_TRUE(launches[0]["env"]["LD_LIBRARY_PATH"].get<std::string>().starts_with(
        (game_.game_dir() / "bin/linuxsteamrt64").string()));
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
          "launch_cs2: spawn OK, pid=", "wait_cs2_ready: esperando que abra el netconport " + port + "…\n",
          "wait_cs2_ready: telnet conectado tras 0s, esperando menú principal…\n",
          "wait_cs2_ready: LISTO por 'CSGO_GAME_UI_STATE_MAINMENU' en 0s\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_LT(log.find("launch_cs2: steam_root="), log.find("launch_cs2: cs2.exe="));
}

TEST_F(GameLaunch, APortThatNeverOpensFailsThreeAttemptsWithKillsBetween) {
    game_.set_switches({"--never-listen"});
    const auto start = std::chrono::steady_clock::now();
    auto session = launch_cs2_until_ready(control());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "CS2 no abrió el netconport a tiempo");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3 * options_.port_limit + 2s);

    // Every attempt started a new game, which the previous attempt's kill had ended.
    const auto launches = game_.launches();
    ASSERT_EQ(launches.size(), 3u);
    const std::string log = debug_text();
    for (int attempt = 1; attempt <= 3; ++attempt)
        EXPECT_NE(log.find(fmt::format("prepare: CS2 no quedó listo (intento {}/3): CS2 no abrió el netconport a "
                                       "tiempo — matando CS2 colgado y reintentando",
                                       attempt)),
                  std::string::npos);
    EXPECT_EQ(count_of(log, "wait_cs2_ready: TIMEOUT: el netconport " + std::to_string(options_.console_port) +
                                " no abrió en 1s. cs2.exe=true\n----- console.log (tail) -----\nConsole initialized.\n"
                                "\n----- fin -----"),
              3u)
        << log;
    EXPECT_GE(count_of(log, "wait_cs2_ready: esperando que abra el netconport… 0s | cs2.exe=true"), 3u);
    EXPECT_FALSE(process_running("cs2.exe"));
    EXPECT_FALSE(state_.cs2_process.with_lock([](auto& child) { return bool(child); }));
}

TEST_F(GameLaunch, AMenuThatNeverComesOrAConnectionThatDropsFailsWithTheConsoleTail) {
    for (const std::vector<std::string>& fault : {std::vector<std::string>{"--no-menu-marker"},
                                                  std::vector<std::string>{"--close-in-wait", "menu"}}) {
        SCOPED_TRACE(fault[0]);
        std::error_code ignored;
        fs::remove(resources_ / "recording-debug.log", ignored);
        fs::remove(game_.executable().parent_path() / "launches.jsonl", ignored);
        game_.set_switches(fault);
        const auto start = std::chrono::steady_clock::now();
        auto session = launch_cs2_until_ready(control());
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error(), "CS2 no quedó listo a tiempo");
        EXPECT_EQ(game_.launches().size(), 3u);
        const std::string log = debug_text();
        EXPECT_EQ(count_of(log, "wait_cs2_ready: TIMEOUT esperando el menú ("), 3u) << log;
        EXPECT_NE(log.find("cs2.exe=true steam.exe=false\n----- telnet (tail) -----\nNetwork console client connected\n"),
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
    std::thread canceller([&] {
        eventually([&] { return game_.launches().size() == 2; });
        std::this_thread::sleep_for(100ms);
        state_.cancel_requested = true;
    });
    auto session = launch_cs2_until_ready(control());
    canceller.join();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "cancelado");
    EXPECT_EQ(game_.launches().size(), 2u);
    EXPECT_EQ(count_of(debug_text(), "intento 2/3"), 0u) << "no retry line for a cancel";
}

TEST_F(GameLaunch, OnlyARegularExecutableInsideTheLibraryIsStarted) {
    const fs::path executable = game_.executable();
    const fs::path real = executable.parent_path() / "cs2-real";
    const std::string where = executable.string();
    fs::rename(executable, real);
    EXPECT_EQ(launch_cs2(control()).error(), "CS2 no encontrado en " + where);

    fs::copy_file(real, executable);
    ::chmod(executable.c_str(), 0644);
    EXPECT_EQ(launch_cs2(control()).error(), "CS2 no válido en " + where + ": no es ejecutable");

    fs::remove(executable);
    fs::create_symlink(FAKE_GAME_PATH, executable);
    EXPECT_EQ(launch_cs2(control()).error(), "CS2 no válido en " + where + ": está fuera de la biblioteca de Steam");
    EXPECT_NE(debug_text().find("launch_cs2: RECHAZADO — está fuera de la biblioteca de Steam"), std::string::npos);
    EXPECT_TRUE(game_.launches().empty());

    // A link that stays inside the library is the library's own business.
    fs::remove(executable);
    fs::create_symlink(real, executable);
    EXPECT_TRUE(launch_cs2(control()));
    EXPECT_TRUE(eventually([&] { return game_.launches().size() == 1; }));
    EXPECT_EQ(launch_cs2(control()).error(), "ya había un CS2 corriendo al intentar lanzar (Only one instance)");
    EXPECT_NE(debug_text().find("launch_cs2: ABORTA — ya hay un cs2.exe corriendo (evito 'Only one instance')"),
              std::string::npos);
    EXPECT_EQ(game_.launches().size(), 1u);
}

TEST_F(GameLaunch, TheHudConfigIsCopiedAndTheHudProgramStarted) {
    install_gsi_config(control());
    const fs::path installed = cs2_game_dir(settings_.steam_root) / "csgo" / "cfg" / std::string(kGsiConfigName);
    EXPECT_FALSE(fs::exists(installed)) << "no source file, nothing done";
    write_file(resources_ / std::string(kGsiConfigName), "second choice");
    write_file(resources_ / "resources" / std::string(kGsiConfigName), "first choice");
    install_gsi_config(control());
    EXPECT_EQ(read_file(installed), "first choice");

    launch_hud(control());
    EXPECT_FALSE(state_.hud_process.with_lock([](auto& child) { return bool(child); })) << "no HUD program";
    fs::copy_file(FAKE_GAME_PATH, resources_ / "overdeck");
    launch_hud(control());
    EXPECT_TRUE(state_.hud_process.with_lock([](auto& child) { return child && child->running(); }));
    EXPECT_TRUE(process_running("overdeck.exe"));
}

}  // namespace
