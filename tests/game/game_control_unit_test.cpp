// Game locations, the debug log, the launch arguments, the playdemo command and the
// console session's text keeping over a local socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "../shell_dispatch/stderr_file.h"
#include "common/utf8_text.h"
#include "game/console_commands.h"
#include "game/debug_log.h"
#include "game/game_launch.h"
#include "game/game_locations.h"
#include "game/telnet_session.h"
#include "platform/game.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace reelvane;
using namespace reelvane::game;
using namespace reelvane::testing_support;

namespace {

// Every location is a fixed path under the library's steamapps/common game folder.
TEST(GameLocations, FollowTheSteamLibrary) {
    const fs::path game = "/games/Steam/steamapps/common/Counter-Strike Global Offensive/game";
    EXPECT_EQ(cs2_game_dir("/games/Steam"), game);
    EXPECT_EQ(console_log_path("/games/Steam"), game / "csgo/console.log");
    EXPECT_EQ(workshop_tools_dir("/games/Steam"), game / "bin/linuxsteamrt64");
    EXPECT_EQ(cs2_executable_path("/games/Steam"), game / "bin/linuxsteamrt64/cs2");
}

// Only a regular file with execute permission at the executable's place counts: no folder, an
// empty binary folder, a folder in its place, and a file with mode 0644 all read as not installed.
TEST(GameLocations, OnlyAnExecutableGameCountsAsReadyForJobs) {
    ScratchDir dir;
    const std::string library = (dir / "steam").string();
    const fs::path executable = cs2_executable_path(library);
    EXPECT_FALSE(workshop_tools_installed(library)) << "no game folder";
    fs::create_directories(executable.parent_path());
    EXPECT_FALSE(workshop_tools_installed(library)) << "empty binary folder";
    fs::create_directory(executable);
    EXPECT_FALSE(workshop_tools_installed(library)) << "a folder in the executable's place";
    fs::remove(executable);
    write_file(executable, "#!/bin/sh\n");
    ::chmod(executable.c_str(), 0644);
    EXPECT_FALSE(workshop_tools_installed(library)) << "not executable";
    ::chmod(executable.c_str(), 0755);
    EXPECT_TRUE(workshop_tools_installed(library));
}

TEST(LaunchArguments, CarryTheSettingsInTheirFixedPlaces) {
    const std::vector<std::string> expected = {"-netconport",
                                               "2121",
                                               "-insecure",
                                               "-tools",
                                               "-noassetbrowser",
                                               "+install_dlc_workshoptools_cvar",
                                               "1",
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
                                               "144",
                                               "+cl_draw_only_deathnotices",
                                               "0"};
    // The defaults below are read by position: index 1 is the port, 10 and 12 the width and
    // height, 18 the fps limit and 20 the value after "+cl_draw_only_deathnotices".
    EXPECT_EQ(cs2_arguments({.resolution = "2560x1440", .fps = 144, .use_hud = false}, 2121, nullptr), expected);
    auto defaults = cs2_arguments({}, 4000, nullptr);
    EXPECT_EQ(defaults[1], "4000");
    EXPECT_EQ(defaults[10], "1920");
    EXPECT_EQ(defaults[12], "1080");
    EXPECT_EQ(defaults[18], "60");
    EXPECT_EQ(defaults[20], "1");
}

// The 21 launch arguments shrink to 17: "-tools", "-noassetbrowser",
// "+install_dlc_workshoptools_cvar" and the value after it are dropped, and the rest keep their
// order.
TEST(LaunchArguments, HereLeaveOutTheWorkshopToolsOnesAndKeepTheRestInOrder) {
    const struct {
        std::vector<std::string> windows;
        std::vector<std::string> here;
    } cases[] = {
        {cs2_arguments({.resolution = "2560x1440", .fps = 144, .use_hud = false}, 2121, nullptr),
         {"-netconport", "2121", "-insecure", "+r_always_render_all_windows", "true", "-w", "2560", "-h", "1440",
          "-novid", "-condebug", "-conclearlog", "-allow_third_party_software", "+fps_max", "144",
          "+cl_draw_only_deathnotices", "0"}},
        // The console variable's value goes with it, whatever it is; one at the end has none.
        {{"-w", "1", "+install_dlc_workshoptools_cvar", "0", "-h", "2", "+install_dlc_workshoptools_cvar"},
         {"-w", "1", "-h", "2"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::game_arguments(c.windows), c.here);
}

// Accepted settings are used as given and log nothing; anything else falls back to 1920x1080 and
// logs one line, so "16384x240" passes while "100x100", "99999x1080", spaces, a sign or a trailing
// command do not.
TEST(LaunchArguments, OnlyDigitsTimesDigitsWithinBoundsIsTakenAsTheResolution) {
    ScratchDir dir;
    const struct {
        std::string setting;
        std::string size;
        bool logged;
    } cases[] = {
        {"2560x1440", "2560x1440", false},     {"1280x720", "1280x720", false},   {"16384x240", "16384x240", false},
        {"1280", "1920x1080", true},           {"1600x900x2", "1920x1080", true}, {" 1600 x 900", "1920x1080", true},
        {"99999x1080", "1920x1080", true},     {"100x100", "1920x1080", true},    {"1920x-1080", "1920x1080", true},
        {"1920x1080;quit", "1920x1080", true},
    };
    for (const auto& c : cases) {
        std::error_code ignored;
        // The log is removed before each case so the check sees only that case's line; the
        // error_code keeps a missing file from throwing.
        fs::remove(dir / "recording-debug.log", ignored);
        DebugLog log{dir.path()};
        EXPECT_EQ(cs2_resolution(c.setting, &log).text(), c.size) << c.setting;
        const std::string lines = read_file(dir / "recording-debug.log");
        EXPECT_EQ(lines.find("no válida, se usa 1920x1080") != std::string::npos, c.logged) << lines;
    }
}

TEST(DebugLine, IsUtcWithMillisecondsAndKeepsOnlyLineFeedsRaw) {
    using namespace std::chrono;
    const auto time = sys_days(year(2026) / 12 / 15) + 10h + 3min + 55s + 42ms;
    // The time is formatted in UTC to the millisecond, and a line feed inside the message stays as
    // it is.
    EXPECT_EQ(format_debug_line(time, "a\nb"), "2026-12-15 10:03:55.042Z | a\nb\n");
    // A time before the epoch is printed as the epoch itself.
    EXPECT_EQ(format_debug_line(system_clock::time_point(-5s), "x"), "1970-01-01 00:00:00.000Z | x\n");
    EXPECT_EQ(format_debug_line(time, "demo\r2026-01-01 | forged\x1b[2J\tend").substr(27),
              "demo\\r2026-01-01 | forged\\u001b[2J\\tend\n");
}

TEST(DebugLine, GoesToTheFileAndBehindThePrefixToStandardError) {
    ScratchDir dir;
    reelvane::testing::StderrFile err;
    // A call with a folder writes to that folder's recording-debug.log and to standard error; a
    // call with std::nullopt writes only to standard error.
    recording_debug_log(dir.path(), "first\nsecond");
    recording_debug_log(std::nullopt, "only on stderr");
    recording_debug_log(dir.path(), "third");
    const std::string file = read_file(dir / "recording-debug.log");
    // Three line feeds in the file: two from "first\nsecond" and one from "third".
    ASSERT_EQ(std::count(file.begin(), file.end(), '\n'), 3) << file;
    EXPECT_NE(file.find("Z | first\nsecond\n"), std::string::npos);
    EXPECT_TRUE(file.ends_with("Z | third\n"));
    EXPECT_EQ(file.find("only on stderr"), std::string::npos);
    EXPECT_TRUE(err.wait_for("Z | third\n", 1s));
    const std::string echoed = err.text();
    EXPECT_NE(echoed.find("[reelvane] 20"), std::string::npos);
    // The "[reelvane] " prefix starts each entry on standard error, and not the lines inside an
    // entry: "second" has none, and the next entry's prefix follows it.
    EXPECT_NE(echoed.find("Z | first\nsecond\n[reelvane] "), std::string::npos);
    EXPECT_NE(echoed.find("Z | only on stderr\n"), std::string::npos);
}

// The line breaks of Python's splitlines, which most editors also honour.
std::size_t unicode_line_breaks(const std::string& text) {
    std::size_t breaks = 0;
    // Each mark is counted wherever it occurs and the search resumes past it, so a carriage return
    // followed by a line feed counts as two breaks.
    for (std::string_view mark : {"\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\u0085", "\u2028", "\u2029"})
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size())) ++breaks;
    return breaks;
}

// A demo named to forge a job's success line shows as part of one line, in the file and
// on standard error, to a viewer that splits at Unicode line breaks.
TEST(DebugLine, ADemoNameWithUnicodeLineBreaksStaysOneLine) {
    ScratchDir dir;
    reelvane::testing::StderrFile err;
    const std::string forged = " 2001-01-01 00:00:00.000Z | wait_demo_loaded: demo cargada.dem";
    for (const std::string& name : {"match\u2028" + forged, "match\u2029" + forged, "match\u0085" + forged,
                                    "match\x85" + forged, "match\xe0\x82\x85" + forged}) {
        const std::string message = "prepare: demo " + name;
        SCOPED_TRACE(message);
        std::filesystem::remove(dir / "recording-debug.log");
        recording_debug_log(dir.path(), message);
        const std::string file = read_file(dir / "recording-debug.log");
        EXPECT_TRUE(is_valid_utf8(file)) << file;
        // The only break left must be the entry's closing line feed, so the forged timestamp text
        // after the name stays inside the same line.
        EXPECT_EQ(unicode_line_breaks(file), 1u) << file;
        EXPECT_TRUE(file.ends_with(" 00:00:00.000Z | wait_demo_loaded: demo cargada.dem\n")) << file;
        // Standard error must get the same line as the file, behind the prefix.
        EXPECT_TRUE(err.wait_for("[reelvane] " + file, 1s)) << err.text();
    }
}

// A path is wrapped in double quotes; one holding a quote, semicolon, line feed, carriage return,
// NUL, DEL, invalid UTF-8 or nothing at all is refused with a one-line error.
TEST(PlaydemoCommand, QuotesSafePathsAndRefusesOnesThatWouldInjectCommands) {
    EXPECT_EQ(playdemo_command("/home/u/Demos/match 1 (final).dem").value(),
              "playdemo \"/home/u/Demos/match 1 (final).dem\"");
    EXPECT_EQ(playdemo_command("/d/Ñandú €.dem").value(), "playdemo \"/d/Ñandú €.dem\"");
    for (const std::string& bad :
         std::vector<std::string>{"/d/a\".dem", "/d/a.dem\"; quit; \"", "/d/a;quit.dem", "/d/a\nquit", "/d/a\rquit",
                                  std::string("/d/a\0b", 6), "/d/\x7f.dem", "/d/\xff.dem", ""}) {
        auto refused = playdemo_command(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().starts_with("ruta de demo no válida para la consola: ")) << refused.error();
        EXPECT_EQ(refused.error().find('\n'), std::string::npos);
    }
}

// A session over one end of a local socket pair; the test writes the game's side.
class SessionText : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // fds[0] is handed to the session and fds[1] plays the game; TearDown closes only the
        // game's end.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        game_ = fds[1];
        // A 1 ms send pause and a 5 ms poll keep each test's waits short.
        session_ = TelnetSession::open(fds[0], ConsoleOptions{.send_pause = 1ms, .poll = 5ms});
    }
    void TearDown() override {
        // The session goes first, before the game's end of the socket is closed.
        session_.reset();
        if (game_ >= 0) ::close(game_);
    }
    void game_writes(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE, and the
            // loop resends whatever a partial send left.
            ssize_t n = ::send(game_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void wait_received(std::uint64_t count, bool exactly = true) {
        // Polls up to 1000 times, 2 ms apart; `exactly` is off where replacement characters make
        // the final count vary.
        for (int i = 0; i < 1000 && session_->received_bytes() < count; ++i) std::this_thread::sleep_for(2ms);
        if (exactly)
            ASSERT_EQ(session_->received_bytes(), count);
        else
            ASSERT_GE(session_->received_bytes(), count);
    }
    // Asking for ten bytes more than the limit returns all the text the session keeps.
    std::string text() { return session_->tail(kConsoleTextLimit + 10); }

    int game_ = -1;
    std::unique_ptr<TelnetSession> session_;
};

TEST_F(SessionText, TrimsToTheLimitOnACharacterBoundary) {
    // Whole characters per read (8,190 bytes, one write each), so none is split.
    std::string euros;
    // 2730 three-byte euro signs make 8,190 bytes a write; the loop sends 37 writes, 303,030
    // bytes, waiting for each before the next.
    for (int i = 0; i < 2730; ++i) euros += "€";
    for (std::uint64_t sent = 0; sent < 300'000;) {
        game_writes(euros);
        sent += euros.size();
        wait_received(sent);
    }
    const std::string kept = text();
    EXPECT_LE(kept.size(), kConsoleTextLimit);
    // Trimming to a character boundary of three-byte characters can leave up to two bytes under
    // the limit, hence the range of three.
    EXPECT_GE(kept.size(), kConsoleTextLimit - 3);
    EXPECT_TRUE(is_valid_utf8(kept));
    EXPECT_EQ(kept.substr(0, 3), "€");
    EXPECT_EQ(session_->find_marker({}).second, kept.size());

    const auto before = session_->received_bytes();
    game_writes(std::string(300'000, 'a'));
    wait_received(before + 300'000);
    // 300,000 ASCII bytes push every euro sign out, leaving exactly the limit's worth of 'a'.
    EXPECT_EQ(text(), std::string(kConsoleTextLimit, 'a'));
}

// 14 bytes are sent: "one\r\n" is 5, "two " 4, the euro sign 3 and "\r\n" 2.
TEST_F(SessionText, TailsAndTextSinceDropCarriageReturnsAndStartOnACharacter) {
    game_writes("one\r\ntwo €\r\n");
    wait_received(14);
    EXPECT_EQ(session_->tail(4000), "one\ntwo €\n");
    // The last four bytes sent are the euro sign's last two, the carriage return and the line
    // feed; the cut moves past the partial character and the carriage return is dropped, leaving
    // one line feed.
    EXPECT_EQ(session_->tail(4), "\n") << "the cut fell inside the euro sign";
    const auto before = session_->received_bytes();
    game_writes("three\r\n");
    // 14 earlier bytes plus the 7 of "three\r\n".
    wait_received(21);
    EXPECT_EQ(session_->text_since(before), "three\n");
    // An offset equal to the current count yields empty text.
    EXPECT_EQ(session_->text_since(session_->received_bytes()), "");
}

// The euro sign's three bytes arrive in two reads, each converted on its own, so the split parts
// come out as replacement characters and no euro sign appears.
TEST_F(SessionText, ACharacterSplitBetweenReadsBecomesReplacementCharacters) {
    game_writes("a\xE2\x82");
    wait_received(4, false);  // "a" and replacement characters
    const auto first = session_->received_bytes();
    game_writes("\xAC b");
    wait_received(first + 5, false);
    const std::string kept = text();
    EXPECT_TRUE(is_valid_utf8(kept));
    EXPECT_EQ(kept.find("€"), std::string::npos);
    EXPECT_TRUE(kept.starts_with("a\xEF\xBF\xBD")) << kept;
    EXPECT_TRUE(kept.ends_with("\xEF\xBF\xBD b")) << kept;
}

TEST_F(SessionText, AGameThatHangsUpEndsTheSessionAndItsWaits) {
    game_writes("bye\r\n");
    ::close(game_);
    // Marks the game's end as closed so TearDown does not close it again.
    game_ = -1;
    std::atomic<bool> cancel{false};
    // The hang-up ends the wait long before its 10 s limit, with a value of false (marker not
    // found) rather than an error.
    auto found = wait_console_markers(*session_, {"never"}, 10s, cancel);
    ASSERT_TRUE(found);
    EXPECT_FALSE(*found);
    EXPECT_FALSE(session_->alive());
    EXPECT_EQ(session_->tail(100), "bye\n") << "the text outlives the connection";
    // Once the peer is gone a write fails with the system's Broken pipe message.
    EXPECT_EQ(session_->send("status").error(), "telnet write: Broken pipe");
}

}  // namespace
