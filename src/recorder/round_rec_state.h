#pragma once

#include <atomic>

#include "downloads/fetched_demos.h"
#include "game/game_processes.h"

namespace reelvane {

// The recording job queue's shared state: at most one job runs at a time. It holds the
// game and HUD programs the job started and the demos its downloads left.
class RoundRecState : public game::GameChildren, public downloads::FetchedDemos {
public:
    using GameChildren::GameChildren;

    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> job_running{false};

    // A cancel: every wait of the job sees the flag, and the kills of the game and the HUD
    // program stop waiting soon (cut_kill_waits).
    void request_cancel() {
        cancel_requested.store(true);
        cut_kill_waits();
    }
    // No cancel pending, at a job's start and end.
    void clear_cancel() {
        restore_kill_waits();
        cancel_requested.store(false);
    }
};

}  // namespace reelvane
