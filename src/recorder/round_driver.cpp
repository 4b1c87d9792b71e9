/*
 * Drives a round item. It sets up playback, then fixes the clip window and a unique video name,
 * then records one clip per planned player through a ClipRecorder, whose finish closes the video.
 * Progress events count the players. A cancel between clips or during a clip ends the loop, and
 * the video is still finished.
 */
#include "recorder/round_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "recorder/job_events.h"
#include "recorder/record_settings.h"
#include "recorder/round_plan.h"
#include "recorder/video_names.h"

namespace reelvane::recorder {

using namespace std::chrono_literals;
using nlohmann::json;

std::expected<void, std::string> record_round(DriverContext& driver) {
    if (auto ready = setup_demo_playback(driver, kRoundSteps); !ready) return ready;

    const auto& settings = driver.job.settings;
    // The pre-round seconds from the settings become ticks inside round_clip_window.
    const TickWindow window = round_clip_window(driver.item, record_pre_round_time(settings));
    const std::string video_name =
        unique_video_name(record_video_output_path(settings), round_video_name(driver.item, unix_millis_now()));
    if (auto named = use_video_name(driver, video_name); !named) return named;

    const auto plan = round_clip_plan(driver.item, window);
    // The count is at least 1, so labels never read "/0"; with an empty plan the loop does not run
    // and finish is called with no clip.
    const std::size_t count = std::max<std::size_t>(plan.size(), 1);
    ClipRecorder recorder(driver, kRoundSteps, 1000ms);
    for (std::size_t i = 0; i < plan.size() && !driver.job.cancelled(); ++i) {
        const RoundClip& player = plan[i];
        const std::size_t number = i + 1;
        Clip clip{
            .start_tick = player.start,
            .end_tick = player.end,
            .target = player.target,
            .debug_label = fmt::format("round jugador {}/{} {} entity crudo={} tick={}", number, count,
                                       player.target.name, player.raw_entity, player.start),
            .chapter_label = player.target.name,
            .on_start =
                [&] {
                    emit_recording_progress(
                        driver.job.shell, driver.queue_id, 7, 7, 80, "recording", "recordingPlayer",
                        fmt::format("Recording player {}/{}: {}", number, count, player.target.name),
                        json{{"current", number}, {"total", count}, {"player", player.target.name}});
                },
            .on_wait =
                [&](std::int64_t percent) {
                    emit_recording_progress(driver.job.shell, driver.queue_id, 7, 7, percent, "recording",
                                            "recordingPlayerProgress",
                                            fmt::format("Recording {}: {}%", player.target.name, percent),
                                            json{{"player", player.target.name}, {"progress", percent}});
                },
        };
        // The second argument is true only for the last clip, e.g. for i=2 when there are 3 clips.
        auto recorded = recorder.record(clip, i + 1 >= plan.size());
        if (!recorded) return std::unexpected(recorded.error());
        // Cancelled leaves the loop and still reaches finish; an error returns without calling
        // finish.
        if (*recorded == ClipRecorder::Outcome::Cancelled) break;
    }
    recorder.finish(video_name);
    return {};
}

}  // namespace reelvane::recorder
