#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fake_game.h"
#include "game/game_launch.h"
#include "game/game_processes.h"
#include "own_image_names.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "scratch_dir.h"

namespace reelvane::testing_support {

// A resource folder, settings that point at a Steam library with the fake game, the
// job's game slots (with the test's own image names) and cancel flag, and launch timings
// of a few hundred milliseconds. Every game and HUD program is ended at the end, and the
// test fails if one was left running.
class GameFixture : public ::testing::Test {
protected:
    // The launch's port poll, and the watch's of late games.
    static constexpr std::chrono::milliseconds kPoll{20};

    void SetUp() override {
        platform::kill_process_tree(state_.game_image);
        settings_.steam_root = game_.library().string();
        using namespace std::chrono_literals;
        options_.console_port = obs::testing::free_port();
        options_.port_limit = 1500ms;
        options_.port_poll = kPoll;
        options_.port_progress_every = 500ms;
        options_.menu_limit = 1500ms;
        options_.previous_exit = {.polls = 30, .kill_every = 4, .pause = 20ms};
        options_.console = {
            .send_pause = 10ms, .send_limit = 1s, .poll = 20ms, .progress_every = 500ms, .demo_load_limit = 1500ms};
    }
    void TearDown() override {
        platform::kill_process_tree(state_.game_image);
        platform::kill_process_tree(state_.hud_image);
        state_.hud_process.with_lock([](auto& child) { child.reset(); });
        EXPECT_FALSE(game::process_running(state_.game_image)) << "a game was left running";
        EXPECT_FALSE(game::process_running(state_.hud_image)) << "a HUD program was left running";
    }

    game::GameControl control() {
        return game::GameControl{.settings = settings_,
                                 .resource_dir = resources_.path(),
                                 .children = state_,
                                 .cancel_requested = state_.cancel_requested,
                                 .options = options_};
    }
    game::DebugLog debug_log() const { return game::DebugLog{resources_.path()}; }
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
    game::GameSettings settings_;
    struct State : game::GameChildren {
        using GameChildren::GameChildren;
        std::atomic<bool> cancel_requested{false};
    } state_{own_image_names(), debug_log(), kPoll};
    game::LaunchOptions options_;
};

// A copy of sleep running under the image name `image` (this platform's form), started
// here and ended by its pid at the end: a program of that name that some test needs to
// see running, or to see ignored.
class NamedSleeper {
public:
    explicit NamedSleeper(std::string_view image) {
        const std::filesystem::path program = dir_.path() / platform::native_image_name(image);
        std::filesystem::copy_file("/bin/sleep", program);
        auto child = platform::ChildProcess::spawn({.argv = {program.string(), "60"}});
        if (!child) throw std::runtime_error("cannot start " + program.string() + ": " + child.error());
        child_ = std::move(*child);
    }
    pid_t pid() const { return child_->pid(); }

private:
    obs::testing::TempDir dir_;
    std::unique_ptr<platform::ChildProcess> child_;  // ends it by its pid
};

using obs::testing::count_of;

}  // namespace reelvane::testing_support
