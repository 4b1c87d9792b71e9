/*
 * Runs a whole recording job on the calling thread. It clears the per-job caches, takes a snapshot
 * of the Demos folder, and refuses the job when the workshop tools are missing. Otherwise it
 * records the items one by one through record_item, which checks the target, prepares the game and
 * demo, runs the mode's driver and always finishes the OBS recording. run_queue turns each outcome
 * into an item event and closes the game, HUD and OBS. At the end it deletes the demos fetched
 * during the job, clears the running and cancel flags and emits the queue end.
 */
#include "recorder/recording_queue.h"

#include <fmt/format.h>

#include <set>

#include "common/cancelled.h"
#include "common/log.h"
#include "downloads/demo_fetch.h"
#include "game/game_locations.h"
#include "game/game_processes.h"
#include "obs/obs_process.h"
#include "recorder/item_preparation.h"
#include "recorder/job_events.h"
#include "recorder/playback.h"
#include "recorder/player_drivers.h"
#include "recorder/record_settings.h"
#include "recorder/round_driver.h"
#include "recorder/spectate.h"

namespace reelvane::recorder {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Debug text for a queue id: "None" for null, else "Some(<json>)", e.g. 42 gives Some(42) and "a"
// gives Some("a").
std::string debug_queue_id(const json& queue_id) {
    if (queue_id.is_null()) return "None";
    return fmt::format("Some({})", queue_id.dump());
}

// The regular files below `folder` now.
std::set<fs::path> files_below(const std::optional<fs::path>& folder) {
    std::set<fs::path> files;
    if (!folder) return files;
    std::error_code error;
    // Any error stops the walk without a report, so a missing or unreadable folder yields only the
    // entries found before the error.
    for (fs::recursive_directory_iterator it(*folder, error), end; !error && it != end; it.increment(error))
        files.insert(it->path());
    return files;
}

std::expected<void, std::string> drive(DriverContext& driver, RecordingJobMode mode) {
    switch (mode) {
        case RecordingJobMode::PointOfView: return record_pov(driver);
        case RecordingJobMode::DeathAnalysis: return record_death_analysis(driver);
        // Round breaks out to the shared return below, so every mode value returns a result.
        case RecordingJobMode::Round: break;
    }
    return record_round(driver);
}

// Why an item failed. A video that OBS did not finish is reported even when a cancel
// is pending: the user has to learn that it may not play.
struct ItemFailure {
    std::string message;
    // Set only when finish_recording fails; run_queue then reports the item even while a cancel is
    // pending.
    bool video_unfinished = false;
};

std::expected<void, ItemFailure> record_item(const JobContext& context, const json& item, const json& queue_id,
                                             RecordingJobMode mode) {
    // A round item needs console-targetable players in "players"; the other modes check the single
    // target player. Either failure ends the item before prepare starts the game.
    if (mode == RecordingJobMode::Round) {
        const json* players = item_key(item, "players");
        if (auto targetable = console_targetable_players(players ? *players : json()); !targetable)
            return std::unexpected(ItemFailure{targetable.error()});
    } else if (auto target = check_target_player(item); !target) {
        return std::unexpected(ItemFailure{target.error()});
    }

    auto prepared = prepare(context, item, queue_id);
    if (!prepared) return std::unexpected(ItemFailure{prepared.error()});

    std::optional<std::string> saved_filename_format;
    DriverContext driver{context, item, queue_id, prepared->demo_path, *prepared->console, saved_filename_format};
    auto driven = drive(driver, mode);
    // finish_recording runs even when the driver failed, so an open OBS recording is closed. Its
    // failure takes precedence over the driver's error and is flagged as an unfinished video.
    if (auto finished = finish_recording(driver); !finished)
        return std::unexpected(ItemFailure{finished.error(), true});
    if (!driven) return std::unexpected(ItemFailure{driven.error()});
    // A cancel before OBS recorded anything leaves no video: the item is not complete.
    if (context.cancelled() && !driver.recording_started) return std::unexpected(ItemFailure{std::string(kCancelled)});
    return {};
}

void close_game_hud_and_obs(const JobContext& context) {
    kill_game_and_hud(context.state);
    game::wait_previous_cs2_exit(context.debug_log(), context.state, context.state.cancel_requested,
                                 context.timings.game.previous_exit);
    obs::close_obs(context.obs, context.settings, context.timings.close_obs_limit, context.timings.record_finish_poll);
}

}  // namespace

void run_queue(JobContext context, std::vector<json> items, RecordingJobMode mode, JobGuard guard) {
    auto& state = context.state;
    const auto log = context.debug_log();
    // Empties the fetched-file list and the demo cache first, so the deletion at the end sees only
    // this job's downloads.
    state.downloaded_files.with_lock([](auto& files) { files.clear(); });
    state.demo_cache.with_lock([](auto& cache) { cache.clear(); });
    const auto demos_dir = downloads::job_demos_dir(context.settings);
    // Taken before any item runs; at the end it spares every file that was already there.
    const auto demos_before = files_below(demos_dir);

    const auto& settings = context.settings;
    const bool installed = game::workshop_tools_installed(record_steam_root(settings));
    log.write(fmt::format(
        "=== run_queue inicio === modo={} items={} | steam_root={} | resolution={} | use_hud={} | cs2_fps={} | "
        "video_output={} | tools_dir={} ok={}",
        mode_name(mode), items.size(), one_line_for_log(record_steam_root(settings)),
        one_line_for_log(record_resolution(settings)), record_use_hud(settings), record_cs2_fps(settings),
        one_line_for_log(record_video_output_path(settings)),
        one_line_for_log(game::workshop_tools_dir(record_steam_root(settings)).string()), installed));
    // On this refusal no item and none of the cleanup below runs: only job_running is cleared and
    // the guard disarmed, and the cancel flag is left as it is.
    if (!game::workshop_tools_installed(record_steam_root(settings))) {
        log.write("run_queue: ABORTA — workshop tools no instaladas");
        emit_workshop_tools_missing(context.shell);
        state.job_running.store(false);
        guard.disarm();
        return;
    }

    for (std::size_t i = 0; i < items.size() && !context.cancelled(); ++i) {
        const json& item = items[i];
        const json queue_id = item_queue_id(item);
        // For example, with 5 items the first announcement says 5 remaining and the last says 1.
        const std::size_t remaining = items.size() - i;
        emit_recording_progress(context.shell, queue_id, 1, 7, 0, "init", "preparingRecordingRemaining",
                                fmt::format("Preparing recording, {} remaining", remaining),
                                json{{"remaining", remaining}});

        auto outcome = record_item(context, item, queue_id, mode);
        // While a cancel is pending, a failure without an unfinished video ends the loop
        // unreported; the close after the loop still runs.
        if (!outcome && context.cancelled() && !outcome.error().video_unfinished) break;
        if (!outcome) {
            log.write(fmt::format("ERROR grabando item {}: {}", one_line_for_log(debug_queue_id(queue_id)),
                                  one_line_for_log(outcome.error().message)));
            emit_item_error(context.shell, queue_id, outcome.error().message);
        } else {
            emit_item_complete(context.shell, queue_id);
        }
        // A cancel seen after reporting skips this item's close; the call after the loop does it
        // instead.
        if (context.cancelled()) break;
        close_game_hud_and_obs(context);
    }

    // Runs after every exit from the loop, including one where the last item was already closed
    // inside it.
    close_game_hud_and_obs(context);
    const bool cancelled = context.cancelled();
    // Under the lock, files are deleted only when the job was not cancelled and the Demos folder
    // is known; the list is cleared in every case.
    state.downloaded_files.with_lock([&](std::vector<fs::path>& files) {
        if (!cancelled && demos_dir) {
            std::set<fs::path> deleted;
            for (const auto& file : files) {
                // Only what this queue fetched into the Demos folder goes; a demo that
                // was there before the job stays whatever the list says.
                const auto relative = file.lexically_normal().lexically_relative(demos_dir->lexically_normal());
                // Example: with Demos folder D, the file D/x/a.dem gives x/a.dem and may be
                // deleted, while E/a.dem gives ../E/a.dem and is skipped.
                if (relative.empty() || *relative.begin() == "..") continue;
                // The deleted set stops a file listed twice from being removed twice; removal
                // errors are ignored.
                if (demos_before.contains(file) || !deleted.insert(file).second) continue;
                std::error_code ignored;
                fs::remove(file, ignored);
            }
        }
        files.clear();
    });
    // The job flags are cleared before the end event is sent.
    guard.disarm();
    state.job_running.store(false);
    state.clear_cancel();
    emit_queue_end(context.shell, cancelled ? QueueEnd::Cancelled : QueueEnd::Complete);
}

}  // namespace reelvane::recorder
