// A point-of-view job and a death-analysis job through the page methods, against the fake
// game and Debian's OBS Studio: each gives one video that ffprobe reads as long as its
// clips, its chapter file beside it, its events and the game's commands of its clip plan.
// A round job cancelled during its clip keeps the video recorded so far.
#include <gtest/gtest.h>

#include <thread>

#include "job_fixture.h"
#include "obs_studio_job.h"
#include "obs_test_support.h"
#include "recorder/job_control.h"
#include "shell/dispatcher.h"

namespace reelvane::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::read_file;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The progress messages of an item's preparation, up to the demo's set-up.
std::vector<std::string> preparation() {
    return {"Preparing recording, 1 remaining",
            "Closing existing processes",
            "Launching CS2",
            "Launching OBS",
            "Configuring OBS",
            "Preparing CS2 for the demo"};
}

// Messages as progress events.
std::vector<std::string> progress(std::vector<std::string> messages) {
    for (auto& message : messages) message = "recording:progress " + message;
    return messages;
}

class PlayerJobE2E : public ObsStudioJobTest {
protected:
    // Runs one job of `method` with one item; its events' names and messages.
    std::vector<std::string> run(const std::string& method, const json& item) {
        const std::size_t before = shell_.emitted().size();
        auto reply = run_recording_method(app_, app_.obs_state(), method, {{"items", {item}}});
        EXPECT_TRUE(reply && (*reply)["started"] == true);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        std::vector<std::string> events;
        while (std::chrono::steady_clock::now() < deadline) {
            events = events_since(before);
            if (!events.empty() && events.back() == "recording:complete" && !app_.round_rec_state().job_running) break;
            std::this_thread::sleep_for(100ms);
        }
        return events;
    }

    // The one video whose name begins with `prefix`, checked with ffprobe (an h264 stream,
    // `seconds` long: the clips' demo time in the test's time scale, give or take what
    // OBS needs to start and to pause), and its chapter file.
    std::string video_and_chapters(const std::string& prefix, double seconds) {
        std::vector<fs::path> videos;
        for (const auto& entry : fs::directory_iterator(world_.videos()))
            if (entry.path().stem().string().starts_with(prefix) && entry.path().extension() != ".txt")
                videos.push_back(entry.path());
        if (videos.size() != 1) {
            ADD_FAILURE() << prefix << ": " << videos.size() << " videos";
            return {};
        }
        auto streams = obs::testing::probe_video_streams(videos[0]);
        EXPECT_FALSE(streams.empty()) << "ffprobe found no video stream in " << videos[0];
        if (!streams.empty()) {
            EXPECT_EQ(streams[0]["codec_name"], "h264");
        }
        const auto length = testing_support::video_seconds(videos[0]);
        EXPECT_TRUE(length) << "ffprobe cannot read " << videos[0];
        if (length) {
            EXPECT_GE(*length, seconds - 0.4) << videos[0];
            EXPECT_LE(*length, seconds + 1.0) << videos[0];
        }
        const auto chapters = world_.videos() / (videos[0].stem().string() + ".txt");
        EXPECT_TRUE(fs::exists(chapters)) << chapters;
        return fs::exists(chapters) ? read_file(chapters) : std::string();
    }

    // The spectate and seek commands of the last job's game.
    std::vector<std::string> clip_commands() const {
        std::vector<std::string> commands;
        for (const auto& event : world_.transcript()) {
            if (event.event == "listening") commands.clear();
            if (event.event == "command" &&
                (event.text.starts_with("demo_gototick") || event.text.starts_with("spec_")))
                commands.push_back(event.text);
        }
        return commands;
    }
};

TEST_F(PlayerJobE2E, PointOfViewVideo) {
    const auto demo = world_.make_demo("match1.dem");
    const json item = {
        {"queue_id", "pov"},
        {"demo_file", demo.string()},
        {"player_name", "Növa"},
        {"player_entity_id", 4},
        {"rounds", {3, 7}},
        {"rounds_data",
         {{"3", {{"start_tick", 1000}, {"end_tick", 1000 + 6 * 64}, {"deaths", {{"Növa", 1000 + 4 * 64, "x"}}}}},
          {"7", {{"start_tick", 5000}, {"end_tick", 5000 + 3 * 64}}}}},
    };
    const auto events = run("startPovRecording", item);
    const auto expected = progress(preparation() +
                                   std::vector<std::string>{
                                       "Starting recording",
                                       "Recording round 3 (1/2): Növa",
                                       "Recording round 3: 25%",
                                       "Recording round 3: 50%",
                                       "Recording round 3: 75%",
                                       "Recording round 3: 100%",
                                       "Recording round 7 (2/2): Növa",
                                       "Recording round 7: 33%",
                                       "Recording round 7: 66%",
                                       "Recording round 7: 100%",
                                       "Finishing recording",
                                   }) +
                          std::vector<std::string>{"recording:item-complete", "recording:complete"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(video_and_chapters("match1_POV_Nva_", (4 + 3) * kScale),
              "POV Recording - Növa\nDemo: match1.dem\nRounds: 2\n\n0:00 Round 3\n0:04 Round 7");
    EXPECT_EQ(clip_commands(), (std::vector<std::string>{"demo_gototick 1000", "spec_mode 1", "spec_player 4",
                                                         "demo_gototick 5000", "spec_player 4"}));
    EXPECT_FALSE(testing_support::obs_running());
}

TEST_F(PlayerJobE2E, DeathAnalysisVideo) {
    const auto demo = world_.make_demo("match1.dem");
    const json item = {
        {"queue_id", "death"},
        {"demo_file", demo.string()},
        {"player_name", "Növa"},
        {"player_entity_id", 4},
        {"recording_mode", "both"},
        {"seconds_before_death", 3},
        {"players_info", {{{"name", "Kai"}, {"entity_id", 7}}}},
        {"rounds", {3}},
        {"rounds_data", {{"3", {{"start_tick", 1000}, {"deaths", {{"Növa", 2000, "Kai"}}}}}}},
    };
    const auto events = run("startDeathAnalysisRecording", item);
    const auto expected = progress(preparation() +
                                   std::vector<std::string>{
                                       "Starting recording",
                                       "Recording victim - round 3 (1/2): Növa",
                                       "Recording Növa (33%)",
                                       "Recording Növa (66%)",
                                       "Recording Növa (100%)",
                                       "Recording attacker - round 3 (2/2): Kai",
                                       "Recording Kai (33%)",
                                       "Recording Kai (66%)",
                                       "Recording Kai (100%)",
                                       "Finishing recording",
                                   }) +
                          std::vector<std::string>{"recording:item-complete", "recording:complete"};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(video_and_chapters("match1_DEATH_ATK_Nva_", (3 + 3) * kScale),
              "Death Analysis - Növa\nDemo: match1.dem\nSeconds before death: 3\nMode: Victim + Attacker\n\n"
              "0:00 Round 3 - Növa (victim)\n0:03 Round 3 - Kai (attacker)");
    EXPECT_EQ(clip_commands(), (std::vector<std::string>{"demo_gototick 1808", "spec_mode 1", "spec_player 4",
                                                         "demo_gototick 1808", "spec_player 7"}));
    EXPECT_FALSE(testing_support::obs_running());
}

// A cancel while a round clip plays, five times over: each time OBS finishes the video
// before it is closed, so the video is as long as what was recorded, the item is
// complete with its chapter file, and the profile's file name format is the saved one.
TEST_F(PlayerJobE2E, CancelDuringAClipKeepsTheVideo) {
    const auto demo = world_.make_demo("a.dem");
    const std::string saved_format = "FilenameFormatting=%CCYY-%MM-%DD %hh-%mm-%ss";
    ASSERT_NE(read_file(world_.obs_studio_profile()).find(saved_format), std::string::npos);
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::size_t before = shell_.emitted().size();
        const std::string name = "cut" + std::to_string(run);
        auto reply = run_recording_method(app_, app_.obs_state(), "startRoundRecording",
                                          {{"items", {round_item(run, demo, name)}}});
        ASSERT_TRUE(reply && (*reply)["started"] == true);

        wait_for_job_event(before, "recording:progress Recording player 1/1: alice", 10ms);
        const auto started = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(2s);
        const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const auto events = cancel_job(before, 50ms);

        // The events: the preparation, the clip's start, its progress so far, the finishing.
        const auto head =
            progress(preparation() + std::vector<std::string>{"Starting recording", "Recording player 1/1: alice"});
        ASSERT_GE(events.size(), head.size() + 4) << ::testing::PrintToString(events);
        EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + head.size()), head);
        const std::vector<std::string> waits(events.begin() + head.size(), events.end() - 3);
        for (const auto& wait : waits) EXPECT_TRUE(wait.starts_with("recording:progress Recording alice: ")) << wait;
        EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
                  (std::vector<std::string>{"recording:progress Finishing recording", "recording:item-complete",
                                            "recording:cancelled"}));

        // The video OBS finished: about as long as the clip played before the cancel.
        const auto videos = videos_named(name);
        ASSERT_FALSE(videos.empty()) << "no video of run " << run;
        const fs::path video = videos.back();
        const auto length = testing_support::video_seconds(video);
        ASSERT_TRUE(length) << "ffprobe cannot read " << video;
        EXPECT_GE(*length, recorded - 0.8) << video;
        EXPECT_LE(*length, recorded + 2.5) << video;
        EXPECT_EQ(read_file(fs::path(video).replace_extension(".txt")), "0:00 alice");
        EXPECT_NE(read_file(world_.obs_studio_profile()).find(saved_format), std::string::npos)
            << read_file(world_.obs_studio_profile());
        EXPECT_FALSE(testing_support::obs_running());
    }
}

}  // namespace
}  // namespace reelvane::recorder
