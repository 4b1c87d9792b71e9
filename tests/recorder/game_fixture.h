#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_game.h"
#include "platform/process.h"
#include "recorder/game_launch.h"
#include "recorder/game_processes.h"
#include "scratch_dir.h"

namespace reelvane::testing_support {

// A resource folder whose settings point at a Steam library with the fake game, the job
// state, and launch timings of a few hundred milliseconds. Every game and HUD program
// is ended at the end, and the test fails if one was left running.
class GameFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::kill_process_tree("cs2.exe");
        store_settings({});
        using namespace std::chrono_literals;
        options_.console_port = obs::testing::free_port();
        options_.port_limit = 1500ms;
        options_.port_poll = 20ms;
        options_.port_progress_every = 500ms;
        options_.menu_limit = 1500ms;
        options_.previous_exit = {.polls = 30, .kill_every = 4, .pause = 20ms};
        options_.console = {.send_pause = 10ms, .send_limit = 1s, .poll = 20ms, .progress_every = 500ms,
                            .demo_load_limit = 1500ms};
    }
    void TearDown() override {
        platform::kill_process_tree("cs2.exe");
        platform::kill_process_tree("overdeck.exe");
        state_.cs2_process.with_lock([](auto& child) { child.reset(); });
        state_.hud_process.with_lock([](auto& child) { child.reset(); });
        EXPECT_FALSE(recorder::process_running("cs2.exe")) << "a game was left running";
        EXPECT_FALSE(recorder::process_running("overdeck.exe")) << "a HUD program was left running";
    }

    // The settings store holds `values` and the fake game's Steam library.
    void store_settings(nlohmann::json values) {
        values["steam_library_path"] = game_.library().string();
        write_file(resources_ / "config.json", values.dump());
    }
    recorder::GameControl control() { return recorder::GameControl{settings_, state_, options_}; }
    recorder::DebugLog debug_log() const { return recorder::DebugLog{resources_.path()}; }
    std::string debug_text() const { return read_file(resources_ / "recording-debug.log"); }

    // Waits until `done` holds, up to `limit`.
    template <typename F>
    static bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    ScratchDir resources_;
    FakeGameInstall game_;
    SettingsStore settings_{resources_.path()};
    RoundRecState state_;
    recorder::LaunchOptions options_;
};

using obs::testing::count_of;

}  // namespace reelvane::testing_support
