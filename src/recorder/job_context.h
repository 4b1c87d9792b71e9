#pragma once

#include <chrono>

#include "common/settings_store.h"
#include "common/task_runtime.h"
#include "obs/obs_state.h"
#include "recorder/debug_log.h"
#include "recorder/demo_fetch.h"
#include "recorder/game_launch.h"
#include "recorder/job_timings.h"
#include "recorder/round_rec_state.h"
#include "webview/shell.h"

namespace reelvane::recorder {

// What a recording job works with: all of it lives as long as the application.
struct JobContext {
    webview::Shell& shell;
    TaskRuntime& tasks;
    const SettingsStore& settings;
    obs::ObsState& obs;
    RoundRecState& state;
    JobTimings timings;
    DemoFetcher fetch_demo = fetch_job_demo;
    DemoSources demo_sources;

    GameControl game() const { return GameControl{settings, state, timings.game}; }
    DebugLog debug_log() const { return DebugLog{settings.resource_dir()}; }
    bool cancelled() const { return state.cancel_requested.load(); }
    // Sleeps `duration` × playback_scale in short slices; false as soon as a cancel is
    // requested (before or during the pause).
    bool pause(std::chrono::duration<double> duration) const;
};

}  // namespace reelvane::recorder
