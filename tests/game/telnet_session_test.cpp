// The console session against the fake game: markers, the demo wait, the fault switches.
#include <gtest/gtest.h>

#include "common/utf8_text.h"
#include "game/console_commands.h"
#include "game/telnet_session.h"
#include "game_fixture.h"

using namespace std::chrono_literals;
using namespace reelvane;
using namespace reelvane::game;
using namespace reelvane::testing_support;
namespace fs = std::filesystem;

namespace {

// A marker list holding only the main menu marker, passed to every wait that needs the game's
// menu.
const std::vector<std::string> kMenu{std::string(kMainMenuMarker)};
// The fake game's last startup line; tests wait for it so that all earlier console output has
// already reached the session.
const std::vector<std::string> kLastLine{"Steam Net connected to relay network"};

// Each test calls connect first: it starts the fake game on the console port and keeps both the
// process and the session in the fixture until the test ends.
class ConsoleSession : public GameFixture {
protected:
    // Starts the fake game with `switches` and connects to its console.
    void connect(const std::vector<std::string>& switches = {}) {
        game_.set_switches(switches);
        // The count is taken before the start, so the wait below sees this start's listening
        // event, not one left by an earlier round on another port.
        const auto listened = game_.events("listening").size();
        child_ = game_.start(options_.console_port);
        ASSERT_TRUE(eventually([&] { return game_.events("listening").size() == listened + 1; }));
        auto session = TelnetSession::connect(options_.console_port, options_.console);
        ASSERT_TRUE(session) << session.error();
        session_ = std::move(*session);
    }
    // Waits up to 3 s for the first of `markers`, honouring the state's cancel flag; a failure is
    // recorded here and yields nullopt, so the caller's comparison fails as well.
    std::optional<std::string> wait(const std::vector<std::string>& markers) {
        auto found = wait_console_markers(*session_, markers, 3s, state_.cancel_requested);
        EXPECT_TRUE(found);
        return found ? *found : std::nullopt;
    }
    // The folder name has a space, so playdemo_command has to quote the path for the game to
    // receive it whole.
    fs::path demo() {
        const fs::path path = resources_ / "Demos" / "match one.dem";
        write_file(path, "PBDEMS2");
        return path;
    }

    std::unique_ptr<platform::ChildProcess> child_;
    std::unique_ptr<TelnetSession> session_;
};

TEST_F(ConsoleSession, FindsTheMenuMarkerAlsoWhenItCameBeforeTheWaitOrInTwoReads) {
    // Each round ends its game and takes a fresh port at its end, so the second round's connect
    // starts a new game and does not reach the old one.
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "split marker" : "whole marker");
        // With a poll this long, a wait that did not find the marker at its first look
        // would take the whole poll.
        options_.console.poll = 10s;
        connect(split ? std::vector<std::string>{"--split-marker"} : std::vector<std::string>{});
        ASSERT_FALSE(HasFatalFailure());
        // Once the last startup line has been read, the menu marker before it is already buffered,
        // so the wait must find it without polling.
        ASSERT_TRUE(eventually([&] { return session_->find_marker(kLastLine).first.has_value(); }));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(wait({"absent", std::string(kMainMenuMarker)}), std::string(kMainMenuMarker));
        // Half of the 10 s poll: a wait that missed the marker at its first look and polled once
        // would take at least 10 s and fail this check.
        EXPECT_LT(std::chrono::steady_clock::now() - start, options_.console.poll / 2) << "found at the first look";
        session_.reset();
        platform::kill_process_tree(state_.game_image);
        child_.reset();
        options_.console_port = obs::testing::free_port();
    }
}

TEST_F(ConsoleSession, CommandsGoOutByteForByteWithOneLineFeedAndAPause) {
    connect();
    // Doubled spaces and both quote kinds must reach the game unchanged.
    const std::string command = "echo \"two  words\" 'and' \"quotes\"";
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(session_->send(command));
    // send returns only after its pause, so two sends in a row are at least send_pause apart.
    EXPECT_GE(std::chrono::steady_clock::now() - start, options_.console.send_pause);
    ASSERT_TRUE(session_->send("status"));
    // The fake records commands as they arrive, so the test waits for both before it compares
    // them.
    ASSERT_TRUE(eventually([&] { return game_.events("command").size() == 2; }));
    EXPECT_EQ(game_.events("command"), (std::vector<std::string>{command, "status"}));
}

TEST_F(ConsoleSession, TheDemoMarkerComesOnlyForAPlaydemoOfAnExistingFile) {
    connect({"--demo-delay-ms", "50"});
    const std::atomic<bool>& cancel = state_.cancel_requested;
    ASSERT_TRUE(session_->send("playdemo \"/nowhere/missing.dem\""));
    const auto start = std::chrono::steady_clock::now();
    // A missing file never brings the marker, so the wait runs out its whole limit; the logged
    // "(1s)" shows the fixture's demo limit is 1 s.
    EXPECT_EQ(wait_demo_loaded(debug_log(), *session_, cancel, state_.game_image).error(), "La demo no cargó a tiempo");
    EXPECT_GE(std::chrono::steady_clock::now() - start, options_.console.demo_load_limit);
    EXPECT_NE(debug_text().find("wait_demo_loaded: TIMEOUT (1s). cs2.exe=true\n----- telnet (tail) -----\n"),
              std::string::npos)
        << debug_text();
    EXPECT_NE(debug_text().find("couldn't open file /nowhere/missing.dem\n"), std::string::npos);
    // The telnet tail is logged with its carriage returns removed.
    EXPECT_EQ(debug_text().find('\r'), std::string::npos);

    ASSERT_TRUE(session_->send(playdemo_command(demo()).value()));
    EXPECT_TRUE(wait_demo_loaded(debug_log(), *session_, cancel, state_.game_image));
    EXPECT_NE(debug_text().find("wait_demo_loaded: demo cargada\n"), std::string::npos);
    EXPECT_EQ(game_.events("command").back(), "playdemo \"" + demo().string() + "\"");
}

TEST_F(ConsoleSession, AnInjectedPathNeverReachesTheGame) {
    connect();
    // Unrefused, this path would make the game run "quit" as a command of its own.
    const fs::path sly = resources_ / "Demos" / "a.dem\"; quit; \"b.dem";
    write_file(sly, "PBDEMS2");
    ASSERT_FALSE(playdemo_command(sly));
    ASSERT_TRUE(session_->send("status"));
    ASSERT_TRUE(eventually([&] { return game_.events("command").size() == 1; }));
    EXPECT_EQ(game_.events("command"), std::vector<std::string>{"status"});
}

TEST_F(ConsoleSession, AConnectionClosedDuringTheDemoWaitEndsItAtTheNextPoll) {
    // A limit far beyond the next poll, even on a loaded machine.
    options_.console.demo_load_limit = 30s;
    // The fake closes the connection while the demo wait runs; the wait notices at its next poll
    // and gives up long before its 30 s limit.
    connect({"--close-in-wait", "demo"});
    ASSERT_TRUE(session_->send(playdemo_command(demo()).value()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait_demo_loaded(debug_log(), *session_, state_.cancel_requested, state_.game_image).error(),
              "La demo no cargó a tiempo");
    EXPECT_LT(std::chrono::steady_clock::now() - start, options_.console.demo_load_limit / 2);
    EXPECT_FALSE(session_->alive());
    // After the close, a write fails with the socket's error text instead of blocking.
    EXPECT_EQ(session_->send("status").error(), "telnet write: Broken pipe");
}

TEST_F(ConsoleSession, ACancelIsSeenWithinOnePollEvenWithTheMarkerPresent) {
    options_.console.demo_load_limit = 30s;
    connect({"--no-demo-marker"});
    ASSERT_EQ(wait(kMenu), kMenu[0]);
    state_.cancel_requested = true;
    // The menu marker is already buffered, yet a set cancel wins: the flag is checked before the
    // markers.
    EXPECT_EQ(wait_console_markers(*session_, kMenu, 3s, state_.cancel_requested).error(), "cancelado");
    state_.cancel_requested = false;

    ASSERT_TRUE(session_->send(playdemo_command(demo()).value()));
    std::chrono::steady_clock::time_point cancelled_at;
    // Cancels 200 ms into the demo wait; with --no-demo-marker the marker never arrives, so only
    // the cancel can end the wait.
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancelled_at = std::chrono::steady_clock::now();
        state_.cancel_requested = true;
    });
    EXPECT_EQ(wait_demo_loaded(debug_log(), *session_, state_.cancel_requested, state_.game_image).error(),
              "cancelado");
    const auto noticed = std::chrono::steady_clock::now();
    canceller.join();
    // Seen at the wait's next poll (20 ms), a bound that holds on a loaded machine, and
    // long before the demo limit.
    EXPECT_LT(noticed - cancelled_at, options_.console.demo_load_limit / 6);
}

TEST_F(ConsoleSession, AFloodKeepsTheLast256KiBAndCountsEveryByte) {
    // 300 KiB is more than the 256 KiB the session keeps, so the oldest text is dropped while
    // received_bytes still counts every byte.
    connect({"--flood-kib", "300"});
    ASSERT_EQ(wait(kLastLine), kLastLine[0]);
    const std::string log = read_file(game_.game_dir() / "csgo" / "console.log");
    // Everything in console.log after its first line is what the console sent to the session.
    const std::string sent = log.substr(std::string("Console initialized.\r\n").size());
    ASSERT_GT(sent.size(), 300'000u);
    EXPECT_EQ(session_->received_bytes(), sent.size());
    // With no markers asked for, find_marker's second value is the size of the kept text, capped
    // at kConsoleTextLimit.
    EXPECT_EQ(session_->find_marker({}).second, kConsoleTextLimit);
    // The kept text has no carriage returns, so the log's last kConsoleTextLimit bytes are
    // compared with theirs removed.
    EXPECT_EQ(session_->tail(kConsoleTextLimit), strip_carriage_returns(sent.substr(sent.size() - kConsoleTextLimit)));
    // The marker came after the flood, so it is still kept.
    EXPECT_EQ(wait(kMenu), kMenu[0]);
}

TEST_F(ConsoleSession, ACharacterSplitAcrossWritesStaysValidText) {
    connect({"--split-utf8"});
    ASSERT_EQ(wait(kLastLine), kLastLine[0]);
    const std::string text = session_->tail(4000);
    EXPECT_TRUE(is_valid_utf8(text));
    // The character cut across two writes shows as the replacement character rather than being
    // rejoined, and the text stays valid UTF-8.
    EXPECT_NE(text.find("Price: \xEF\xBF\xBD"), std::string::npos) << text;
    EXPECT_EQ(text.find("€"), std::string::npos);
}

TEST_F(ConsoleSession, AGameThatStopsReadingMakesTheSendFailInsteadOfHanging) {
    connect({"--stop-reading"});
    // 32 << 20 is 33,554,432 bytes, far more than the connection can take while the game reads
    // nothing, so the write has to block.
    const std::string huge(32 << 20, 'x');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(session_->send(huge).error(), "telnet write: Connection timed out");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, options_.console.send_limit);
    // The failure comes no sooner than send_limit and within 5 s after it.
    EXPECT_LT(took, options_.console.send_limit + 5s);  // ends near its limit, never hangs
}

}  // namespace
