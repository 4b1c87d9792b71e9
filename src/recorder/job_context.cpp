/*
 * Builds per-job objects from the application-wide state: the default demo fetcher, a game
 * control, and the cancellable pause used during playback. Settings and the shared RoundRecState
 * are read at each call, so nothing is cached between items.
 */
#include "recorder/job_context.h"

#include <algorithm>
#include <thread>

#include "recorder/job_events.h"
#include "recorder/record_settings.h"

namespace reelvane::recorder {

std::expected<std::string, std::string> fetch_job_demo(const JobContext& context, const nlohmann::json& item,
                                                       const nlohmann::json& queue_id, const std::string& link) {
    // Download percentages are reported as step 0 of 7, carrying the downloader's own message
    // text.
    const downloads::DownloadProgress progress = [&](int percent, const std::string& message) {
        emit_recording_progress(context.shell, queue_id, 0, 7, percent, "downloading", "downloadingDemo", message,
                                nlohmann::json::object());
    };
    // The job's cancel flag goes to the download so it can stop on a cancel.
    const downloads::DemoFetchContext fetch{context.shell,        context.tasks, context.settings,
                                            context.demo_sources, context.state, context.state.cancel_requested};
    return downloads::fetch_demo(fetch, item, link, progress);
}

game::GameControl JobContext::game() const {
    return game::GameControl{.settings = {.steam_root = record_steam_root(settings),
                                          .resolution = record_resolution(settings),
                                          .fps = record_cs2_fps(settings),
                                          .use_hud = record_use_hud(settings)},
                             .resource_dir = settings.resource_dir(),
                             .children = state,
                             .cancel_requested = state.cancel_requested,
                             .options = timings.game};
}

// The wait is scaled first: 2 s at playback_scale 0.5 becomes 1 s. An already-set cancel returns
// false without sleeping, and one set during the wait is noticed within about 50 ms.
bool JobContext::pause(std::chrono::duration<double> duration) const {
    const auto total =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration * timings.playback_scale);
    const auto deadline = std::chrono::steady_clock::now() + total;
    while (!cancelled()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return true;
        // The last slice is cut to the time left, so the pause does not run past the deadline.
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    return false;
}

}  // namespace reelvane::recorder
