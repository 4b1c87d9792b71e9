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
};

}  // namespace reelvane
