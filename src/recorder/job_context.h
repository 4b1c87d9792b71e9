#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "common/settings_store.h"
#include "common/task_runtime.h"
#include "downloads/demo_fetch.h"
#include "game/debug_log.h"
#include "game/game_launch.h"
#include "obs/obs_state.h"
#include "recorder/job_timings.h"
#include "recorder/round_rec_state.h"
#include "webview/shell.h"

namespace reelvane::recorder {

struct JobContext;

// Fetches the demo that an item's download link names into the Demos folder and gives
// the demo's path; its error text becomes the item's error. Blocks for the download.
using DemoFetcher = std::function<std::expected<std::string, std::string>(
    const JobContext& context, const nlohmann::json& item, const nlohmann::json& queue_id, const std::string& link)>;

// The program's fetcher: downloads::fetch_demo with the job's state, reporting
// "downloading" progress for the item.
std::expected<std::string, std::string> fetch_job_demo(const JobContext& context, const nlohmann::json& item,
                                                       const nlohmann::json& queue_id, const std::string& link);

// What a recording job works with: all of it lives as long as the application.
struct JobContext {
    webview::Shell& shell;
    TaskRuntime& tasks;
    const SettingsStore& settings;
    obs::ObsState& obs;
    RoundRecState& state;
    JobTimings timings;
    DemoFetcher fetch_demo = fetch_job_demo;
    downloads::DemoSources demo_sources;

    // The game's control with the record settings of this moment.
    game::GameControl game() const;
    game::DebugLog debug_log() const { return game::DebugLog{settings.resource_dir()}; }
    bool cancelled() const { return state.cancel_requested.load(); }
    // Sleeps `duration` × playback_scale in short slices; false as soon as a cancel is
    // requested (before or during the pause).
    bool pause(std::chrono::duration<double> duration) const;
};

}  // namespace reelvane::recorder
