#include "recorder/job_control.h"

#include <thread>
#include <vector>

#include "game/game_processes.h"
#include "obs/obs_process.h"
#include "obs/obs_session.h"
#include "platform/process.h"
#include "recorder/recording_queue.h"

namespace reelvane::recorder {

using nlohmann::json;

void kill_game_and_hud(RoundRecState& state) {
    game::kill_cs2(state);
    platform::kill_process_tree(state.hud_image, state.kill_wait());
    state.hud_process.with_lock([](auto& slot) { slot.reset(); });
    // The job holds no game now: one that Steam still owes it is ended when it shows.
    state.late_games.end_owed_games_when_they_show();
}

JobGuard::~JobGuard() {
    if (!state_) return;
    kill_game_and_hud(*state_);
    state_->job_running.store(false);
    state_->clear_cancel();
}

json start_recording_job(const JobContext& context, const json& payload, RecordingJobMode mode) {
    const json already = {{"success", false}, {"error", "already recording"}};
    if (context.state.job_running.load()) return already;
    const json* items = item_key(payload, "items");
    if (!items || !items->is_array() || items->empty()) return json{{"success", false}, {"error", "no items"}};
    if (context.state.job_running.exchange(true)) return already;
    context.state.clear_cancel();

    // The guard travels with the task: should the runtime drop the task unrun, the flags
    // are given back.
    JobGuard guard(context.state);
    std::vector<json> copied(items->begin(), items->end());
    context.tasks.spawn([context, copied = std::move(copied), mode, guard = std::move(guard)]() mutable {
        run_queue(context, std::move(copied), mode, std::move(guard));
    });
    return json{{"success", true}, {"started", true}};
}

json cancel_recording_job(const JobContext& context) {
    context.state.request_cancel();
    // A request that OBS does not answer would hold the queue for the whole answer limit.
    obs::shorten_obs_waits(context.obs, context.timings.cancel_close_obs_limit);
    kill_game_and_hud(context.state);
    // A running queue closes OBS itself once its recording is stopped and the file
    // written; ending OBS under it would lose the video.
    if (!context.state.job_running.load())
        context.tasks.spawn([context] {
            obs::close_obs(context.obs, context.settings, context.timings.cancel_close_obs_limit,
                           context.timings.record_finish_poll);
        });
    return json{{"success", true}};
}

void end_job_at_exit(RoundRecState& state, obs::ObsState& obs, const SettingsStore& settings,
                     const JobTimings& timings) {
    if (!state.job_running.load()) return;
    state.request_cancel();
    obs::shorten_obs_waits(obs, timings.cancel_close_obs_limit);
    kill_game_and_hud(state);
    const auto wait_for_job = [&] {
        const auto deadline = std::chrono::steady_clock::now() + timings.exit_limit;
        while (state.job_running.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(timings.record_finish_poll);
    };
    wait_for_job();
    if (state.job_running.load()) {
        // Whatever the job still waits for from OBS fails once OBS is gone.
        obs::kill_obs(obs);
        wait_for_job();
    }
    obs::close_obs(obs, settings, timings.cancel_close_obs_limit, timings.record_finish_poll);
}

}  // namespace reelvane::recorder
