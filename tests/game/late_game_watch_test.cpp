// The watch that ends a game Steam brings after its launch gave it up, against the fake
// Steam and game.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "game_fixture.h"
#include "held_game.h"

using namespace std::chrono_literals;
using namespace reelvane;
using namespace reelvane::game;
using namespace reelvane::testing_support;

namespace {

using LateGames = GameFixture;

// A game given up is ended when it shows within its request's limit; one slower than the
// limit is no longer looked for and stays.
TEST_F(LateGames, AGameGivenUpIsEndedWhenItShowsWithinTheLimit) {
    struct Case {
        const char* name;
        std::chrono::milliseconds game_delay;
        std::chrono::milliseconds steam_limit;
        bool ended;
        const char* line;
    };
    for (const Case& c : std::vector<Case>{
             {"within the limit", 300ms, 5s, true, "late_cs2_watch: cerrado el CS2 pedido a Steam hace "},
             {"later than the limit", 1500ms, 500ms, false, "late_cs2_watch: Steam no trajo el CS2 pedido hace "}}) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove(resources_ / "recording-debug.log", ignored);
        const std::size_t games_before = fake_steam_games(game_.library());
        set_fake_steam_game_delay(game_.library(), c.game_delay);
        options_.steam_limit = c.steam_limit;
        ASSERT_TRUE(launch_cs2(control()));
        EXPECT_EQ(state_.late_games.requests_owed(), 1u);
        state_.late_games.end_owed_games_when_they_show();
        EXPECT_NE(debug_text().find("late_cs2_watch: se vigila "), std::string::npos) << debug_text();
        ASSERT_TRUE(eventually([&] { return fake_steam_games(game_.library()) == games_before + 1; }));
        EXPECT_TRUE(eventually([&] { return state_.late_games.requests_owed() == 0; }));
        if (c.ended) {
            // The watch's kill does not wait for the game to go.
            EXPECT_TRUE(eventually([&] { return !process_running(state_.game_image); }));
        } else {
            EXPECT_TRUE(eventually([&] { return process_running(state_.game_image); }));
            // Nothing looks for it any more.
            EXPECT_FALSE(eventually([&] { return !process_running(state_.game_image); }, 20 * options_.port_poll));
            kill_cs2(state_);
        }
        EXPECT_NE(debug_text().find(c.line), std::string::npos) << debug_text();
    }
}

// A launch that asks Steam again takes the watch over: neither its game nor the earlier
// request's, which Steam brings meanwhile, is ended by the watch.
TEST_F(LateGames, ANewRequestStopsTheWatch) {
    set_fake_steam_game_delay(game_.library(), 500ms);
    options_.steam_limit = 10s;
    ASSERT_TRUE(launch_cs2(control()));
    state_.late_games.end_owed_games_when_they_show();
    ASSERT_TRUE(launch_cs2(control()));
    EXPECT_NE(debug_text().find("late_cs2_watch: un nuevo lanzamiento pide CS2 a Steam; se deja de vigilar (1 "
                                "pedido(s) sin CS2)\n"),
              std::string::npos)
        << debug_text();
    ASSERT_TRUE(eventually([&] { return fake_steam_games(game_.library()) == 2; }));
    ASSERT_TRUE(eventually([&] { return process_running(state_.game_image); }));
    EXPECT_FALSE(eventually([&] { return !process_running(state_.game_image); }, 20 * options_.port_poll));
    EXPECT_EQ(state_.late_games.requests_owed(), 2u);
    // The job's own kill ends both games and so answers both requests: nothing is left
    // to watch.
    kill_cs2(state_);
    EXPECT_EQ(state_.late_games.requests_owed(), 0u);
    state_.late_games.end_owed_games_when_they_show();
    EXPECT_EQ(count_of(debug_text(), "late_cs2_watch: se vigila "), 1u) << debug_text();
    EXPECT_NE(debug_text().find("kill_cs2: cerrado el CS2 pedido a Steam hace "), std::string::npos) << debug_text();
}

// Steam starts one game of an app: the game a launch finds answers the request of an
// earlier launch that it still owed too, so nothing is left to end a game the user
// starts later.
TEST_F(LateGames, AGameALaunchFindsAnswersEveryRequestOwed) {
    auto& watch = state_.late_games;
    watch.add_request(1min);
    watch.stop_ending_games();
    watch.add_request(1min);
    ASSERT_EQ(watch.requests_owed(), 2u);
    watch.answer_owed_requests();
    EXPECT_EQ(watch.requests_owed(), 0u);
    watch.end_owed_games_when_they_show();
    EXPECT_EQ(debug_text().find("late_cs2_watch: se vigila "), std::string::npos) << debug_text();
}

// The job's kill of a game that outlives it holds nobody else: while it waits for the
// game to go, the next launch hands the watch off and asks Steam, and the owed requests
// are counted. Once done, the kill answers only the request made before it.
TEST_F(LateGames, AKillInProgressHoldsNeitherTheNextLaunchNorTheCount) {
    auto held = HeldGame::start(state_.game_image);
    if (!held) GTEST_SKIP() << "no game held in a namespace of its own: " << held.error();
    auto& watch = state_.late_games;
    watch.add_request(1min);
    std::atomic<bool> killed{false};
    std::jthread kill([&] {
        kill_cs2(state_);
        killed = true;
    });
    const bool hit = eventually([&] { return (*held)->hit(); });
    watch.stop_ending_games();
    watch.add_request(1min);
    const std::size_t owed = watch.requests_owed();
    const bool kill_in_progress = !killed;
    (*held)->let_go();
    kill.join();
    EXPECT_TRUE(hit) << "the kill did not reach the game";
    EXPECT_TRUE(kill_in_progress) << "the launch or the count waited for the kill";
    EXPECT_EQ(owed, 2u);
    EXPECT_EQ(watch.requests_owed(), 1u) << "the kill answers the request made before it, and only that one";
    EXPECT_NE(debug_text().find("kill_cs2: cerrado el CS2 pedido a Steam hace "), std::string::npos) << debug_text();
}

// A game that outlives its kills is one game: two kills at once and one after them
// answer one request between them, and the watch, which kills it again at every poll,
// answers no more.
TEST_F(LateGames, KillsOfOneGameStillDyingAnswerOneRequest) {
    auto held = HeldGame::start(state_.game_image);
    if (!held) GTEST_SKIP() << "no game held in a namespace of its own: " << held.error();
    auto& watch = state_.late_games;
    for (int i = 0; i < 3; ++i) watch.add_request(1min);
    {
        std::jthread first([&] { watch.end_games("prepare", {.limit = 0ms}); });
        std::jthread second([&] { watch.end_games("prepare", {.limit = 0ms}); });
    }
    ASSERT_TRUE(eventually([&] { return (*held)->hit(); })) << "the kills did not reach the game";
    watch.end_games("prepare", {.limit = 0ms});
    EXPECT_EQ(watch.requests_owed(), 2u) << debug_text();
    watch.end_owed_games_when_they_show();
    EXPECT_FALSE(eventually([&] { return watch.requests_owed() < 2; }, 20 * kPoll)) << debug_text();
    EXPECT_TRUE(process_running(state_.game_image));
    EXPECT_EQ(count_of(debug_text(), "prepare: cerrado el CS2 pedido a Steam hace "), 1u) << debug_text();
    EXPECT_EQ(debug_text().find("ningún pedido a Steam queda sin CS2"), std::string::npos) << debug_text();
    (*held)->let_go();
}

}  // namespace
