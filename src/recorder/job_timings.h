#pragma once

#include <chrono>

#include "game/game_launch.h"
#include "obs/obs_process.h"
#include "obs/obs_requests.h"

namespace reelvane::recorder {

// The waits of a recording job; the defaults are the product's, tests shorten them.
struct JobTimings {
    // Multiplies every fixed pause of demo playback and clip recording and the time each
    // clip plays (a clip of 10 s of demo plays 10 s × scale).
    double playback_scale = 1.0;
    game::LaunchOptions game;
    // How long the kills of the game and the HUD program wait for them to go, also once
    // the job is cancelled; given to the job state (RoundRecState) at start-up.
    game::KillWaits kills;
    obs::ObsLaunchTimings obs_launch;
    // How long OBS may take to get a started recording's output running.
    obs::RecordStart record_start;
    // How long OBS may take to finish a video's file after StopRecord, and how often it
    // is asked.
    std::chrono::milliseconds record_finish_limit = std::chrono::seconds(30);
    std::chrono::milliseconds record_finish_poll = std::chrono::milliseconds(100);
    std::chrono::milliseconds close_obs_limit = std::chrono::seconds(10);
    std::chrono::milliseconds cancel_close_obs_limit = std::chrono::seconds(3);
    // How long the program's close waits for a cancelled job to stop its recording and
    // let OBS finish the file before it ends OBS under the job; the job, whose requests to
    // OBS then fail at once, is waited for as long again.
    std::chrono::milliseconds exit_limit = std::chrono::seconds(1);
};

}  // namespace reelvane::recorder
