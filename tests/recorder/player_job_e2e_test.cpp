// A point-of-view job and a death-analysis job through the page methods, against the fake
// game and Debian's OBS Studio: each gives one video that ffprobe reads, its chapter file
// beside it, and the game's commands of its clip plan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "job_fixture.h"
#include "obs_test_support.h"
#include "recorder/job_control.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "webview/memory_shell.h"

namespace reelvane::recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::JobWorld;
using testing_support::read_file;
using testing_support::ScratchDir;

constexpr double kScale = 0.25;

class PlayerJobE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!fs::exists(obs::testing::kSystemObs)) GTEST_SKIP() << "OBS Studio is not installed";
        if (!fs::exists(obs::testing::kFfprobe)) GTEST_SKIP() << "ffprobe is not installed";
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display: run this test under xvfb-run -a";
        world_.install_game();
        world_.install_obs_studio();
        world_.write_settings();
    }

    // Runs one job of `method` with one item; its events' names and messages.
    std::vector<std::string> run(const std::string& method, const json& item) {
        const std::size_t before = shell_.emitted().size();
        auto reply = run_recording_method(app_, app_.obs_state(), method, {{"items", {item}}});
        EXPECT_TRUE(reply && (*reply)["started"] == true);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        std::vector<std::string> events;
        while (std::chrono::steady_clock::now() < deadline) {
            events.clear();
            const auto emitted = shell_.emitted();
            for (std::size_t i = before; i < emitted.size(); ++i) {
                const auto& event = emitted[i];
                if (!event.name.starts_with("recording:") || event.name.starts_with("recording:result:")) continue;
                const json& p = event.payload;
                events.push_back(event.name + (p.contains("message") ? " " + p["message"].get<std::string>() : ""));
            }
            if (!events.empty() && events.back() == "recording:complete" && !app_.round_rec_state().job_running)
                break;
            std::this_thread::sleep_for(100ms);
        }
        return events;
    }

    // The one video whose name begins with `prefix`, checked with ffprobe, and its chapter file.
    std::string video_and_chapters(const std::string& prefix) {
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
            EXPECT_GT(std::stoi(streams[0].value("nb_read_packets", "0")), 10) << videos[0];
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

    obs::testing::ObsProcessLock lock_;
    ScratchDir scratch_;
    JobWorld world_{scratch_};
    webview::MemoryShell shell_{webview::PermissionSet{}};
    BuildSettings build_{};
    App app_{shell_, build_, App::Folders{world_.resources(), scratch_ / "tmp"}, world_.timings(kScale)};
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
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"recording:progress Finishing recording", "recording:item-complete",
                                        "recording:complete"}))
        << ::testing::PrintToString(events);
    EXPECT_EQ(video_and_chapters("match1_POV_Nva_"),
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
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
              (std::vector<std::string>{"recording:progress Finishing recording", "recording:item-complete",
                                        "recording:complete"}))
        << ::testing::PrintToString(events);
    EXPECT_EQ(video_and_chapters("match1_DEATH_ATK_Nva_"),
              "Death Analysis - Növa\nDemo: match1.dem\nSeconds before death: 3\nMode: Victim + Attacker\n\n"
              "0:00 Round 3 - Növa (victim)\n0:03 Round 3 - Kai (attacker)");
    EXPECT_EQ(clip_commands(), (std::vector<std::string>{"demo_gototick 1808", "spec_mode 1", "spec_player 4",
                                                         "demo_gototick 1808", "spec_player 7"}));
    EXPECT_FALSE(testing_support::obs_running());
}

}  // namespace
}  // namespace reelvane::recorder
