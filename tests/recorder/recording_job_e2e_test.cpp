// A round recording job from the page to the videos: a page in the real webview calls
// "startRoundRecording" with three items; the fake Steam starts the fake game, which
// plays the demos, and Debian's OBS Studio records. The middle item fails on purpose (the game never reports its demo).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>

#include "job_fixture.h"
#include "obs_test_support.h"
#include "own_image_names.h"
#include "page_site.h"
#include "recorder/round_rec_state.h"
#include "shell/app.h"
#include "shell/page_calls.h"
#include "webview/gtk_shell.h"

namespace reelvane::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::JobWorld;
using testing_support::read_file;
using testing_support::ScratchDir;

// The test's time scale, passed to world_.timings(): the game's pauses and the clips' playing time
// shrink by it, so a 3000 ms pause is expected to take 750 ms, and seven demo seconds of clips
// should give about 1.75 s of video.
constexpr double kScale = 0.25;

// Starts the job and posts every job event, numbered in arrival order, to "/report/events".
std::string job_page(const json& items) {
    // The page retries every 20 ms until window.__REELVANE__ exists, and it registers every
    // listener before it emits the call, so no job event can slip past. Each event takes the next
    // n because the fetches may reach the site in another order than they were sent. The reply to
    // the call comes back as "recording:result:e2e-start" and is posted to "/report/start".
    return R"(<!doctype html><meta charset="utf-8"><title>job</title><script>
const items = )" +
           items.dump() + R"(;
let next = 0;
function start() {
  const api = window.__REELVANE__;
  if (!api) { setTimeout(start, 20); return; }
  for (const name of ['recording:progress', 'recording:item-complete', 'recording:error',
                      'recording:complete', 'recording:cancelled']) {
    api.event.listen(name, (e) => {
      const n = next++;
      fetch('/report/events', {method: 'POST', body: JSON.stringify({n, name, payload: e.payload})});
    });
  }
  api.event.listen('recording:result:e2e-start', (e) => {
    fetch('/report/start', {method: 'POST', body: JSON.stringify(e.payload)});
  });
  api.event.emit('recording:call', {id: 'e2e-start', method: 'startRoundRecording', payload: {items}});
}
start();
</script>)";
}

// Builds one expected line the same way the test rebuilds a received one: the event name, a space,
// then the dumped payload. nlohmann::json keeps object keys sorted, so the insertion order here
// does not matter and both sides dump the same text. Total is 7 for every step of this job.
std::string progress(const json& queue_id, int current, int progress, const char* step, const char* key,
                     const std::string& message, const json& params = json::object()) {
    json payload = {{"queueId", queue_id}, {"current", current}, {"total", 7},         {"progress", progress},
                    {"stepId", step},      {"messageKey", key},  {"message", message}, {"messageParams", params}};
    return "recording:progress " + payload.dump();
}

// These are the six steps every item reports before its first clip. remaining counts the items
// still to do, this one included, so the three items give 3, 2 and 1. The last two steps share the
// progress value 78.
std::vector<std::string> preparation(const json& queue_id, int remaining) {
    return {progress(queue_id, 1, 0, "init", "preparingRecordingRemaining",
                     fmt::format("Preparing recording, {} remaining", remaining), {{"remaining", remaining}}),
            progress(queue_id, 1, 10, "close_processes", "closingProcesses", "Closing existing processes"),
            progress(queue_id, 3, 35, "launch_cs2", "launchingCs2", "Launching CS2"),
            progress(queue_id, 5, 60, "connect_obs", "launchingObs", "Launching OBS"),
            progress(queue_id, 7, 78, "configure_obs", "configuringObs", "Configuring OBS"),
            progress(queue_id, 7, 78, "setup_demo", "preparingCs2ForDemo", "Preparing CS2 for the demo")};
}

// One clip: a "recordingPlayer" line at 80 with the player's place among the item's players, then
// one "recordingPlayerProgress" line per entry of percents. The caller passes the list the job is
// expected to report for that clip's length.
std::vector<std::string> clip(const json& queue_id, int number, int count, const std::string& player,
                              const std::vector<int>& percents) {
    std::vector<std::string> out = {progress(queue_id, 7, 80, "recording", "recordingPlayer",
                                             fmt::format("Recording player {}/{}: {}", number, count, player),
                                             {{"current", number}, {"total", count}, {"player", player}})};
    for (int percent : percents)
        out.push_back(progress(queue_id, 7, percent, "recording", "recordingPlayerProgress",
                               fmt::format("Recording {}: {}%", player, percent),
                               {{"player", player}, {"progress", percent}}));
    return out;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& lines) {
    to.insert(to.end(), lines.begin(), lines.end());
}

class RecordingJobE2E : public ::testing::Test {
protected:
    // Skips rather than fails when the system OBS Studio, ffprobe or an X display is absent, since
    // the test drives a real webview window and records real video.
    void SetUp() override {
        if (!fs::exists(obs::testing::kSystemObs)) GTEST_SKIP() << "OBS Studio is not installed";
        if (!fs::exists(obs::testing::kFfprobe)) GTEST_SKIP() << "ffprobe is not installed";
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display: run this test under xvfb-run -a";
    }

    obs::testing::ObsProcessLock lock_;
    // world_ is constructed from scratch_, so scratch_ must stay declared before it.
    ScratchDir scratch_;
    JobWorld world_{scratch_};
    BuildSettings build_{.image_names = testing_support::own_image_names(),
                         .obs_instances = obs::ObsInstances::BesideOthers};
};

TEST_F(RecordingJobE2E, ThreeItemsFromThePageToTwoVideos) {
    // Only broken.dem goes unreported by the fake game, so the second item runs into the demo wait
    // and fails while the first and third still record.
    world_.install_game({"--no-demo-marker-for", "broken.dem"});
    world_.install_obs_studio();
    world_.write_settings();
    const auto a = world_.make_demo("a.dem");
    const auto broken = world_.make_demo("broken.dem");
    const auto c = world_.make_demo("c.dem");
    // The three queue ids are a string, a number and an object, and the expected events echo each
    // one unchanged; bob's entity_id is a string, alice's a number. Alice's death at 1000+3*64
    // ends her clip, and bob's runs on to the round end at 1000+4*64; that gives the chapter "0:03
    // bob" and the 3 + 4 seconds checked below.
    const json items = {
        {{"queue_id", "first"},
         {"demo_file", a.string()},
         {"round_number", 7},
         {"players", {{{"name", "alice"}, {"entity_id", 2}}, {{"name", "bob"}, {"entity_id", "3"}}}},
         {"round_data",
          {{"start_tick", 1000},
           {"end_tick", 1000 + 4 * 64},
           {"deaths", json::array({json::array({"alice", 1000 + 3 * 64})})}}}},
        {{"queue_id", 2}, {"demo_file", broken.string()}, {"players", {"carol"}}},
        {{"queue_id", {{"k", 3}}},
         {"demo_file", c.string()},
         {"custom_filename", "final/cut"},
         {"players", {"dave"}},
         {"round_data", {{"start_tick", 64}, {"end_tick", 64 + 5 * 64}}}},
    };
    // Serves the job page at "/" on the loopback address and keeps every body the page posts, by
    // report name.
    testing::PageSite site("127.0.0.1", {{"/", job_page(items)}});

    auto shell = webview::create_gtk_shell({.permissions = {.apex_domain = "reelvane.invalid"}});
    ASSERT_TRUE(shell) << shell.error();
    App app(**shell, build_, {world_.resources(), scratch_ / "tmp"}, world_.timings(kScale));
    std::vector<json> events;
    // Rebuilds `events` from the reports in order of n. It holds only when the last event is
    // "recording:complete" and no number is missing. With 42 reports numbered 0 to 41 and
    // "complete" at 41, the size 42 equals 41 + 1; a late report for an earlier n keeps it false
    // until that report arrives.
    auto ended = [&] {
        auto reports = site.reports("events");
        std::map<int, json> ordered;
        for (const auto& body : reports) {
            auto report = json::parse(body);
            ordered[report["n"].get<int>()] = report;
        }
        events.clear();
        for (auto& [n, report] : ordered) events.push_back(report);
        return !events.empty() && events.back()["name"] == "recording:complete" &&
               static_cast<int>(events.size()) == events.back()["n"].get<int>() + 1;
    };
    // The watcher polls every 100 ms for at most 150 s, then closes "main", which is what lets
    // run() return.
    std::thread watcher;
    // run() blocks in the GTK loop and calls the lambda from it. subscribe_page_calls comes before
    // the window is created so that the page's "recording:call" finds a handler.
    auto ran = (*shell)->run([&]() -> std::expected<void, std::string> {
        subscribe_page_calls(app);
        webview::WindowConfig config{.label = "main", .title = "job", .url = site.url("/")};
        // If the window cannot be created, its error is returned and the watcher never starts,
        // which is why the join below checks joinable().
        if (auto created = (*shell)->create_window(config, nullptr); !created) return created;
        watcher = std::thread([&] {
            const auto deadline = std::chrono::steady_clock::now() + 150s;
            while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
            (void)(*shell)->close_window("main");
        });
        return {};
    });
    // Joined only after run() returns, so ended() is no longer writing `events` when the checks
    // read it.
    if (watcher.joinable()) watcher.join();
    ASSERT_TRUE(ran) << ran.error();
    // Exactly one reply reaches "/report/start": the answer to the start call, wrapped as
    // {"ok":true,"value":...}.
    EXPECT_EQ(site.reports("start"),
              std::vector<std::string>{R"({"ok":true,"value":{"started":true,"success":true}})"});

    // The events exactly, as the page received them.
    const json first = "first", second = 2, third = json{{"k", 3}};
    std::vector<std::string> expected = preparation(first, 3);
    expected.push_back(progress(first, 7, 80, "start_recording", "startingRecording", "Starting recording"));
    append(expected, clip(first, 1, 2, "alice", {33, 66, 100}));
    append(expected, clip(first, 2, 2, "bob", {25, 50, 75, 100}));
    expected.push_back(progress(first, 7, 95, "finish_recording", "finishingRecording", "Finishing recording"));
    expected.push_back(R"(recording:item-complete {"queueId":"first"})");
    append(expected, preparation(second, 2));
    // The failed item reports its error right after its preparation, with no start_recording, clip
    // or item-complete line for queue id 2.
    expected.push_back(R"(recording:error {"message":"La demo no cargó a tiempo","queueId":2})");
    append(expected, preparation(third, 1));
    expected.push_back(progress(third, 7, 80, "start_recording", "startingRecording", "Starting recording"));
    append(expected, clip(third, 1, 1, "dave", {20, 40, 60, 80, 100}));
    expected.push_back(progress(third, 7, 95, "finish_recording", "finishingRecording", "Finishing recording"));
    expected.push_back(R"(recording:item-complete {"queueId":{"k":3}})");
    expected.push_back("recording:complete {}");
    std::vector<std::string> received;
    for (const auto& event : events)
        received.push_back(event["name"].get<std::string>() + " " + event["payload"].dump());
    EXPECT_EQ(received, expected);

    // Every item's game was asked of Steam with the game's arguments, less the three of
    // the Workshop Tools that the Linux client does not take.
    const std::vector<std::string> steam_call = {"-applaunch",
                                                 "730",
                                                 "-netconport",
                                                 std::to_string(world_.console_port()),
                                                 "-insecure",
                                                 "+r_always_render_all_windows",
                                                 "true",
                                                 "-w",
                                                 "640",
                                                 "-h",
                                                 "360",
                                                 "-novid",
                                                 "-condebug",
                                                 "-conclearlog",
                                                 "-allow_third_party_software",
                                                 "+fps_max",
                                                 "60",
                                                 "+cl_draw_only_deathnotices",
                                                 "0"};
    // Two arguments go to the Steam launcher ("-applaunch" and the app id) and seventeen to the
    // game; this count must change whenever the list does.
    ASSERT_EQ(steam_call.size(), 2u + 17u);
    const auto calls = world_.steam_calls();
    // There is at least one call per item, since the launch may ask again, and every call must
    // carry the same arguments.
    EXPECT_GE(calls.size(), 3u) << "one start for each item at least";
    for (const auto& call : calls) EXPECT_EQ(call, steam_call);

    // Two videos that ffprobe reads, each with its chapter file beside it.
    std::map<std::string, std::string> chapters;
    std::vector<fs::path> videos;
    for (const auto& entry : fs::directory_iterator(world_.videos())) {
        if (entry.path().extension() == ".txt")
            chapters[entry.path().stem().string()] = read_file(entry.path());
        else
            videos.push_back(entry.path());
    }
    ASSERT_EQ(videos.size(), 2u);
    ASSERT_EQ(chapters.size(), 2u);
    for (const auto& video : videos) {
        ASSERT_TRUE(chapters.contains(video.stem().string())) << video;
        const auto& content = chapters[video.stem().string()];
        // The clips' demo seconds, as long in the video as they played in the test's time scale.
        double clips = 0;
        // The first item's name starts with the demo's stem and its round number 7. The other
        // comes from custom_filename "final/cut", whose slash is not kept in "finalcut_".
        if (video.stem().string().starts_with("a_ronda7_")) {
            EXPECT_EQ(content, "0:00 alice\n0:03 bob");
            clips = 3 + 4;
        } else {
            EXPECT_TRUE(video.stem().string().starts_with("finalcut_")) << video;
            EXPECT_EQ(content, "0:00 dave");
            clips = 5;
        }
        auto streams = obs::testing::probe_video_streams(video);
        ASSERT_FALSE(streams.empty()) << "ffprobe found no video stream in " << video;
        EXPECT_EQ(streams[0]["codec_name"], "h264");
        // Give or take what OBS needs to start and to pause; a missing clip is far shorter.
        const auto length = testing_support::video_seconds(video);
        ASSERT_TRUE(length) << "ffprobe cannot read " << video;
        // With clips = 7, the video must last between 7 * 0.25 - 0.4 = 1.35 s and 7 * 0.25 + 1.0 =
        // 2.75 s; for dave's 5 seconds, the range is 0.85 s to 2.25 s.
        EXPECT_GE(*length, clips * kScale - 0.4) << video;
        EXPECT_LE(*length, clips * kScale + 1.0) << video;
    }

    // The first item's game: the commands in order, each after the pause of the one
    // before it (in the test's time scale; a little late is fine, early never). The game
    // stamps a line when it reads it, and on a loaded machine it may read one late and
    // the next on time: the lower bound leaves room for that.
    std::vector<testing_support::GameEvent> game;
    // The transcript covers every game the job started. The second "listening" marks the next
    // item's game, so the loop keeps only the first game's lines.
    long long first_pid_start = -1;
    for (const auto& event : world_.transcript()) {
        if (event.event == "listening" && first_pid_start >= 0) break;
        if (event.event == "listening") first_pid_start = event.t_ms;
        // Besides the commands, the game's own "Playing Demo" line is kept, so the pause after
        // playdemo is measured up to the moment the demo loaded.
        if (event.event == "command" || (event.event == "sent" && event.text.find("Playing Demo") != std::string::npos))
            game.push_back(event);
    }
    // After the last clip OBS finishes the video's file before the restore commands: no
    // upper bound there.
    const struct {
        std::string text;
        int pause_ms;  // before the next line
        bool obs_finishes_file = false;
    } sequence[] = {
        {"disconnect", 3000},
        {"clearall", 2000},
        {"playdemo \"" + a.string() + "\"", 0},
        {"Host activate: Playing Demo", 2000},
        {"demoui", 2000},
        {"unbind mouse2", 0},
        {"unbind mouse1", 0},
        {"cl_clock_correction 0", 0},
        {"demo_timescale 1", 0},
        {"host_timescale 1", 0},
        {"host_framerate 0", 0},
        {"demo_pause", 1000},
        {"demo_gototick 1000", 2000},
        {"spec_mode 1", 300},
        {"spec_player 2", 2000},
        {"demo_resume", 300 + 3000},
        {"demo_pause", 300},
        {"demo_pause", 1000},
        {"demo_gototick 1000", 2000},
        {"spec_player \"bob\"", 2000},
        {"demo_resume", 300 + 4000, true},
        {"bind \"MOUSE2\" \"+attack2\"", 0},
        {"bind \"MOUSE1\" \"+attack\"", 0},
        {"cl_clock_correction 1", 0},
        {"demo_timescale 1", 0},
        {"host_timescale 1", 0},
        {"host_framerate 0", 0},
    };
    // There is one expected entry per collected line, so a missing or extra line fails here rather
    // than shifting every later comparison.
    ASSERT_EQ(game.size(), std::size(sequence));
    for (std::size_t i = 0; i < game.size(); ++i) {
        const std::string& text = game[i].text;
        // Matched as a substring, so a line that carries more text around the expected command
        // still passes.
        EXPECT_NE(text.find(sequence[i].text), std::string::npos) << i << ": " << text;
        if (i + 1 < game.size()) {
            const long long gap = game[i + 1].t_ms - game[i].t_ms;
            // The pause is scaled and cut to whole milliseconds. 3000 * 0.25 gives 750, so the gap
            // must be at least 700 ms and, unless OBS finishes a file there, at most 3250 ms; the
            // first "demo_resume", at 300 + 3000, expects 825 ms with alice's clip included.
            const long long wanted = static_cast<long long>(sequence[i].pause_ms * kScale);
            EXPECT_GE(gap, wanted - 50) << "after " << text;
            if (!sequence[i].obs_finishes_file) {
                EXPECT_LE(gap, wanted + 2500) << "after " << text;
            }
        }
    }

    // Once the job has ended, nothing it started is left running, and the job flag is clear.
    EXPECT_FALSE(testing_support::game_running());
    EXPECT_FALSE(testing_support::obs_running());
    EXPECT_FALSE(app.round_rec_state().job_running);
}

}  // namespace
}  // namespace reelvane::recorder
