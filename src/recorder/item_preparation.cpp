/*
 * Runs the preparation half of one queue item as a fixed sequence: obtain the demo path, close any
 * leftover game, HUD and OBS, start the HUD when the setting asks for it, launch the game until
 * its console answers, then launch OBS and point its recording folder at the video output setting.
 * Each stage sends its progress event from the Step table and ends at a cancel check, so a cancel
 * requested mid-way surfaces as kCancelled at the next boundary. The console session opened while
 * waiting for the game is moved into the returned PreparedItem for the driver to reuse.
 */
#include "recorder/item_preparation.h"

#include <fmt/format.h>

#include "common/cancelled.h"
#include "obs/obs_process.h"
#include "obs/obs_requests.h"
#include "recorder/job_control.h"
#include "recorder/job_events.h"
#include "recorder/job_items.h"
#include "recorder/record_settings.h"

namespace reelvane::recorder {

using nlohmann::json;

namespace {

// One preparation stage's progress event: `current` is the step index out of 7, `progress` the
// overall percentage, and the ids and text go into the event unchanged.
struct Step {
    std::uint64_t current;
    std::int64_t progress;
    const char* step_id;
    const char* message_key;
    const char* message;
};

// Indices 4 and 6 are not used here, and the percentages rise 0, 10, 20, 35, 60, 78.
constexpr Step kDownloading{0, 0, "downloading", "downloadingDemo", "Downloading demo..."};
constexpr Step kCloseProcesses{1, 10, "close_processes", "closingProcesses", "Closing existing processes"};
constexpr Step kLaunchHud{2, 20, "launch_hud", "launchingHud", "Launching custom HUD"};
constexpr Step kLaunchCs2{3, 35, "launch_cs2", "launchingCs2", "Launching CS2"};
constexpr Step kConnectObs{5, 60, "connect_obs", "launchingObs", "Launching OBS"};
constexpr Step kConfigureObs{7, 78, "configure_obs", "configuringObs", "Configuring OBS"};

}  // namespace

std::expected<PreparedItem, std::string> prepare(const JobContext& context, const json& item, const json& queue_id) {
    // Every preparation event has a total of 7 and empty message parameters.
    auto emit = [&](const Step& step) {
        emit_recording_progress(context.shell, queue_id, step.current, 7, step.progress, step.step_id, step.message_key,
                                step.message, json::object());
    };
    // Yields kCancelled once the shared cancel flag is set, so each boundary below is a single
    // line.
    auto cancel_point = [&]() -> std::optional<std::string> {
        if (context.cancelled()) return std::string(kCancelled);
        return std::nullopt;
    };

    PreparedItem prepared;
    // A usable link means the demo is fetched through the context's fetcher; otherwise the local
    // path is taken as given, possibly empty, with no existence check here.
    if (auto link = item_demo_link(item)) {
        emit(kDownloading);
        auto fetched = context.fetch_demo(context, item, queue_id, *link);
        if (!fetched) return std::unexpected(fetched.error());
        prepared.demo_path = *fetched;
    } else {
        prepared.demo_path = item_demo_path(item);
    }
    if (auto stop = cancel_point()) return std::unexpected(*stop);

    // Leftover processes are ended before anything is launched; OBS gets close_obs_limit to close.
    emit(kCloseProcesses);
    kill_game_and_hud(context.state);
    obs::close_obs(context.obs, context.settings, context.timings.close_obs_limit);
    if (auto stop = cancel_point()) return std::unexpected(*stop);

    // The control is built once from the record settings read now and serves both the HUD and the
    // game launch below.
    const game::GameControl game = context.game();
    // The GSI config is installed before the HUD starts.
    if (record_use_hud(context.settings)) {
        emit(kLaunchHud);
        install_gsi_config(game);
        launch_hud(game);
    }
    if (auto stop = cancel_point()) return std::unexpected(*stop);

    emit(kLaunchCs2);
    // The console connected while waiting for the game is kept, so a failure here is the item's
    // error.
    auto console = launch_cs2_until_ready(game);
    if (!console) return std::unexpected(console.error());
    prepared.console = std::move(*console);
    bring_cs2_to_front(game, *prepared.console);
    if (auto stop = cancel_point()) return std::unexpected(*stop);

    emit(kConnectObs);
    // The same resolution text fills both resolution arguments; the cancel flag lets OBS's launch
    // waits stop early.
    const std::string resolution = game::cs2_resolution(record_resolution(context.settings)).text();
    auto launched =
        obs::launch_obs(context.settings, context.obs, resolution, resolution, &context.state.cancel_requested,
                        obs::ProfileFiles::Keep, obs::ObsWindow::MinimizedToTray, context.timings.obs_launch);
    if (!launched) return std::unexpected(launched.error());

    emit(kConfigureObs);
    auto folder = obs::set_obs_record_directory(context.obs, record_video_output_path(context.settings));
    if (!folder) return std::unexpected(folder.error());
    if (auto stop = cancel_point()) return std::unexpected(*stop);

    // Logs whether the reused console is still connected when preparation ends.
    context.debug_log().write(
        fmt::format("prepare: reusando telnet de wait_cs2_ready, vivo={}", prepared.console->alive()));
    return prepared;
}

}  // namespace reelvane::recorder
