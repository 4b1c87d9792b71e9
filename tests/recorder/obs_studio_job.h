#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "job_fixture.h"
#include "obs_test_support.h"
#include "own_image_names.h"
#include "recorder/round_rec_state.h"
#include "shell/app.h"
#include "shell/dispatcher.h"
#include "webview/memory_shell.h"

namespace reelvane::recorder {

// Jobs against the fake game and Debian's OBS Studio (started beside any OBS the user has
// open), run through an App on a memory shell at a quarter of the product's pace; skipped
// where OBS Studio, ffprobe or a display is missing.
class ObsStudioJobTest : public ::testing::Test {
protected:
    static constexpr double kScale = 0.25;

    void SetUp() override {
        if (!std::filesystem::exists(obs::testing::kSystemObs)) GTEST_SKIP() << "OBS Studio is not installed";
        if (!std::filesystem::exists(obs::testing::kFfprobe)) GTEST_SKIP() << "ffprobe is not installed";
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display: run this test under xvfb-run -a";
        world_.install_game();
        world_.install_obs_studio();
        world_.write_settings();
    }

    // The job events since the `before`th emitted event, as "name message".
    std::vector<std::string> events_since(std::size_t before) const {
        std::vector<std::string> events;
        const auto emitted = shell_.emitted();
        for (std::size_t i = before; i < emitted.size(); ++i) {
            const auto& event = emitted[i];
            if (!event.name.starts_with("recording:") || event.name.starts_with("recording:result:")) continue;
            const nlohmann::json& p = event.payload;
            events.push_back(event.name + (p.contains("message") ? " " + p["message"].get<std::string>() : ""));
        }
        return events;
    }

    // A round item of the player "alice" over 120 s of `demo`, its videos named after `name`.
    static nlohmann::json round_item(int queue_id, const std::filesystem::path& demo, const std::string& name) {
        return {{"queue_id", queue_id},
                {"demo_file", demo.string()},
                {"custom_filename", name},
                {"players", {{{"name", "alice"}, {"entity_id", 2}}}},
                {"round_data", {{"start_tick", 1000}, {"end_tick", 1000 + 120 * 64}}}};
    }

    // Waits, looking every `poll`, until `event` ("name message") is among the job events
    // since the `before`th.
    void wait_for_job_event(std::size_t before, const std::string& event, std::chrono::milliseconds poll) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::ranges::count(events_since(before), event) == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(poll);
    }

    // Cancels the job and waits until it has ended with "recording:cancelled"; the job
    // events since the `before`th.
    std::vector<std::string> cancel_job(std::size_t before, std::chrono::milliseconds poll) {
        EXPECT_EQ(run_recording_method(app_, app_.obs_state(), "cancelRoundRecording", nullptr),
                  (nlohmann::json{{"success", true}}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::string> events;
        while (std::chrono::steady_clock::now() < deadline) {
            events = events_since(before);
            if (!events.empty() && events.back() == "recording:cancelled" && !app_.round_rec_state().job_running) break;
            std::this_thread::sleep_for(poll);
        }
        return events;
    }

    // The videos (chapter files left out) whose names begin with `name` and "_".
    std::vector<std::filesystem::path> videos_named(const std::string& name) const {
        std::vector<std::filesystem::path> videos;
        for (const auto& entry : std::filesystem::directory_iterator(world_.videos()))
            if (entry.path().stem().string().starts_with(name + "_") && entry.path().extension() != ".txt")
                videos.push_back(entry.path());
        return videos;
    }

    obs::testing::ObsProcessLock lock_;
    testing_support::ScratchDir scratch_;
    testing_support::JobWorld world_{scratch_};
    webview::MemoryShell shell_{webview::PermissionSet{}};
    BuildSettings build_{.image_names = testing_support::own_image_names(),
                         .obs_instances = obs::ObsInstances::BesideOthers};
    App app_{shell_, build_, App::Folders{world_.resources(), scratch_ / "tmp"}, world_.timings(kScale)};
};

}  // namespace reelvane::recorder
