#pragma once

#include <chrono>
#include <string>

#include "obs/obs_state.h"
#include "webview/shell.h"

namespace reelvane::capture {

// How often the OBS stream of a live session is looked at, and how long one look may take.
struct ObsStreamWatchTimings {
    std::chrono::milliseconds period{1'000};
    std::chrono::milliseconds request_limit{5'000};
};

// Watches the stream through which OBS serves the live session to `address`, on a thread
// of its own kept in `state.obs_stream_watch` (an earlier watch there is ended first).
// Every `period` it asks GetStreamStatus; when OBS has ended the stream, has lost the
// address (reconnecting, which OBS's stream is then also stopped from) or no longer
// answers, it logs why, clears `obs_streaming` and sends the engine event "died" with that
// reason, as a native session's watchdog does; then it ends.
void watch_obs_stream(webview::Shell& shell, obs::ObsState& state, const std::string& address,
                      const ObsStreamWatchTimings& timings = {});

// Ends the watch, if one runs, and waits for its thread (at most about one look). Never
// called while holding the `obs_client` lock.
void end_obs_stream_watch(obs::ObsState& state);

}  // namespace reelvane::capture
