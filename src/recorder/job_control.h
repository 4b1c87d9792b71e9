#pragma once

#include <nlohmann/json.hpp>
#include <utility>

#include "recorder/job_context.h"
#include "recorder/job_items.h"
#include "recorder/round_rec_state.h"

namespace reelvane::recorder {

// Ends the game and the HUD program (by image name, failures ignored) and empties both
// process slots; a game that Steam still owes the job is left to the watch of late games,
// which ends it when it shows (game::LateGameWatch::end_owed_games_when_they_show). Blocks
// on the two kills, each as long as state.kill_wait() allows (after a cancel, every kill
// of the job together up to KillWaits::after_cancel from the cancel).
void kill_game_and_hud(RoundRecState& state);

// Gives the job state back for a queue that ends without doing so itself (its task
// never ran, or it left by an exception): ends the game and the HUD program and clears
// both job flags. The queue disarms it on its own exits.
class JobGuard {
public:
    explicit JobGuard(RoundRecState& state) : state_(&state) {}
    JobGuard(JobGuard&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
    JobGuard& operator=(JobGuard&&) = delete;
    ~JobGuard();
    void disarm() { state_ = nullptr; }

private:
    RoundRecState* state_;
};

// "startRoundRecording", "startPovRecording", "startDeathAnalysisRecording": refuses
// while a job runs ({"error": "already recording", "success": false}) or without a
// non-empty "items" array ({"error": "no items", "success": false}); otherwise marks the
// job as running and clears an earlier cancel in one step (two quick starts never both
// run), spawns the queue on the task runtime and answers {"started": true, "success":
// true} at once. A cancel that arrives after this answer is kept for the queue.
nlohmann::json start_recording_job(const JobContext& context, const nlohmann::json& payload, RecordingJobMode mode);

// "cancelRoundRecording": sets the cancel flag, ends the game and the HUD program (the
// answer waits for both kills, cut as every kill of the job is by the cancel,
// RoundRecState::request_cancel) and answers {"success": true}. OBS is left to the running
// queue, which stops its recording, waits for the file and closes OBS; a request that the
// queue waits on gets at most the cancel limit more for its answer. Without a job OBS is
// closed on a task of its own within the cancel limit.
nlohmann::json cancel_recording_job(const JobContext& context);

// The program is closing: a running job is cancelled and the game and the HUD program
// ended, and the queue is given the exit limit to stop its recording, let OBS finish the
// file, restore the file name format and close OBS itself. A queue still running then
// (held by an OBS that does not answer, or that does not finish the file) has OBS ended
// under it, which fails its requests at once, and the exit limit again to end; then
// close_obs ends whatever OBS is left. Does nothing without a job. Blocking: up to twice
// the exit limit besides the kills, whatever OBS does.
void end_job_at_exit(RoundRecState& state, obs::ObsState& obs, const SettingsStore& settings,
                     const JobTimings& timings);

}  // namespace reelvane::recorder
