#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "job_fixture.h"
#include "obs_test_support.h"
#include "own_image_names.h"
#include "shell/app.h"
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

    obs::testing::ObsProcessLock lock_;
    testing_support::ScratchDir scratch_;
    testing_support::JobWorld world_{scratch_};
    webview::MemoryShell shell_{webview::PermissionSet{}};
    BuildSettings build_{.image_names = testing_support::own_image_names(),
                         .obs_instances = obs::ObsInstances::BesideOthers};
    App app_{shell_, build_, App::Folders{world_.resources(), scratch_ / "tmp"}, world_.timings(kScale)};
};

}  // namespace reelvane::recorder
