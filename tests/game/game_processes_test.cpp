// The running check and the wait for an earlier game, against the fake game running under
// the test's own image name of the game.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <thread>

#include "game_fixture.h"
#include "held_game.h"
#include "platform/paths.h"

using namespace std::chrono_literals;
using namespace reelvane;
using namespace reelvane::game;
using namespace reelvane::testing_support;
namespace fs = std::filesystem;

namespace {

using GameProcesses = GameFixture;

TEST_F(GameProcesses, TheRunningCheckIgnoresCaseAndEndedGames) {
    const std::string& image = state_.game_image;  // "cs2-t<pid>.exe"
    EXPECT_FALSE(process_running(image));
    auto child = game_.start(obs::testing::free_port());
    ASSERT_TRUE(eventually([&] { return game_.launches().size() == 1; })) << "the runtime starts the game";
    std::string upper = image;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& name : {upper, "Cs2" + image.substr(3)}) EXPECT_TRUE(process_running(name)) << name;
    EXPECT_FALSE(process_running(image.substr(0, image.size() - 4) + "x.exe"));
    EXPECT_FALSE(process_running(image.substr(1)));
    platform::kill_process_tree(image);
    // The killed game may not be collected yet: it must not count as running.
    EXPECT_FALSE(process_running(image));
}

TEST_F(GameProcesses, NoEarlierGameMeansNoWaitAndNoLine) {
    // A wait of even one pause would take this long.
    options_.previous_exit.pause = 10s;
    const auto start = std::chrono::steady_clock::now();
    wait_previous_cs2_exit(debug_log(), state_, state_.cancel_requested, options_.previous_exit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, options_.previous_exit.pause / 2);
    EXPECT_EQ(debug_text(), "");
}

TEST_F(GameProcesses, AnEarlierGameIsEndedAndTheWaitSaysWhen) {
    auto child = game_.start(obs::testing::free_port());
    ASSERT_TRUE(eventually([&] { return game_.launches().size() == 1; }));
    wait_previous_cs2_exit(debug_log(), state_, state_.cancel_requested, options_.previous_exit);
    EXPECT_FALSE(process_running(state_.game_image));
    EXPECT_NE(debug_text().find("Z | prepare: CS2 previo cerrado tras ~20ms\n"), std::string::npos) << debug_text();
}

TEST_F(GameProcesses, AGameThatKeepsComingBackIsKilledEveryFourPollsThenGivenUp) {
    // A game that comes back as soon as it is ended, however loaded the machine: a chain
    // of shells, each waiting for the one below it. When the one below is gone, a shell
    // takes its place at once, with no program to start: it gives itself the game's name
    // (its command name, which the process checks read as a script's name) and notes the
    // start. The innermost starts as the game; four more wait behind it, one more than
    // the kills at polls 0, 4 and 8 use up.
    obs::testing::TempDir folder;
    const fs::path starts = folder.path() / "starts";
    const std::string level = R"(
        if [ "$3" -gt 0 ]; then sh -c "$0" "$0" "$1" "$2" $(($3 - 1)) & wait $!; fi
        printf %s "$1" > /proc/self/comm
        echo >> "$2"
        sleep 30
    )";
    auto keeper =
        platform::ChildProcess::spawn({.argv = {"/bin/sh", "-c", level, level,
                                                platform::native_image_name(state_.game_image), starts.string(), "4"}});
    ASSERT_TRUE(keeper) << keeper.error();
    ASSERT_TRUE(eventually([&] { return process_running(state_.game_image); }));
    options_.previous_exit = {.polls = 10, .kill_every = 4, .pause = 100ms};
    wait_previous_cs2_exit(debug_log(), state_, state_.cancel_requested, options_.previous_exit);
    EXPECT_NE(
        debug_text().find("prepare: ADVERTENCIA — cs2.exe sigue vivo tras 1s de taskkill; no se lanzará un segundo"),
        std::string::npos)
        << debug_text();
    // Ending the keeper's process group ends every shell of the chain: the first start
    // and one after each of the three kills.
    (*keeper)->kill();
    (*keeper)->wait();
    EXPECT_EQ(count_of(read_file(starts), "\n"), 4u);
}

// A game that outlives every kill (stuck in the kernel) keeps the wait polling; a cancel
// ends the wait at its next look, with the game still there, long before its polls (hours
// here) run out.
TEST_F(GameProcesses, ACancelEndsTheWaitForAGameThatOutlivesItsKills) {
    auto held = HeldGame::start(state_.game_image);
    if (!held) GTEST_SKIP() << "no game held in a namespace of its own: " << held.error();
    options_.previous_exit = {.polls = 1'000'000, .kill_every = 4, .pause = 20ms};
    std::atomic<bool> returned{false};
    std::jthread waiting([&] {
        wait_previous_cs2_exit(debug_log(), state_, state_.cancel_requested, options_.previous_exit);
        returned = true;
    });
    const bool hit = eventually([&] { return (*held)->hit(); });
    state_.cancel_requested = true;
    EXPECT_TRUE(hit) << "the wait's kill did not reach the game";
    EXPECT_TRUE(eventually([&] { return returned.load(); }, 1min)) << "the wait did not see the cancel";
    EXPECT_TRUE(process_running(state_.game_image)) << "the wait ended because the game went";
    (*held)->let_go();
    waiting.join();
    EXPECT_NE(debug_text().find("prepare: cancelado tras ~"), std::string::npos) << debug_text();
    EXPECT_EQ(debug_text().find("ADVERTENCIA"), std::string::npos) << debug_text();
}

}  // namespace
