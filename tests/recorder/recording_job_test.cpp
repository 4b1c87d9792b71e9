// Recording jobs through the page methods, against the fake game (a real process with a
// console port) and the fake obs-websocket server installed as the program's OBS.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <optional>
#include <thread>

#include "held_game.h"
#include "https_site.h"
#include "job_fixture.h"
#include "obs_test_support.h"
#include "own_image_names.h"
#include "recorder/job_control.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "shell/window_events.h"
#include "webview/memory_shell.h"

namespace reelvane::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::JobWorld;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// The time scale for the job's timings: at 0.02, a 3000 ms pause shrinks to 60 ms, so each job
// against the fakes runs in a small part of its real time. Tests that need other limits change the
// timings they get from this scale.
constexpr double kScale = 0.02;

// A job event in a line: "progress:<stepId>:<progress>:<message>", "item-complete:<queueId>",
// "error:<queueId>:<message>", "complete", "cancelled".
std::string describe(const webview::MemoryShell::EmittedEvent& event) {
    // Values are dumped as JSON, so a string queue id keeps its quotes ("\"q1\"") while a number
    // stays bare (2). An error without a queueId is keyed by its quoted messageKey, as the
    // workshop tools refusal is. Every other event shortens to its name after "recording:", e.g.
    // "complete".
    const json& p = event.payload;
    if (event.name == "recording:progress")
        return fmt::format("progress:{}:{}:{}", p["stepId"].get<std::string>(), p["progress"].dump(),
                           p["message"].get<std::string>());
    if (event.name == "recording:item-complete") return "item-complete:" + p["queueId"].dump();
    if (event.name == "recording:error")
        return fmt::format("error:{}:{}", p.contains("queueId") ? p["queueId"].dump() : p["messageKey"].dump(),
                           p["message"].get<std::string>());
    return event.name.substr(std::string_view("recording:").size());
}

// The job's events that `shell` emitted, from the `from`th on, as describe() writes them.
std::vector<std::string> job_events_of(const webview::MemoryShell& shell, std::size_t from = 0) {
    // Works on a copy of what the shell emitted. It leaves out the "recording:result:" replies to
    // page calls, since they answer a call rather than report the job; `from` lets a test see only
    // what a later run added.
    std::vector<std::string> out;
    const auto emitted = shell.emitted();
    for (std::size_t i = from; i < emitted.size(); ++i)
        if (emitted[i].name.starts_with("recording:") && !emitted[i].name.starts_with("recording:result:"))
            out.push_back(describe(emitted[i]));
    return out;
}

// setup_step is "setup_demo" for round jobs and "preparing_recording" for the point-of-view and
// death analysis jobs, whose last preparation step carries that id.
std::vector<std::string> preparation(const std::string& remaining, const std::string& setup_step = "setup_demo") {
    return {"progress:init:0:Preparing recording, " + remaining + " remaining",
            "progress:close_processes:10:Closing existing processes",
            "progress:launch_cs2:35:Launching CS2",
            "progress:connect_obs:60:Launching OBS",
            "progress:configure_obs:78:Configuring OBS",
            "progress:" + setup_step + ":78:Preparing CS2 for the demo"};
}

// The game's commands from the first "demo_pause" (the first clip) to the last one
// before the restored input bindings.
std::vector<std::string> clip_commands(const std::vector<std::string>& commands) {
    // If there is no "demo_pause", both iterators are at the end and the result is empty; if no
    // rebind follows, everything up to the end is kept.
    auto first = std::ranges::find(commands, "demo_pause");
    auto restore = std::find(first, commands.end(), "bind \"MOUSE2\" \"+attack2\"");
    return {first, restore};
}

// Takes `a` by value, so a chain of sums builds one vector left to right and leaves the operands
// untouched.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Watches the game until `until`, or until `done` holds: the longest stretch it was seen
// running without a break.
std::chrono::milliseconds longest_game_run(std::chrono::steady_clock::time_point until,
                                           const std::function<bool()>& done = {}) {
    // Polls every 5 ms. up_since is reset whenever the game is not seen, so a game that ends and
    // starts again counts as two runs. `done` lets the watch stop early once every expected game
    // has come and gone; a result under 1 s means each game was ended soon after it showed.
    std::chrono::milliseconds longest{0};
    std::optional<std::chrono::steady_clock::time_point> up_since;
    for (auto now = std::chrono::steady_clock::now(); now < until && !(done && done());
         now = std::chrono::steady_clock::now()) {
        if (testing_support::game_running()) {
            if (!up_since) up_since = now;
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(now - *up_since));
        } else {
            up_since.reset();
        }
        std::this_thread::sleep_for(5ms);
    }
    return longest;
}

class RecordingJob : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test gets the settings and the fake OBS; tests that need another OBS behaviour
        // install the fake again with switches.
        world_.write_settings();
        world_.install_fake_obs();
    }

    json call(std::string_view method, const json& payload = nullptr) {
        // A failed run_recording_method call marks the test failed and yields a null json, so the
        // caller's comparison fails instead of dereferencing an empty reply.
        auto reply = run_recording_method(app_, app_.obs_state(), method, payload);
        EXPECT_TRUE(reply) << reply.error();
        return reply ? *reply : json();
    }
    json start(const json& items) { return call("startRoundRecording", {{"items", items}}); }

    std::vector<std::string> job_events() const { return job_events_of(shell_); }
    // Waits for the next queue's end event (or the one refusal) and for the job flag to clear.
    bool wait_for_end(std::chrono::milliseconds limit = 60s) {
        // Counts end events among all events and compares with ends_seen_, so each call waits for
        // one more end than the last call saw; two ends that arrive between calls are taken by one
        // call. The flag must also be clear, since the end event can be emitted before job_running
        // drops. The workshop tools refusal counts as an end because such a job emits only that.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const auto ends = std::ranges::count_if(job_events(), [](const std::string& e) {
                return e == "complete" || e == "cancelled" || e.starts_with("error:\"workshopToolsMissing\"");
            });
            if (ends > ends_seen_ && !app_.round_rec_state().job_running) {
                ends_seen_ = ends;
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    // Waits until `line` was sent `occurrence` times.
    bool wait_for_event(const std::string& line, std::chrono::milliseconds limit = 30s, long occurrence = 1) {
        // occurrence counts over every event so far, so a loop that starts one job per round asks
        // for round + 1 copies of the same line.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::ranges::count(job_events(), line) >= occurrence) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The chapter files of the video folder, by name.
    std::map<std::string, std::string> chapter_files() const {
        std::map<std::string, std::string> files;
        // Keyed by file name, ".txt" included, so the map orders them by name.
        for (const auto& entry : fs::directory_iterator(world_.videos()))
            if (entry.path().extension() == ".txt") files[entry.path().filename().string()] = read_file(entry.path());
        return files;
    }

    // The number of job ends wait_for_end() has already consumed.
    long ends_seen_ = 0;
    obs::testing::ObsProcessLock lock_;
    ScratchDir scratch_;
    JobWorld world_{scratch_};
    webview::MemoryShell shell_{webview::PermissionSet{}};
    BuildSettings build_{.image_names = testing_support::own_image_names()};
    // App is declared last: it is built from shell_, build_ and world_'s folders and timings, and
    // destroyed before all of them.
    App app_{shell_, build_, App::Folders{world_.resources(), scratch_ / "tmp"}, world_.timings(kScale)};
};

TEST_F(RecordingJob, ThreeItemsOfWhichTheMiddleOneFails) {
    // Only broken.dem goes unreported, so the middle item fails at the demo wait while the other
    // two record.
    world_.install_game({"--no-demo-marker-for", "broken.dem"});
    const auto a = world_.make_demo("a.dem");
    const auto broken = world_.make_demo("broken.dem");
    const auto c = world_.make_demo("c.dem");
    // The queue ids are of three JSON kinds and come back as describe() dumps them. The death
    // entry ends alice's clip at tick 1096, 96 ticks after the round start, and bob's clip runs to
    // 1160. The spaces around " final cut " are trimmed from the file name.
    const json items = {
        {{"queue_id", "q1"},
         {"demo_file", a.string()},
         {"round_number", 3},
         {"players", {{{"name", "alice"}, {"entity_id", 2}}, {{"name", "bob"}, {"entity_id", "3"}}}},
         {"round_data", {{"start_tick", 1000}, {"end_tick", 1160}, {"deaths", {{"alice", 1096, "bob"}}}}}},
        {{"queue_id", 2}, {"demo_file", broken.string()}, {"players", {"carol"}}},
        {{"queue_id", {{"k", 3}}},
         {"demo_file", c.string()},
         {"custom_filename", " final cut "},
         {"players", {"dave"}},
         {"round_data", {{"start_tick", 64}, {"end_tick", 128}}}},
    };
    // The reply only says the job was taken; the items run afterwards, and wait_for_end() waits
    // for them.
    EXPECT_EQ(start(items), json::parse(R"({"started": true, "success": true})"));
    ASSERT_TRUE(wait_for_end()) << ::testing::PrintToString(job_events());

    // At this time scale, alice's clip reports 66 and 100 and bob's 40, 80 and 100. Dave's clip
    // from tick 64 to 128 reports only 100.
    const auto expected =
        preparation("3") +
        std::vector<std::string>{
            "progress:start_recording:80:Starting recording",   "progress:recording:80:Recording player 1/2: alice",
            "progress:recording:66:Recording alice: 66%",       "progress:recording:100:Recording alice: 100%",
            "progress:recording:80:Recording player 2/2: bob",  "progress:recording:40:Recording bob: 40%",
            "progress:recording:80:Recording bob: 80%",         "progress:recording:100:Recording bob: 100%",
            "progress:finish_recording:95:Finishing recording", "item-complete:\"q1\""} +
        preparation("2") + std::vector<std::string>{"error:2:La demo no cargó a tiempo"} + preparation("1") +
        std::vector<std::string>{"progress:start_recording:80:Starting recording",
                                 "progress:recording:80:Recording player 1/1: dave",
                                 "progress:recording:100:Recording dave: 100%",
                                 "progress:finish_recording:95:Finishing recording",
                                 "item-complete:{\"k\":3}",
                                 "complete"};
    EXPECT_EQ(job_events(), expected);

    auto chapters = chapter_files();
    ASSERT_EQ(chapters.size(), 2u) << ::testing::PrintToString(chapters);
    for (const auto& [name, content] : chapters) {
        // The round number 3 appears in the first video's name. Bob's chapter comes at 0:01
        // because alice's clip ends at her death, 96 ticks into the round.
        if (name.starts_with("a_ronda3_"))
            EXPECT_EQ(content, "0:00 alice\n0:01 bob");
        else
            EXPECT_TRUE(name.starts_with("final cut_") && name.size() == std::string("final cut_0000.txt").size() &&
                        content == "0:00 dave")
                << name << ": " << content;
    }

    // The first item's console session: the setup, two clips (the first one switching the
    // view mode, the second paused before it), then the restore commands.
    auto commands = world_.game_commands();
    // game_commands() holds only commands, so the "Playing Demo" line the game sends is not in
    // this list.
    const std::vector<std::string> first_item = {"disconnect",
                                                 "clearall",
                                                 "playdemo \"" + a.string() + "\"",
                                                 "demoui",
                                                 "unbind mouse2",
                                                 "unbind mouse1",
                                                 "cl_clock_correction 0",
                                                 "demo_timescale 1",
                                                 "host_timescale 1",
                                                 "host_framerate 0",
                                                 "demo_pause",
                                                 "demo_gototick 1000",
                                                 "spec_mode 1",
                                                 "spec_player 2",
                                                 "demo_resume",
                                                 "demo_pause",
                                                 "demo_pause",
                                                 "demo_gototick 1000",
                                                 "spec_player \"bob\"",
                                                 "demo_resume",
                                                 "bind \"MOUSE2\" \"+attack2\"",
                                                 "bind \"MOUSE1\" \"+attack\"",
                                                 "cl_clock_correction 1",
                                                 "demo_timescale 1",
                                                 "host_timescale 1",
                                                 "host_framerate 0"};
    // Only the first item's session is compared; the third item's commands follow it in the same
    // list.
    ASSERT_GE(commands.size(), first_item.size());
    EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + first_item.size()), first_item);

    // Each stopped video is waited for until OBS has finished its file (the fake takes a
    // moment, as OBS does); the failed item's stop is refused and not waited for.
    auto requests = world_.obs_request_types();
    // The start asks until the output runs, the stop first whether it has written anything.
    const std::vector<std::string> recording = {"StartRecord",     "GetRecordStatus", "PauseRecord",    "ResumeRecord",
                                                "GetRecordStatus", "StopRecord",      "GetRecordStatus"};
    // Keeps every "...Record" request, and a GetRecordStatus only if the last kept entry is not
    // already one, so a run of polls collapses. StartRecord, GetRecordStatus, GetRecordStatus,
    // PauseRecord becomes StartRecord, GetRecordStatus, PauseRecord, and a status before any kept
    // request is dropped.
    std::vector<std::string> record_requests;
    long status_requests = 0;
    for (const auto& type : requests) {
        if (type == "GetRecordStatus") ++status_requests;
        if (type.ends_with("Record") ||
            (type == "GetRecordStatus" && !record_requests.empty() && record_requests.back() != type))
            record_requests.push_back(type);
    }
    // The first item shows one pause/resume between its two clips. The middle item shows a
    // StopRecord with no status after it. The third shows start, status, stop, status.
    EXPECT_EQ(record_requests, (recording + std::vector<std::string>{"StopRecord", "StartRecord", "GetRecordStatus",
                                                                     "StopRecord", "GetRecordStatus"}));
    EXPECT_GT(status_requests, 2);
    EXPECT_FALSE(testing_support::game_running());
    EXPECT_FALSE(testing_support::obs_running());
}

TEST_F(RecordingJob, RefusalsAndTheSingleJobRule) {
    // Each start method gives the same refusal for an empty array, a non-array and a missing
    // payload, and none of them leaves a job marked running.
    EXPECT_EQ(call("startRoundRecording", {{"items", json::array()}}),
              json::parse(R"({"error": "no items", "success": false})"));
    EXPECT_EQ(call("startPovRecording", {{"items", "x"}}), json::parse(R"({"error": "no items", "success": false})"));
    EXPECT_EQ(call("startDeathAnalysisRecording"), json::parse(R"({"error": "no items", "success": false})"));
    EXPECT_FALSE(app_.round_rec_state().job_running);

    // Without the game's tools the job is refused with one event; a new start is taken.
    EXPECT_EQ(start({{{"players", {"a"}}}}), json::parse(R"({"started": true, "success": true})"));
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(job_events(),
              std::vector<std::string>{"error:\"workshopToolsMissing\":CS2 Workshop Tools not installed"});

    // Two starts at once: exactly one queue runs.
    world_.install_game({"--no-menu-marker"});
    std::vector<json> replies(2);
    {
        // Leaving the block joins both jthreads before replies is read. Which start wins is not
        // fixed, hence the two accepted orders.
        std::jthread first([&] { replies[0] = start({{{"players", {"a"}}}}); });
        std::jthread second([&] { replies[1] = start({{{"players", {"b"}}}}); });
    }
    const json started = json::parse(R"({"started": true, "success": true})");
    const json refused = json::parse(R"({"error": "already recording", "success": false})");
    EXPECT_TRUE((replies[0] == started && replies[1] == refused) || (replies[0] == refused && replies[1] == started))
        << replies[0] << replies[1];
    // Even a start with no items gets "already recording", so the running-job check comes before
    // the items are looked at.
    EXPECT_EQ(call("startRoundRecording", {{"items", json::array()}}), refused);
    EXPECT_EQ(call("cancelRoundRecording"), json::parse(R"({"success": true})"));
    ASSERT_TRUE(wait_for_end());
    // Two starts and one cancel give exactly one "cancelled": only one queue ran.
    EXPECT_EQ(std::ranges::count(job_events(), "cancelled"), 1);
}

TEST_F(RecordingJob, ACancelRightAfterTheStartIsKept) {
    world_.install_game();
    const auto demo = world_.make_demo("a.dem");
    ASSERT_EQ(start({{{"demo_file", demo.string()}, {"players", {"a"}}}})["started"], true);
    // The cancel comes while the job is still preparing, so it must end before its launch step.
    EXPECT_EQ(call("cancelRoundRecording"), json::parse(R"({"success": true})"));
    ASSERT_TRUE(wait_for_end());
    auto events = job_events();
    EXPECT_EQ(events.back(), "cancelled");
    EXPECT_EQ(std::ranges::find(events, "progress:launch_cs2:35:Launching CS2"), events.end())
        << ::testing::PrintToString(events);
    // No game was started, so the fake game's transcript stays empty.
    EXPECT_TRUE(world_.transcript().empty());
}

TEST_F(RecordingJob, CancelWhileTheGameWaitsForItsMenu) {
    world_.install_game({"--no-menu-marker"});
    const auto demo = world_.make_demo("a.dem");
    // Two items, so a cancel that ended only the current item would show a second "progress:init:"
    // line.
    ASSERT_EQ(start({{{"demo_file", demo.string()}, {"players", {"a"}}}, {{"players", {"b"}}}})["started"], true);
    ASSERT_TRUE(wait_for_event("progress:launch_cs2:35:Launching CS2"));
    // The cancel comes once the game runs, however long its start takes.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!testing_support::game_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(testing_support::game_running());
    EXPECT_EQ(call("cancelRoundRecording"), json::parse(R"({"success": true})"));
    // Checked straight after the call returns: the game is already gone by the time the cancel
    // answers.
    EXPECT_FALSE(testing_support::game_running());
    // Well before the menu limit of 30 s, even on a loaded machine: the cancel was seen
    // at the wait's next poll.
    ASSERT_TRUE(wait_for_end(15s));
    auto events = job_events();
    EXPECT_EQ(events.back(), "cancelled");
    for (const auto& event : events) EXPECT_FALSE(event.starts_with("error:")) << event;
    // A single init line: the cancel ends the whole queue, not just the current item.
    EXPECT_EQ(std::ranges::count_if(events, [](const auto& e) { return e.starts_with("progress:init:"); }), 1);
    EXPECT_FALSE(testing_support::game_running());
    EXPECT_FALSE(testing_support::obs_running());
}

// Steam brings the game up a while after the request (with the real client, seconds):
// a cancel at any moment of the launch leaves no game running after the job's end, nor
// later, when Steam would have brought it up.
TEST_F(RecordingJob, ACancelWhileSteamBringsTheGameUpLeavesNoGame) {
    // Steam brings the game 300 ms after the request. The cancels fall 0 to 380 ms after the
    // launch step begins, in steps of 20 ms, so they land before, during and after that delay.
    constexpr auto kGameDelay = 300ms;
    world_.install_game();
    world_.set_steam_game_delay(kGameDelay);
    const auto demo = world_.make_demo("a.dem");
    for (int moment = 0; moment < 20; ++moment) {
        SCOPED_TRACE(moment);
        ASSERT_EQ(start({{{"demo_file", demo.string()}, {"players", {"a"}}}})["started"], true);
        // Each round adds one launch line, so round `moment` waits for moment + 1 of them.
        ASSERT_TRUE(wait_for_event("progress:launch_cs2:35:Launching CS2", 30s, moment + 1));
        // From before the request to Steam to after the game is up.
        std::this_thread::sleep_for(moment * 20ms);
        EXPECT_EQ(call("cancelRoundRecording"), json::parse(R"({"success": true})"));
        ASSERT_TRUE(wait_for_end(30s));
        EXPECT_EQ(job_events().back(), "cancelled");
        // A game that Steam brings after the job's end is ended as it shows: watched until
        // every request has brought its game and each has ended (Steam is slower on a busy
        // machine).
        const auto every_game_came_and_went = [&] {
            // Done once every Steam request so far has brought a game and all of those games have
            // ended; the watch then stops early.
            return world_.game_starts() >= world_.steam_calls().size() && world_.games_ended();
        };
        EXPECT_LT(longest_game_run(std::chrono::steady_clock::now() + 30s, every_game_came_and_went), 1s)
            << "a game runs after the job's end";
        EXPECT_FALSE(testing_support::game_running());
    }
    // Most cancels came after the request to Steam.
    EXPECT_GE(world_.steam_calls().size(), 10u);
}

// A cancel at any moment of the launch ends the job within a few port polls, whatever
// Steam does, and the game the launch asked for is still ended when it shows, also after
// the job's end and later than the launch's port limit.
TEST_F(RecordingJob, ACancelDuringTheLaunchEndsTheJobAtOnceWhateverSteamDoes) {
    world_.install_game();
    enum class Moment { BeforeSteamIsAsked, AfterTheRequest, WhenTheGameShows };
    // Each case gives the fake Steam's switches, the moment of the cancel, its delay after the
    // request, when the game comes, and the launch's port poll and port limit.
    struct Case {
        std::string name;
        std::vector<std::string> steam;  // the fake Steam's switches
        Moment moment;
        std::chrono::milliseconds after_request{0};           // AfterTheRequest: the cancel's delay
        std::optional<std::chrono::milliseconds> game_comes;  // after the request; nothing: never
        std::chrono::milliseconds port_poll = 100ms;
        std::chrono::milliseconds port_limit = 10s;
    };
    // The first case never asks Steam. The rest cancel 100 ms to 1.5 s after the request, just as
    // the game shows, or with a game later than a 1 s port limit or none at all.
    const std::vector<Case> cases = {
        {"before Steam is asked", {}, Moment::BeforeSteamIsAsked},
        {"100 ms into a game that comes at 3 s", {"--game-delay-ms 3000"}, Moment::AfterTheRequest, 100ms, 3s},
        {"500 ms into a game that comes at 3 s", {"--game-delay-ms 3000"}, Moment::AfterTheRequest, 500ms, 3s},
        {"1.5 s into a game that comes at 3 s", {"--game-delay-ms 3000"}, Moment::AfterTheRequest, 1500ms, 3s},
        // The launch looks once before the game shows at 200 ms and then not for 5 s: the
        // cancel's kill ends the game before the launch looks again, however slowly the
        // game starts on a busy machine.
        {"just after the game shows, before the next port poll",
         {"--game-delay-ms 200"},
         Moment::WhenTheGameShows,
         0ms,
         200ms,
         5s},
        {"a game that comes later than the port limit",
         {"--game-delay-ms 2000"},
         Moment::AfterTheRequest,
         300ms,
         2s,
         100ms,
         1s},
        {"a game that never comes", {"--no-game"}, Moment::AfterTheRequest, 300ms, std::nullopt},
    };
    // Each case reads only what the debug log gained after log_before, since the file grows across
    // cases.
    const fs::path debug_log = world_.resources() / "recording-debug.log";
    const std::string kDownloading = "progress:downloading:0:Downloading demo...";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world_.set_steam_switches(c.steam);
        JobTimings timings = world_.timings(kScale);
        timings.game.port_poll = c.port_poll;
        timings.game.port_limit = c.port_limit;
        // A JobContext built by hand shares the app's state. This lets a case set its own port
        // timings and, for the first case, its own fetch_demo.
        JobContext context{shell_, app_.tasks(), app_.settings(), app_.obs_state(), app_.round_rec_state(), timings};
        json item = {{"demo_file", world_.make_demo("a.dem").string()}, {"players", {"a"}}};
        if (c.moment == Moment::BeforeSteamIsAsked) {
            // The item's download holds the job until the cancel, before the launch.
            item["demo_link"] = "https://demos.invalid/a.dem";
            // The stub holds the item in its download until the job is cancelled or 30 s pass,
            // then fails it, so the cancel comes before any request to Steam.
            context.fetch_demo = [](const JobContext& job, const json&, const json&,
                                    const std::string&) -> std::expected<std::string, std::string> {
                const auto deadline = std::chrono::steady_clock::now() + 30s;
                while (!job.cancelled() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(2ms);
                return std::unexpected(std::string("cancelado"));
            };
        }
        // The world's counts grow over the cases, so each case compares against what it found
        // before its own start.
        const std::size_t calls_before = world_.steam_calls().size();
        const std::size_t starts_before = world_.game_starts();
        const std::size_t log_before = read_file(debug_log).size();
        ASSERT_EQ(start_recording_job(context, {{"items", {item}}}, RecordingJobMode::Round)["started"], true);

        std::chrono::steady_clock::time_point requested{};
        // Polls every 1 ms for up to 30 s and returns the condition's last value.
        const auto waited = [&](auto done) {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
            return done();
        };
        switch (c.moment) {
            case Moment::BeforeSteamIsAsked:
                // The downloading line is counted first, so a line left by an earlier job is not
                // taken for this one.
                ASSERT_TRUE(wait_for_event(kDownloading, 30s, std::ranges::count(job_events(), kDownloading) + 1));
                break;
            case Moment::AfterTheRequest:
                ASSERT_TRUE(waited([&] { return world_.steam_calls().size() > calls_before; }));
                // The moment the request was seen is the base for when the case's game is due.
                requested = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(c.after_request);
                break;
            case Moment::WhenTheGameShows:
                ASSERT_TRUE(waited([&] { return world_.steam_calls().size() > calls_before; }));
                requested = std::chrono::steady_clock::now();
                ASSERT_TRUE(waited([] { return testing_support::game_running(); }));
                break;
        }
        const auto cancelled_at = std::chrono::steady_clock::now();
        EXPECT_EQ(cancel_recording_job(context), json::parse(R"({"success": true})"));
        ASSERT_TRUE(wait_for_end(60s));
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cancelled_at);
        const std::size_t starts_at_end = world_.game_starts();
        RecordProperty(c.name, std::to_string(took.count()));
        EXPECT_EQ(job_events().back(), "cancelled");
        // Whatever Steam does, the job does not wait for it: it ends before a game that
        // Steam brings after the cancel, and without waiting out the port limit.
        if (c.moment == Moment::AfterTheRequest && c.game_comes && *c.game_comes > c.after_request)
            EXPECT_EQ(starts_at_end, starts_before) << "the job waited for Steam's game (" << took.count() << " ms)";
        else
            EXPECT_LT(took, c.port_limit) << "the job waited out the port limit";

        // The early cancel never reached Steam.
        if (c.moment == Moment::BeforeSteamIsAsked) {
            EXPECT_EQ(world_.steam_calls().size(), calls_before);
        }
        // No game stays: one that Steam brings after the job's end is ended as it shows.
        const auto game_due = requested + c.game_comes.value_or(1s) + 1500ms;
        EXPECT_LT(longest_game_run(game_due), 1s) << "a game runs after the job's end";
        EXPECT_FALSE(testing_support::game_running()) << "a game runs after the job's end";
        // The debug log says what happened: who ended the game, never that none came.
        const std::string log = read_file(debug_log).substr(log_before);
        EXPECT_EQ(log.find("Steam no trajo"), std::string::npos) << log;
        if (c.game_comes) {
            EXPECT_GT(world_.game_starts(), starts_before) << "Steam brought the game";
            EXPECT_EQ(log.find("no arrancó"), std::string::npos) << log;
            // kill_cs2 is expected when the game was up before the cancel, and late_cs2_watch when
            // it showed after.
            const std::string ended_by = c.moment == Moment::WhenTheGameShows ? "kill_cs2" : "late_cs2_watch";
            EXPECT_NE(log.find(ended_by + ": cerrado el CS2 pedido a Steam hace "), std::string::npos) << log;
        }
    }
}

// A job started right after a cancelled one records: the watch for the game the
// cancelled launch asked for, which never comes, does not end the new job's game.
TEST_F(RecordingJob, AJobStartedRightAfterACancelledLaunchRecords) {
    world_.install_game();
    // Steam takes the request but brings no game, so the cancelled launch leaves a watch for a
    // game that never comes.
    world_.set_steam_switches({"--no-game"});
    const auto demo = world_.make_demo("a.dem");
    ASSERT_EQ(start({{{"demo_file", demo.string()}, {"players", {"a"}}}})["started"], true);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (world_.steam_calls().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    // Exactly one request went out before the cancel.
    ASSERT_EQ(world_.steam_calls().size(), 1u);
    EXPECT_EQ(call("cancelRoundRecording"), json::parse(R"({"success": true})"));
    ASSERT_TRUE(wait_for_end(30s));
    ASSERT_EQ(job_events().back(), "cancelled");

    // With the switches cleared, the next request brings a game.
    world_.set_steam_switches({});
    ASSERT_EQ(start({{{"queue_id", "next"}, {"demo_file", demo.string()}, {"players", {"a"}}}})["started"], true);
    ASSERT_TRUE(wait_for_end(60s));
    const auto events = job_events();
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{"item-complete:\"next\"", "complete"}))
        << ::testing::PrintToString(events);
    // Two calls in all: one per job, so the new job needed no second request.
    EXPECT_EQ(world_.steam_calls().size(), 2u) << "the new job's game came at its first request";
    EXPECT_FALSE(testing_support::game_running());
}

// A game held in its exit past every kill (stuck in the kernel) holds neither a cancel nor
// the next job: with each kill's wait far beyond any test, "recording:cancelled" comes at
// all only because the cancel cuts every kill of the job, one already waiting included.
// The next job is taken at once; its launch waits for the old game and records once that
// game is gone. The game is held during the recording, or is an earlier one that the
// item's preparation waits for.
TEST_F(RecordingJob, AGameThatOutlivesItsKillHoldsNeitherTheCancelNorTheNextJob) {
    world_.install_game();
    const auto demo = world_.make_demo("a.dem");
    const json long_round = {{"start_tick", 1000}, {"end_tick", 1000 + 64 * 120}};
    const auto item = [&](const char* id) {
        return json::array({{{"queue_id", id}, {"demo_file", demo.string()}, {"players", {"a"}}}});
    };
    int round = 0;
    // The same run twice: in the first, the held game is the one being recorded; in the second, it
    // is held before the job so that the preparation's kill meets it.
    for (const bool during_recording : {true, false}) {
        SCOPED_TRACE(during_recording ? "during the recording" : "during the wait for an earlier game");
        webview::MemoryShell shell{webview::PermissionSet{}};
        auto timings = world_.timings(kScale);
        // Each kill waits 10 min for the process, far past any wait here, so only the cancel
        // cutting the kills lets the job end.
        timings.kills = {.each = 10min, .after_cancel = 200ms};
        // Each round has its own shell and App, with a numbered tmp folder, so events and job
        // state start fresh.
        App app{shell, build_, App::Folders{world_.resources(), scratch_ / "tmp" / std::to_string(++round)}, timings};
        const auto events = [&] { return job_events_of(shell); };
        const auto has = [&](const std::string& line) { return std::ranges::count(events(), line) > 0; };
        // Polls every 5 ms and gives up once limit has passed.
        const auto eventually = [](auto done, std::chrono::milliseconds limit) {
            for (const auto until = std::chrono::steady_clock::now() + limit; !done(); std::this_thread::sleep_for(5ms))
                if (std::chrono::steady_clock::now() > until) return false;
            return true;
        };
        // round_data is added only when given. long_round's 120 * 64 ticks keep the first clip
        // recording while the game is held.
        const auto start_job = [&](const char* id, const json& round_data) {
            json items = item(id);
            if (!round_data.is_null()) items[0]["round_data"] = round_data;
            auto reply = run_recording_method(app, app.obs_state(), "startRoundRecording", {{"items", items}});
            return reply && (*reply)["started"] == true;
        };

        // Declared first so that it is joined last: a cancel that waited for the held game
        // returns once the test lets the game go.
        std::atomic<bool> cancel_answered{false};
        std::optional<std::jthread> cancelling;
        // Declared after cancelling, so at each round's end held is destroyed before the
        // cancelling thread is joined.
        std::unique_ptr<testing_support::HeldGame> held;
        const auto hold_game = [&]() -> std::string {
            auto started = testing_support::HeldGame::start(testing_support::own_image_names().game);
            // HeldGame::start can fail, and the test is then skipped rather than failed.
            if (!started) return started.error();
            held = std::move(*started);
            return "";
        };
        if (!during_recording)
            if (auto why = hold_game(); !why.empty()) GTEST_SKIP() << "no game held in a namespace of its own: " << why;
        ASSERT_TRUE(start_job("first", during_recording ? long_round : json()));
        if (during_recording) {
            // In the first round, the game is held only once its clip is recording.
            ASSERT_TRUE(eventually([&] { return has("progress:recording:0:Recording a: 0%"); }, 30s));
            if (auto why = hold_game(); !why.empty()) GTEST_SKIP() << "no game held in a namespace of its own: " << why;
        } else {
            ASSERT_TRUE(eventually([&] { return held->hit(); }, 30s)) << "the preparation's kill did not reach it";
        }
        // The cancel runs on its own thread because its call may wait on the held game;
        // cancel_answered records that it returned.
        cancelling.emplace([&] {
            (void)run_recording_method(app, app.obs_state(), "cancelRoundRecording", nullptr);
            cancel_answered = true;
        });
        EXPECT_TRUE(eventually([&] { return held->hit(); }, 30s)) << "no kill reached the held game";
        ASSERT_TRUE(eventually([&] { return has("cancelled") && !app.round_rec_state().job_running; }, 60s))
            << ::testing::PrintToString(events());
        EXPECT_TRUE(eventually([&] { return cancel_answered.load(); }, 30s)) << "the cancel call did not return";
        // The held game still runs after the job's end, so the cancel did not wait for it to go.
        ASSERT_TRUE(testing_support::game_running()) << "the held game went";

        const std::size_t steam_calls = world_.steam_calls().size();
        ASSERT_TRUE(start_job("next", json()));
        // A second close_processes line shows the next job was taken and is preparing.
        ASSERT_TRUE(eventually(
            [&] { return std::ranges::count(events(), "progress:close_processes:10:Closing existing processes") == 2; },
            30s));
        // For 500 ms no new Steam request goes out, because the launch waits while the old game
        // lives.
        EXPECT_FALSE(eventually([&] { return world_.steam_calls().size() > steam_calls; }, 500ms))
            << "the launch did not wait for the old game";
        // Once the game goes, the waiting launch proceeds and the job completes.
        held->let_go();
        ASSERT_TRUE(eventually([&] { return has("complete") && !app.round_rec_state().job_running; }, 60s))
            << ::testing::PrintToString(events());
        const auto got = events();
        EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
                  (std::vector<std::string>{"item-complete:\"next\"", "complete"}))
            << ::testing::PrintToString(got);
        EXPECT_FALSE(testing_support::game_running());
        EXPECT_FALSE(testing_support::obs_running());
    }
}

// A Steam request that fails after it has handed the start on still brings its game; the
// launch asks again, and once the job has ended no game of the failed attempts stays.
TEST_F(RecordingJob, NoGameOfAFailedSteamRequestStaysAfterTheJob) {
    world_.install_game();
    // Each request exits with status 1, yet it still brings its game a second later.
    world_.set_steam_switches({"--game-delay-ms 1000", "--exit-code 1"});
    const auto demo = world_.make_demo("a.dem");
    ASSERT_EQ(start({{{"queue_id", 1}, {"demo_file", demo.string()}, {"players", {"a"}}}})["started"], true);
    ASSERT_TRUE(wait_for_end(60s));
    const auto events = job_events();
    const std::string steam = (world_.library() / "steam.sh").string();
    // The error quotes the steam.sh path and its exit status; the item fails and the queue still
    // completes.
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{"error:1:no se pudo iniciar CS2: " + steam +
                                            " terminó con estado 1: fake-steam: the request failed after it was "
                                            "handed on",
                                        "complete"}))
        << ::testing::PrintToString(events);
    // Three requests: the first and two more asks.
    EXPECT_EQ(world_.steam_calls().size(), 3u);
    // Each request's game comes a second after it; each is ended as it shows.
    const auto every_game_came_and_went = [&] { return world_.game_starts() >= 3 && world_.games_ended(); };
    EXPECT_LT(longest_game_run(std::chrono::steady_clock::now() + 30s, every_game_came_and_went), 1s)
        << "a game runs after the job's end";
    EXPECT_FALSE(testing_support::game_running());
    // Each of the three requests brought exactly one game.
    EXPECT_EQ(world_.game_starts(), 3u) << "every request brought its game";
}

// The job's game comes, reaches its menu and then ends by itself (a crash, the user
// quitting it), and the item fails. A game the user starts by hand afterwards, well within
// the time Steam is given to bring a game, is the user's: the request was answered by the
// game the launch found.
TEST_F(RecordingJob, AGameStartedByHandAfterTheJobsOwnGameEndedIsLeftAlone) {
    // The fake game quits as soon as it reaches its menu, so the item fails after its one game
    // came.
    world_.install_game({"--quit-after-menu-ms", "0"});
    const auto demo = world_.make_demo("a.dem");
    ASSERT_EQ(start({{{"queue_id", 1}, {"demo_file", demo.string()}, {"players", {"a"}}}})["started"], true);
    ASSERT_TRUE(wait_for_end(60s));
    const auto events = job_events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_TRUE(events[events.size() - 2].starts_with("error:1:")) << ::testing::PrintToString(events);
    EXPECT_EQ(events.back(), "complete");
    EXPECT_EQ(world_.game_starts(), 1u);
    // No late-game request is left owed, so no watch will look for a game after the job.
    EXPECT_EQ(app_.round_rec_state().late_games.requests_owed(), 0u);

    world_.install_game();
    const auto by_hand = world_.start_game_by_hand();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!testing_support::game_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(testing_support::game_running());
    // The watch would look for it every port poll.
    bool ended = false;
    // At this scale, 40 port polls would give a watch ample time to see and end the hand-started
    // game.
    for (const auto until = std::chrono::steady_clock::now() + 40 * world_.timings(kScale).game.port_poll;
         std::chrono::steady_clock::now() < until && !ended; std::this_thread::sleep_for(5ms))
        ended = !testing_support::game_running();
    EXPECT_FALSE(ended) << "the game started by hand was ended";
    const std::string log = read_file(world_.resources() / "recording-debug.log");
    // The whole debug log is searched: no late_cs2_watch line at all.
    EXPECT_EQ(log.find("late_cs2_watch"), std::string::npos) << log;
}

TEST_F(RecordingJob, CancelDuringAClipKeepsTheClipsStartedSoFar) {
    world_.install_game();
    // OBS takes a while to finish the file; a cancel must not end it before.
    world_.install_fake_obs("--finish-ms 600 --filename-format saved-%CCYY");
    const auto demo = world_.make_demo("a.dem");
    const json long_round = {{"start_tick", 1000}, {"end_tick", 1000 + 64 * 120}};
    // Two items; the first has two players on a long round, so the cancel comes while alice
    // records and bob's clip never starts.
    ASSERT_EQ(start({{{"queue_id", "q1"},
                      {"demo_file", demo.string()},
                      {"players", {"alice", "bob"}},
                      {"round_data", long_round}},
                     {{"queue_id", "q2"}, {"demo_file", demo.string()}, {"players", {"carol"}}}})["started"],
              true);
    ASSERT_TRUE(wait_for_event("progress:recording:0:Recording alice: 0%", 30s));
    EXPECT_EQ(call("cancelRoundRecording"), json::parse(R"({"success": true})"));
    ASSERT_TRUE(wait_for_end(10s));

    auto events = job_events();
    ASSERT_GE(events.size(), 3u);
    // The cancelled item still finishes its video and completes with the clip it had, then the
    // queue is cancelled without reaching q2.
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"progress:finish_recording:95:Finishing recording", "item-complete:\"q1\"",
                                        "cancelled"}));
    EXPECT_EQ(std::ranges::find(events, "progress:recording:80:Recording player 2/2: bob"), events.end());
    EXPECT_EQ(std::ranges::count_if(events, [](const auto& e) { return e.starts_with("progress:init:"); }), 1);
    auto chapters = chapter_files();
    ASSERT_EQ(chapters.size(), 1u);
    EXPECT_EQ(chapters.begin()->second, "0:00 alice");
    // The video was finished before OBS was ended, and the name format is back.
    const auto video = world_.videos() / (fs::path(chapters.begin()->first).stem().string() + ".mkv");
    EXPECT_EQ(read_file(video), "finished") << video;
    std::vector<std::string> after_start;
    for (const auto& request : world_.obs_requests()) {
        const std::string type = request["requestType"];
        // Cleared at each StartRecord, so only the last recording's requests remain, with repeats
        // collapsed and each name format request shown by its value.
        if (type == "StartRecord") after_start.clear();
        if (type == "SetProfileParameter" && request["requestData"]["parameterName"] == "FilenameFormatting")
            after_start.push_back("name " + request["requestData"]["parameterValue"].get<std::string>());
        else if (after_start.empty() || after_start.back() != type)
            after_start.push_back(type);
    }
    // The name format is restored after the stop's status poll.
    EXPECT_EQ(after_start, (std::vector<std::string>{"StartRecord", "GetRecordStatus", "StopRecord", "GetRecordStatus",
                                                     "name saved-%CCYY"}));
    EXPECT_FALSE(testing_support::game_running());
    EXPECT_FALSE(testing_support::obs_running());
}

// The window closes while a clip records: the job is cancelled and given the time to
// finish its video, restore the name format and close OBS before the program ends.
TEST_F(RecordingJob, ClosingTheWindowKeepsTheVideo) {
    world_.install_game();
    world_.install_fake_obs("--finish-ms 600 --filename-format saved-%CCYY");
    const auto demo = world_.make_demo("a.dem");
    ASSERT_EQ(start({{{"queue_id", "w"},
                      {"demo_file", demo.string()},
                      {"players", {"alice"}},
                      {"round_data", {{"start_tick", 1000}, {"end_tick", 1000 + 64 * 120}}}}})["started"],
              true);
    ASSERT_TRUE(wait_for_event("progress:recording:0:Recording alice: 0%", 30s));
    // The call returns only once the job has ended, so the checks right after it need no wait.
    on_main_window_event(app_, "main", webview::WindowEvent::Destroyed);
    EXPECT_FALSE(app_.round_rec_state().job_running);
    EXPECT_FALSE(testing_support::game_running());
    EXPECT_FALSE(testing_support::obs_running());
    auto events = job_events();
    ASSERT_GE(events.size(), 2u);
    // The item completes with its partial video, then the queue is cancelled.
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{"item-complete:\"w\"", "cancelled"}));
    auto chapters = chapter_files();
    ASSERT_EQ(chapters.size(), 1u);
    EXPECT_EQ(read_file(world_.videos() / (fs::path(chapters.begin()->first).stem().string() + ".mkv")), "finished");
    auto requests = world_.obs_requests();
    ASSERT_FALSE(requests.empty());
    // The last request sent to OBS restores the name format.
    EXPECT_EQ(requests.back()["requestData"]["parameterValue"], "saved-%CCYY");
}

// obs-websocket answers StartRecord before OBS's output runs and refuses StopRecord until
// it does. A cancel or a window close right after StartRecord reached OBS still gives the
// item its short video, finished, with its chapter file.
TEST_F(RecordingJob, ACancelWhileTheOutputStartsKeepsTheShortVideo) {
    world_.install_game();
    // The fake's output starts 400 ms after StartRecord, and it finishes the file 300 ms after the
    // stop.
    world_.install_fake_obs("--record-start-ms 400 --finish-ms 300");
    const auto demo = world_.make_demo("a.dem");
    // Each ending runs a job of its own, and custom_filename names its files after the ending.
    for (const std::string end : {"cancel", "close"}) {
        SCOPED_TRACE(end);
        // before and starts_before limit the checks to this round's events and requests.
        const std::size_t before = job_events().size();
        const auto starts_before = std::ranges::count(world_.obs_request_types(), "StartRecord");
        ASSERT_EQ(start({{{"queue_id", end},
                          {"demo_file", demo.string()},
                          {"custom_filename", end},
                          {"players", {"alice"}},
                          {"round_data", {{"start_tick", 1000}, {"end_tick", 1000 + 64 * 120}}}}})["started"],
                  true);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The ending comes right after StartRecord reaches OBS, inside the 400 ms before the
        // output runs.
        while (std::ranges::count(world_.obs_request_types(), "StartRecord") == starts_before &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        ASSERT_GT(std::ranges::count(world_.obs_request_types(), "StartRecord"), starts_before)
            << "StartRecord never reached OBS";
        if (end == "cancel")
            EXPECT_EQ(call("cancelRoundRecording"), json::parse(R"({"success": true})"));
        else
            on_main_window_event(app_, "main", webview::WindowEvent::Destroyed);
        ASSERT_TRUE(wait_for_end(10s));

        const auto all = job_events();
        const std::vector<std::string> events(all.begin() + static_cast<long>(before), all.end());
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
                  (std::vector<std::string>{"progress:finish_recording:95:Finishing recording",
                                            "item-complete:\"" + end + "\"", "cancelled"}))
            << ::testing::PrintToString(events);
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(world_.videos()))
            if (entry.path().filename().string().starts_with(end + "_")) files.push_back(entry.path());
        // Sorted by path, the .mkv comes before the .txt with the same stem.
        std::ranges::sort(files);
        ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
        EXPECT_EQ(files[0].extension(), ".mkv");
        EXPECT_EQ(read_file(files[0]), "finished");
        EXPECT_EQ(read_file(files[1]), "0:00 alice");
        EXPECT_FALSE(testing_support::obs_running());
    }
}

// An OBS that stops answering at StartRecord, or answers it with a message that cannot be
// read, fails the item with a clear error; a cancel or a window close during the wait
// ends the job within the cancel's limit, long before the answer limit.
TEST_F(RecordingJob, AnOBSThatStopsAnsweringFailsTheItemOrGivesWayToACancel) {
    world_.install_game();
    const auto demo = world_.make_demo("a.dem");
    enum class End { None, Cancel, Close };
    struct Case {
        const char* name;
        std::string fake;
        std::chrono::milliseconds answer_limit;
        End end;
        std::vector<std::string> last_events;
    };
    // 65 levels of nesting, one past the 64 the error names.
    const std::string unreadable = "StartRecord: OBS sent a message that cannot be read (nested deeper than 64 levels)";
    const std::vector<Case> cases = {
        {"unanswered",
         "--freeze-at StartRecord",
         1s,
         End::None,
         {"error:\"q\":StartRecord: no answer within 1000 ms (OBS stopped answering)", "complete"}},
        {"unreadable", "--nested StartRecord=65", 60s, End::None, {"error:\"q\":" + unreadable, "complete"}},
        {"cancel",
         "--freeze-at StartRecord",
         60s,
         End::Cancel,
         {"progress:recording:80:Recording player 1/1: alice", "cancelled"}},
        {"close",
         "--freeze-at StartRecord",
         60s,
         End::Close,
         {"progress:recording:80:Recording player 1/1: alice", "cancelled"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world_.install_fake_obs(c.fake);
        webview::MemoryShell shell{webview::PermissionSet{}};
        BuildSettings build = build_;
        // Only the unanswered case has a short answer limit, 1 s, which appears in its error as
        // 1000 ms. The others wait 60 s, so only the cancel or the close ends them.
        build.obs_client_limits.answer = c.answer_limit;
        // Each case has its own App and tmp folder, so its events and job state start empty.
        App app{shell, build, App::Folders{world_.resources(), scratch_ / "tmp" / c.name}, world_.timings(kScale)};
        auto events = [&] { return job_events_of(shell); };
        const auto starts_before = std::ranges::count(world_.obs_request_types(), "StartRecord");
        auto reply = run_recording_method(
            app, app.obs_state(), "startRoundRecording",
            {{"items", {{{"queue_id", "q"}, {"demo_file", demo.string()}, {"players", {"alice"}}}}}});
        ASSERT_TRUE(reply && (*reply)["started"] == true);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::ranges::count(world_.obs_request_types(), "StartRecord") == starts_before &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        ASSERT_GT(std::ranges::count(world_.obs_request_types(), "StartRecord"), starts_before)
            << "StartRecord never reached OBS";
        if (c.end == End::Cancel) {
            (void)run_recording_method(app, app.obs_state(), "cancelRoundRecording", nullptr);
        } else if (c.end == End::Close) {
            on_main_window_event(app, "main", webview::WindowEvent::Destroyed);
            // The close returns only after the job flag has cleared.
            EXPECT_FALSE(app.round_rec_state().job_running);
        }
        // Well below the answer limit of the cancelled cases, also on a loaded machine.
        const auto end_by = std::chrono::steady_clock::now() + 20s;
        auto ended = [&] {
            const auto got = events();
            return !got.empty() && (got.back() == "complete" || got.back() == "cancelled") &&
                   !app.round_rec_state().job_running;
        };
        while (!ended() && std::chrono::steady_clock::now() < end_by) std::this_thread::sleep_for(20ms);
        const auto got = events();
        ASSERT_TRUE(ended()) << ::testing::PrintToString(got);
        ASSERT_GE(got.size(), c.last_events.size());
        // Only the tail is compared: an error and "complete" for the failures, or the last clip
        // line and "cancelled" for the endings.
        EXPECT_EQ(std::vector<std::string>(got.end() - static_cast<long>(c.last_events.size()), got.end()),
                  c.last_events);
        EXPECT_FALSE(testing_support::game_running());
        EXPECT_FALSE(testing_support::obs_running());
    }
}

// A cancel or a window close during each wait of OBS's launch ends the job at once, with
// every limit of OBS's side set far beyond any test (a close that waited for any of them
// would not return): for an earlier OBS that does not go (OBS is then never started), in
// the pause between readiness rounds, in a connection attempt to a port that never answers
// the websocket handshake, and while OBS does not answer GetVersion, also an OBS stopped
// there, which answers no closing handshake either.
TEST_F(RecordingJob, ACancelOrACloseEndsEveryWaitOfTheOBSLaunch) {
    // Ten minutes, far past any wait of the test; a close that waited on such a limit would not
    // return in time.
    constexpr auto kUnreached = std::chrono::minutes(10);
    world_.install_game();
    const auto demo = world_.make_demo("a.dem");
    const auto argv_file = scratch_ / "obs-argv.txt";
    const auto frames = scratch_ / "obs-launch-frames.log";
    // Reads the fake's frame log; a file not yet written counts as nothing logged.
    const auto logged = [&](const std::string& text) {
        return fs::exists(frames) && read_file(frames).find(text) != std::string::npos;
    };
    struct Wait {
        const char* name;
        std::string fake;
        bool earlier_obs;
        std::chrono::milliseconds readiness_pause;
        // The launch is in the wait, once OBS's launch has begun.
        std::function<bool()> waiting;
        bool obs_started;
    };
    // The condition that shows the launch is in the wait: true at once for the earlier OBS, the
    // fake's argv file for the readiness pause, the logged handshake request for the connection
    // attempt, and the logged GetVersion for the last two.
    const std::vector<Wait> waits = {
        {"earlier OBS", "", true, kUnreached, [] { return true; }, false},
        {"readiness pause", "--start-delay 600000", false, kUnreached, [&] { return fs::exists(argv_file); }, true},
        {"connection attempt", "--handshake-unanswered", false, 50ms, [&] { return logged("GET / HTTP/1.1"); }, true},
        {"GetVersion", "--silent GetVersion", false, 50ms, [&] { return logged("GetVersion"); }, true},
        {"GetVersion of a stopped OBS", "--stop-at GetVersion", false, 50ms, [&] { return logged("GetVersion"); },
         true},
    };
    int round = 0;
    for (const auto& wait : waits) {
        for (const bool close : {false, true}) {
            SCOPED_TRACE(std::string(wait.name) + (close ? ", closed" : ", cancelled"));
            // Both files are removed so that waiting() and obs_started see only this round's
            // launch.
            fs::remove(argv_file);
            fs::remove(frames);
            world_.install_fake_obs(
                fmt::format("--argv-file {} --log {} {}", argv_file.string(), frames.string(), wait.fake));
            auto timings = world_.timings(kScale);
            timings.obs_launch.earlier_instance_pause = kUnreached;
            timings.obs_launch.readiness_limit = kUnreached;
            timings.obs_launch.readiness_pause = wait.readiness_pause;
            timings.obs_launch.connect_limit = kUnreached;
            timings.close_obs_limit = kUnreached;
            timings.cancel_close_obs_limit = kUnreached;
            timings.exit_limit = kUnreached;
            webview::MemoryShell shell{webview::PermissionSet{}};
            BuildSettings build = build_;
            build.obs_client_limits.answer = kUnreached;
            build.obs_client_limits.close = kUnreached;
            App app{shell, build, App::Folders{world_.resources(), scratch_ / "tmp" / std::to_string(++round)},
                    timings};
            auto events = [&] { return job_events_of(shell); };
            std::optional<obs::testing::ReturningObs> earlier;
            // For the first wait, an OBS that is already running is started under the program's
            // own image name before the job.
            if (wait.earlier_obs) earlier.emplace(testing_support::own_image_names().obs);
            auto reply = run_recording_method(
                app, app.obs_state(), "startRoundRecording",
                {{"items", {{{"queue_id", "q"}, {"demo_file", demo.string()}, {"players", {"alice"}}}}}});
            ASSERT_TRUE(reply && (*reply)["started"] == true);
            // In the wait once the connect step has begun and that wait's condition holds.
            const auto launching = [&] {
                return std::ranges::count(events(), "progress:connect_obs:60:Launching OBS") > 0 && wait.waiting();
            };
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!launching() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(launching()) << ::testing::PrintToString(events());
            if (close) {
                on_main_window_event(app, "main", webview::WindowEvent::Destroyed);
                EXPECT_FALSE(app.round_rec_state().job_running);
            } else {
                (void)run_recording_method(app, app.obs_state(), "cancelRoundRecording", nullptr);
            }
            const auto ended = [&] {
                const auto got = events();
                return !got.empty() && got.back() == "cancelled" && !app.round_rec_state().job_running;
            };
            // Far below every limit, also on a loaded machine.
            const auto end_by = std::chrono::steady_clock::now() + 30s;
            while (!ended() && std::chrono::steady_clock::now() < end_by) std::this_thread::sleep_for(10ms);
            ASSERT_TRUE(ended()) << ::testing::PrintToString(events());
            const auto got = events();
            // Nothing follows the connect step but "cancelled": the job went no further.
            EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
                      (std::vector<std::string>{"progress:connect_obs:60:Launching OBS", "cancelled"}));
            // The argv file exists exactly when OBS was started, which never happens when an
            // earlier OBS is in the way.
            EXPECT_EQ(fs::exists(argv_file), wait.obs_started);
            // The earlier OBS is ended before the final check that no OBS runs.
            earlier.reset();
            EXPECT_FALSE(testing_support::game_running());
            EXPECT_FALSE(testing_support::obs_running());
        }
    }
}

// A window close while OBS does not answer the recording's StopRecord: the close ends OBS
// after its exit limit, long before the cancel's and OBS's own limits, the item reports its
// unfinished video and what OBS wrote stays in the video folder.
TEST_F(RecordingJob, AWindowCloseBehindAFrozenStopEndsOBSAndKeepsWhatItWrote) {
    constexpr auto kUnreached = std::chrono::minutes(10);
    world_.install_game();
    // The fake stops answering at StopRecord, with its recording file still open.
    world_.install_fake_obs("--freeze-at StopRecord");
    const auto demo = world_.make_demo("a.dem");
    auto timings = world_.timings(kScale);
    timings.close_obs_limit = kUnreached;
    timings.cancel_close_obs_limit = kUnreached;
    // Only the exit limit is short, so ending OBS after 200 ms is the only way the close can
    // return.
    timings.exit_limit = 200ms;
    webview::MemoryShell shell{webview::PermissionSet{}};
    BuildSettings build = build_;
    build.obs_client_limits.answer = kUnreached;
    App app{shell, build, App::Folders{world_.resources(), scratch_ / "tmp-frozen"}, timings};
    auto events = [&] { return job_events_of(shell); };
    auto reply = run_recording_method(app, app.obs_state(), "startRoundRecording",
                                      {{"items",
                                        {{{"queue_id", "q"},
                                          {"demo_file", demo.string()},
                                          {"players", {"alice"}},
                                          {"round_data", {{"start_tick", 1000}, {"end_tick", 1000 + 64 * 120}}}}}}});
    ASSERT_TRUE(reply && (*reply)["started"] == true);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::ranges::count(events(), "progress:recording:0:Recording alice: 0%") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(std::ranges::count(events(), "progress:recording:0:Recording alice: 0%"), 1);
    on_main_window_event(app, "main", webview::WindowEvent::Destroyed);
    // The close has already ended OBS when it returns.
    EXPECT_FALSE(testing_support::obs_running());
    while (events().back() != "cancelled" || app.round_rec_state().job_running) std::this_thread::sleep_for(10ms);
    const auto got = events();
    ASSERT_GE(got.size(), 2u);
    // The item reports the unfinished video, and the close's end of OBS shows as a lost connection
    // at StopRecord.
    EXPECT_TRUE(got[got.size() - 2].starts_with(
        "error:\"q\":OBS no terminó el vídeo; lo que grabó queda en la carpeta de vídeos, quizá incompleto: "
        "StopRecord: connection lost"))
        << got[got.size() - 2];
    std::vector<std::string> contents;
    for (const auto& entry : fs::directory_iterator(world_.videos())) contents.push_back(read_file(entry.path()));
    // The only file left is the one the fake was still writing, "recording".
    EXPECT_EQ(contents, std::vector<std::string>{"recording"});
    EXPECT_FALSE(testing_support::game_running());
}

// A cancel during the first clip's set-up, before its StartRecord: the item has no video,
// so it is not complete, and the queue ends cancelled.
TEST_F(RecordingJob, ACancelBeforeTheRecordingStartsCompletesNoItem) {
    world_.install_game();
    const auto demo = world_.make_demo("a.dem");
    // At this scale the first clip's pauses before its StartRecord take over two seconds.
    JobContext context{shell_,           app_.tasks(),           app_.settings(),
                       app_.obs_state(), app_.round_rec_state(), world_.timings(0.5)};
    const json items = {{{"queue_id", "c"}, {"demo_file", demo.string()}, {"players", {"alice"}}}};
    ASSERT_EQ(start_recording_job(context, {{"items", items}}, RecordingJobMode::Round)["started"], true);
    // The cancel comes after the start_recording step but before its StartRecord.
    ASSERT_TRUE(wait_for_event("progress:start_recording:80:Starting recording", 30s));
    cancel_recording_job(context);
    ASSERT_TRUE(wait_for_end());
    // No recording was ever asked of OBS.
    EXPECT_EQ(std::ranges::count(world_.obs_request_types(), "StartRecord"), 0);
    const auto events = job_events();
    EXPECT_EQ(events.back(), "cancelled");
    for (const auto& event : events)
        EXPECT_FALSE(event.starts_with("item-complete") || event.starts_with("error:")) << event;
    EXPECT_TRUE(chapter_files().empty());
    EXPECT_FALSE(testing_support::obs_running());
}

// A video that OBS does not finish in time is the item's error, cancelled or not, and
// gets no chapter file; the file stays in the video folder.
TEST_F(RecordingJob, AVideoOBSDoesNotFinishIsNeverComplete) {
    world_.install_game();
    world_.install_fake_obs("--finish-ms 4000");
    const auto demo = world_.make_demo("a.dem");
    auto timings = world_.timings(kScale);
    // OBS needs 4000 ms to finish, while the job allows 500 ms.
    timings.record_finish_limit = 500ms;
    webview::MemoryShell shell{webview::PermissionSet{}};
    App app{shell, build_, App::Folders{world_.resources(), scratch_ / "tmp2"}, timings};
    const std::string lost =
        "error:\"q\":OBS no terminó el vídeo; lo que grabó queda en la carpeta de vídeos, quizá incompleto: "
        "StopRecord: OBS did not finish the file within 500 ms";
    // One more video per round, and every file in the folder ends up "finished".
    std::size_t videos = 0;
    for (bool cancel : {false, true}) {
        // Counted before each round, so events() shows only that round's job.
        const std::size_t before = shell.emitted().size();
        auto events = [&] { return job_events_of(shell, before); };
        // One second of round (64 ticks) when played through; 120 * 64 ticks when cancelled, so
        // the cancel lands mid-clip.
        const json round = {{"start_tick", 1000}, {"end_tick", 1000 + 64 * (cancel ? 120 : 1)}};
        auto reply = run_recording_method(app, app.obs_state(), "startRoundRecording",
                                          {{"items",
                                            {{{"queue_id", "q"},
                                              {"demo_file", demo.string()},
                                              {"custom_filename", cancel ? "cancelled" : "played"},
                                              {"players", {"alice"}},
                                              {"round_data", round}}}}});
        ASSERT_TRUE(reply && (*reply)["started"] == true);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        auto seen = [&](const std::string& line) { return std::ranges::count(events(), line) > 0; };
        if (cancel) {
            while (!seen("progress:recording:0:Recording alice: 0%") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
            (void)run_recording_method(app, app.obs_state(), "cancelRoundRecording", nullptr);
        }
        const std::string end = cancel ? "cancelled" : "complete";
        while ((!seen(end) || app.round_rec_state().job_running) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        const auto got = events();
        ASSERT_GE(got.size(), 3u) << ::testing::PrintToString(got);
        EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
                  (std::vector<std::string>{"progress:finish_recording:95:Finishing recording", lost, end}));
        EXPECT_TRUE(chapter_files().empty());
        // The file stays, and OBS's close after the item lets OBS finish it.
        std::vector<std::string> contents;
        for (const auto& entry : fs::directory_iterator(world_.videos())) contents.push_back(read_file(entry.path()));
        // One "finished" file after the first round and two after the second.
        EXPECT_EQ(contents, std::vector<std::string>(++videos, "finished"));
    }
}

// A storage link is downloaded from the loopback https site, unpacked, played and removed
// at the queue's end.
TEST_F(RecordingJob, DownloadsTheDemoOfAStorageLink) {
    world_.install_game();
    // A certificate for localhost is made under scratch_/site, with cert.pem as the CA given to
    // the job below.
    ASSERT_TRUE(testing_support::make_localhost_certificate(scratch_ / "site"));
    write_file(scratch_ / "site/in/match.dem", "HL2DEMO");
    // The 7z tool packs match.dem into demo.7z, which the site then serves.
    ASSERT_EQ(
        std::system(
            ("cd '" + (scratch_ / "site/in").string() + "' && 7z a -t7z -bd ../demo.7z match.dem >/dev/null").c_str()),
        0);
    testing_support::HttpsSite site(scratch_ / "site");
    const std::string archive = read_file(scratch_ / "site/demo.7z");
    site.server().Get("/demo.7z", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(archive, "application/x-7z-compressed");
    });
    site.start();

    JobContext context{shell_,           app_.tasks(),           app_.settings(),
                       app_.obs_state(), app_.round_rec_state(), world_.timings(kScale)};
    // Links are taken from the storage domain "localhost", checked against the test's CA; the
    // link's host s3.localhost lies under it.
    context.demo_sources = {.storage_domain = "localhost", .ca_file = scratch_ / "site/cert.pem"};
    const json items = {
        {{"queue_id", 1}, {"map_id", 42}, {"demo_link", site.url("s3.localhost", "/demo.7z")}, {"players", {"a"}}}};
    ASSERT_EQ(start_recording_job(context, {{"items", items}}, RecordingJobMode::Round)["started"], true);
    ASSERT_TRUE(wait_for_end());

    // The demo is stored under the item's map_id, 42.
    const fs::path demo = world_.resources() / "Demos/42.dem";
    auto events = job_events();
    ASSERT_GE(events.size(), 6u) << ::testing::PrintToString(events);
    // The download comes right after the init step, before the item's preparation.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
              (std::vector<std::string>{"progress:init:0:Preparing recording, 1 remaining",
                                        "progress:downloading:0:Downloading demo..."}));
    const auto extracting = std::ranges::find(events, "progress:downloading:92:Extracting demo...");
    ASSERT_NE(extracting, events.end()) << ::testing::PrintToString(events);
    // The download reports 90, then extraction at 92, then 100 before preparation goes on.
    EXPECT_EQ(*(extracting - 1), "progress:downloading:90:Downloading demo...");
    EXPECT_EQ(*(extracting + 1), "progress:downloading:100:Demo downloaded");
    EXPECT_EQ(*(extracting + 2), "progress:close_processes:10:Closing existing processes");
    EXPECT_EQ(events.back(), "complete");
    EXPECT_EQ(std::ranges::count(events, "item-complete:1"), 1) << ::testing::PrintToString(events);
    const auto commands = world_.game_commands();
    EXPECT_NE(std::ranges::find(commands, "playdemo \"" + demo.string() + "\""), commands.end())
        << ::testing::PrintToString(commands);
    // The archive was fetched exactly once.
    EXPECT_EQ(site.requests("/demo.7z"), 1);
    EXPECT_FALSE(fs::exists(demo));  // fetched by the queue, so gone at its end
    // Nothing is left in Demos after the queue's end.
    EXPECT_EQ(std::distance(fs::directory_iterator(world_.resources() / "Demos"), fs::directory_iterator()), 0);
}

// A demo name holding a NUL fails its item at once instead of holding the job: the queue
// ends and the next job starts.
TEST_F(RecordingJob, ADemoNameWithANulFailsItsItemAndTheJobEnds) {
    world_.install_game();
    JobContext context{shell_,           app_.tasks(),           app_.settings(),
                       app_.obs_state(), app_.round_rec_state(), world_.timings(kScale)};
    context.demo_sources = {.storage_domain = "localhost"};
    const json items = {{{"queue_id", 1},
                         {"demo_file", std::string("final\0.dem", 10)},
                         {"demo_link", "https://s3.localhost:1/demo.7z"},
                         {"players", {"a"}}}};
    ASSERT_EQ(start_recording_job(context, {{"items", items}}, RecordingJobMode::Round)["started"], true);
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(job_events(),
              (std::vector<std::string>{"progress:init:0:Preparing recording, 1 remaining",
                                        "progress:downloading:0:Downloading demo...",
                                        "error:1:nombre de demo no válido: final\\u0000.dem", "complete"}));
    // The queue ended cleanly, so a new job is taken at once.
    EXPECT_EQ(start_recording_job(context, {{"items", items}}, RecordingJobMode::Round)["started"], true);
    EXPECT_TRUE(wait_for_end());
}

// Only the demos the queue fetched itself go at its end, and none after a cancel.
TEST_F(RecordingJob, DeletesOnlyWhatTheQueueFetched) {
    world_.install_game();
    const auto local = world_.make_demo("local.dem");
    const fs::path demos = world_.resources() / "Demos";
    write_file(demos / "before.dem", "HL2DEMO");
    JobContext context{shell_,           app_.tasks(),           app_.settings(),
                       app_.obs_state(), app_.round_rec_state(), world_.timings(kScale)};
    int fetches = 0;
    // The stub names each file after its link and fetch number, and lists the fetched file twice
    // along with before.dem and the local demo.
    context.fetch_demo = [&](const JobContext& job, const json&, const json&,
                             const std::string& link) -> std::expected<std::string, std::string> {
        const fs::path fetched = demos / fmt::format("{}_{}.dem", link, ++fetches);
        write_file(fetched, "HL2DEMO");
        job.state.downloaded_files.with_lock([&](auto& files) {
            files.push_back(fetched);
            files.push_back(fetched);
            files.push_back(demos / "before.dem");
            files.push_back(local);
        });
        return fetched.string();
    };
    const json items = {{{"demo_link", "first"}, {"players", {"a"}}},
                        {{"demo_file", local.string()}, {"players", {"b"}}}};
    ASSERT_EQ(start_recording_job(context, {{"items", items}}, RecordingJobMode::Round)["started"], true);
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(job_events().back(), "complete");
    // Of everything listed, only the file the stub fetched is deleted; the file that was there
    // before and the local demo stay.
    EXPECT_FALSE(fs::exists(demos / "first_1.dem"));
    EXPECT_TRUE(fs::exists(demos / "before.dem"));
    EXPECT_TRUE(fs::exists(local));
    // The list of downloaded files is emptied at the queue's end.
    EXPECT_TRUE(app_.round_rec_state().downloaded_files.with_lock([](auto& files) { return files.empty(); }));

    ASSERT_EQ(start_recording_job(context, {{"items", {{{"demo_link", "second"}, {"players", {"a"}}}}}},
                                  RecordingJobMode::Round)["started"],
              true);
    // The third close_processes line counts two from the first job's items and one from this job.
    ASSERT_TRUE(wait_for_event("progress:close_processes:10:Closing existing processes", 30s, 3));
    cancel_recording_job(context);
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(job_events().back(), "cancelled");
    // After a cancel, even the demo this queue fetched stays.
    EXPECT_TRUE(fs::exists(demos / "second_2.dem"));
}

TEST_F(RecordingJob, PointOfViewJobFollowsThePlayerThroughItsRounds) {
    world_.install_game();
    const auto demo = world_.make_demo("pov.dem");
    // The name reaches the console only cleaned; the second round is matched by steam id.
    const json item = {
        {"queue_id", "p1"},
        {"demo_file", demo.string()},
        {"player_name", "ali\"ce; quit"},
        {"player_steam_id", "765"},
        {"rounds", {3, {{"x", 1}}, "7"}},
        {"rounds_data",
         {{"3",
           {{"start_tick", 1000},
            {"end_tick", 1160},
            {"deaths", {{"bob", 1010}, {{"victim_name", "al"}, {"victim_steamid", "765"}, {"tick", 1096}}}}}},
          {"7", {{"start_tick", 2000}, {"end_tick", 2064}}}}},
    };
    ASSERT_EQ(call("startPovRecording", {{"items", {item}}})["started"], true);
    ASSERT_TRUE(wait_for_end()) << ::testing::PrintToString(job_events());

    const std::string player = "ali\"ce; quit";
    // Round 7 is 3/3 because the skipped object entry still counts.
    EXPECT_EQ(job_events(), (preparation("1", "preparing_recording") +
                             std::vector<std::string>{"progress:recording_round:80:Starting recording",
                                                      "progress:recording_round:80:Recording round 3 (1/3): " + player,
                                                      "progress:recording_round:66:Recording round 3: 66%",
                                                      "progress:recording_round:100:Recording round 3: 100%",
                                                      "progress:recording_round:80:Recording round 7 (3/3): " + player,
                                                      "progress:recording_round:100:Recording round 7: 100%",
                                                      "progress:finishing_recording:95:Finishing recording",
                                                      "item-complete:\"p1\"", "complete"}));
    const auto emitted = shell_.emitted();
    const auto round_start = std::ranges::find_if(emitted, [](const auto& event) {
        return event.payload.is_object() && event.payload.value("messageKey", "") == "recordingRound";
    });
    ASSERT_NE(round_start, emitted.end());
    // The round parameter is the string "3", though the item gave the number 3.
    EXPECT_EQ(round_start->payload["messageParams"],
              json({{"current", 1}, {"player", player}, {"round", "3"}, {"total", 3}}));
    EXPECT_EQ(round_start->payload["currentRound"], 1);
    EXPECT_EQ(round_start->payload["totalRounds"], 3);

    auto chapters = chapter_files();
    ASSERT_EQ(chapters.size(), 1u);
    // The chapter file's name without ".txt" is the video's name.
    const std::string video = chapters.begin()->first.substr(0, chapters.begin()->first.size() - 4);
    // The console-safe form of the name, "alice quit", is what appears in the file name.
    EXPECT_TRUE(video.starts_with("pov_POV_alice quit_") &&
                video.size() == std::string("pov_POV_alice quit_0000").size())
        << video;
    EXPECT_EQ(chapters.begin()->second,
              "POV Recording - " + player + "\nDemo: pov.dem\nRounds: 3\n\n0:00 Round 3\n0:01 Round 7");

    // The skipped entry counts: the clip of round 3 is paused before round 7's.
    EXPECT_EQ(clip_commands(world_.game_commands()),
              (std::vector<std::string>{"demo_pause", "demo_gototick 1000", "spec_mode 1", "spec_player \"alice quit\"",
                                        "demo_resume", "demo_pause", "demo_pause", "demo_gototick 2000",
                                        "spec_player \"alice quit\"", "demo_resume"}));
    // OBS names the video after the chapter file; the fake had no name format to restore.
    std::vector<json> names;
    std::vector<std::string> records;
    for (const auto& request : world_.obs_requests()) {
        const std::string type = request["requestType"];
        if (type == "SetProfileParameter" && request["requestData"]["parameterName"] == "FilenameFormatting")
            names.push_back(request["requestData"]["parameterValue"]);
        if (type.ends_with("Record")) records.push_back(type);
    }
    // The name format set once for the recording is the video's name; no other value follows,
    // since the fake had none to restore.
    EXPECT_EQ(names, std::vector<json>{video});
    // Two clips, one pause/resume between them.
    EXPECT_EQ(records, (std::vector<std::string>{"StartRecord", "PauseRecord", "ResumeRecord", "StopRecord"}));
    EXPECT_NE(read_file(world_.resources() / "recording-debug.log")
                  .find(R"([spec] pov objetivo: name="ali\"ce; quit" (limpio="alice quit", ascii=true))"),
              std::string::npos);
    EXPECT_FALSE(testing_support::game_running());
    EXPECT_FALSE(testing_support::obs_running());
}

TEST_F(RecordingJob, DeathAnalysisJobRecordsBothSidesOfEachDeath) {
    world_.install_game();
    const auto demo = world_.make_demo("death.dem");
    // With seconds_before_death 1, round 3's death at 1100 gives demo_gototick 1036 = 1100 - 64.
    // Round 5's 3050 - 64 = 2986 falls before its start at 3000, so that clip starts at 3000.
    const json item = {
        {"queue_id", 9},
        {"demo_file", demo.string()},
        {"player_name", "Nova"},
        {"player_entity_id", 4},
        {"recording_mode", "both"},
        {"seconds_before_death", 1},
        {"players_info", {{{"name", "K-ai"}, {"entity_id", 7}}}},
        {"rounds", {3, 5}},
        {"rounds_data",
         {{"3", {{"start_tick", 1000}, {"deaths", {{"Nova", 1100, "Kai"}}}}},
          {"5",
           {{"start_tick", 3000},
            {"deaths", {{{"victim_name", "Nova"}, {"tick", 3050}, {"attacker_name", "Zed; quit"}}}}}}}},
    };
    ASSERT_EQ(call("startDeathAnalysisRecording", {{"items", {item}}})["started"], true);
    ASSERT_TRUE(wait_for_end()) << ::testing::PrintToString(job_events());

    // Progress lines show names as given, e.g. "Zed; quit". The console gets "Zed quit", and Kai
    // is spectated by entity 7, taken from players_info's "K-ai" through its normalized form.
    EXPECT_EQ(job_events(),
              (preparation("1", "preparing_recording") +
               std::vector<std::string>{"progress:recording_round:80:Starting recording",
                                        "progress:recording_round:80:Recording victim - round 3 (1/4): Nova",
                                        "progress:recording_round:100:Recording Nova (100%)",
                                        "progress:recording_round:80:Recording attacker - round 3 (2/4): Kai",
                                        "progress:recording_round:100:Recording Kai (100%)",
                                        "progress:recording_round:80:Recording victim - round 5 (3/4): Nova",
                                        "progress:recording_round:100:Recording Nova (100%)",
                                        "progress:recording_round:80:Recording attacker - round 5 (4/4): Zed; quit",
                                        "progress:recording_round:100:Recording Zed; quit (100%)",
                                        "progress:finishing_recording:95:Finishing recording", "item-complete:9",
                                        "complete"}));

    auto chapters = chapter_files();
    ASSERT_EQ(chapters.size(), 1u);
    EXPECT_TRUE(chapters.begin()->first.starts_with("death_DEATH_ATK_Nova_")) << chapters.begin()->first;
    EXPECT_EQ(chapters.begin()->second,
              "Death Analysis - Nova\nDemo: death.dem\nSeconds before death: 1\nMode: Victim + Attacker\n\n"
              "0:00 Round 3 - Nova (victim)\n0:01 Round 3 - Kai (attacker)\n0:02 Round 5 - Nova (victim)\n"
              "0:02 Round 5 - Zed; quit (attacker)");

    EXPECT_EQ(clip_commands(world_.game_commands()), (std::vector<std::string>{"demo_pause",
                                                                               "demo_gototick 1036",
                                                                               "spec_mode 1",
                                                                               "spec_player 4",
                                                                               "demo_resume",
                                                                               "demo_pause",
                                                                               "demo_pause",
                                                                               "demo_gototick 1036",
                                                                               "spec_player 7",
                                                                               "demo_resume",
                                                                               "demo_pause",
                                                                               "demo_pause",
                                                                               "demo_gototick 3000",
                                                                               "spec_player 4",
                                                                               "demo_resume",
                                                                               "demo_pause",
                                                                               "demo_pause",
                                                                               "demo_gototick 3000",
                                                                               "spec_player \"Zed quit\"",
                                                                               "demo_resume"}));
    std::vector<std::string> records;
    for (const auto& type : world_.obs_request_types())
        if (type.ends_with("Record")) records.push_back(type);
    // Four clips, with a pause/resume pair between each pair of clips.
    EXPECT_EQ(records, (std::vector<std::string>{"StartRecord", "PauseRecord", "ResumeRecord", "PauseRecord",
                                                 "ResumeRecord", "PauseRecord", "ResumeRecord", "StopRecord"}));
    EXPECT_NE(read_file(world_.resources() / "recording-debug.log")
                  .find(R"([spec] death entity_map (nombre normalizado → entity): {"kai": 7})"),
              std::string::npos);
    EXPECT_FALSE(testing_support::game_running());
    EXPECT_FALSE(testing_support::obs_running());
}

// Items that plan no clip load the demo, record nothing, write no chapter file and still
// complete.
TEST_F(RecordingJob, ItemsWithoutClipsCompleteWithoutAVideo) {
    world_.install_game();
    const auto demo = world_.make_demo("a.dem");
    // A point-of-view item with an empty round list plans no clip.
    ASSERT_EQ(call("startPovRecording", {{"items",
                                          {{{"queue_id", 1},
                                            {"demo_file", demo.string()},
                                            {"player_name", "a"},
                                            {"rounds", json::array()}}}}})["started"],
              true);
    ASSERT_TRUE(wait_for_end());
    // A death analysis item whose round data has no start_tick is expected to plan no clip either.
    ASSERT_EQ(call("startDeathAnalysisRecording",
                   {{"items",
                     {{{"queue_id", 2},
                       {"demo_file", demo.string()},
                       {"player_name", "a"},
                       {"recording_mode", "Both"},
                       {"rounds", {1}},
                       {"rounds_data", {{"1", {{"deaths", {{"a", 900, "b"}}}}}}}}}}})["started"],
              true);
    ASSERT_TRUE(wait_for_end());
    const std::vector<std::string> no_clips = {"progress:recording_round:80:Starting recording",
                                               "progress:finishing_recording:95:Finishing recording"};
    EXPECT_EQ(
        job_events(),
        (preparation("1", "preparing_recording") + no_clips + std::vector<std::string>{"item-complete:1", "complete"} +
         preparation("1", "preparing_recording") + no_clips + std::vector<std::string>{"item-complete:2", "complete"}));
    EXPECT_TRUE(chapter_files().empty());
    // No clip means no demo_gototick was sent for either item.
    EXPECT_EQ(
        std::ranges::count_if(world_.game_commands(), [](const auto& c) { return c.starts_with("demo_gototick"); }), 0);
}

// A player the console cannot spectate is refused before anything is launched.
TEST_F(RecordingJob, AnUntargetablePlayerIsRefusedBeforeTheLaunch) {
    world_.install_game();
    // A non-ASCII name with no entity id is refused after the init step, before any launch, so the
    // game's transcript stays empty.
    ASSERT_EQ(call("startDeathAnalysisRecording", {{"items", {{{"queue_id", 2}, {"player", "Jöhn"}}}}})["started"],
              true);
    ASSERT_TRUE(wait_for_end());
    EXPECT_EQ(job_events(),
              (std::vector<std::string>{
                  "progress:init:0:Preparing recording, 1 remaining",
                  "error:2:el jugador objetivo no es compatible con el telnet de CS2 (nombre no-ASCII sin entity_id)",
                  "complete"}));
    EXPECT_TRUE(world_.transcript().empty());
}

}  // namespace
}  // namespace reelvane::recorder
