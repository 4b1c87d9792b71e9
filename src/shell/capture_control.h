#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "capture/live_session.h"
#include "capture/obs_stream_watch.h"
#include "obs/obs_process.h"
#include "obs/obs_requests.h"
#include "shell/app.h"

namespace reelvane {

// The capture settings of the "recording" section that a live session uses.
struct CaptureSettings {
    std::uint32_t fps = 30;  // "capture_fps": a non-negative integer limited to 10..60
    bool capture_cursor = true;
    std::string video_encoder = "auto";
};
CaptureSettings capture_settings(const nlohmann::json& config);

// The waits of the live-session methods; the defaults are the product's.
struct CaptureControlTimings {
    capture::LiveTimings live;
    obs::ObsLaunchTimings obs_launch;
    obs::ObsStreamStartTimings obs_stream_start;
    capture::ObsStreamWatchTimings obs_stream_watch;
    std::chrono::milliseconds obs_close_limit = std::chrono::seconds(10);
    // What "stopRecording" gives OBS in all: a request in flight, a connection attempt and
    // its own requests.
    std::chrono::milliseconds obs_cancel_limit = std::chrono::seconds(3);
};

// The page methods of the live session. Each picks the engine from the settings
// ("native" or OBS), and the native engine's failures turn into an OBS fallback that
// `native_fallback` remembers until a native "launchOBS" succeeds again. Every reply
// and error text has stream secrets cut out. Blocking.
//
// "launchOBS": prepares the native engine (ffmpeg provisioned, a screen capture made
// ready on the game's monitor, a default output present), else launches OBS.
std::expected<nlohmann::json, std::string> launch_capture_engine(App& app, obs::ObsState& state,
                                                                 const CaptureControlTimings& timings = {});
// "startRecording": checks the SRT address, then starts a native session (retrying with
// x264 when another encoder failed), else or on failure streams through OBS. One lock
// serialises it with stop, so no session is left running outside the slot. An OBS stream
// counts as started once it sends; it is then watched, and its end by itself reaches the
// page as the "died" engine event.
std::expected<nlohmann::json, std::string> start_live_session(App& app, obs::ObsState& state,
                                                              const std::string& srt_address,
                                                              const nlohmann::json& recording_id,
                                                              const CaptureControlTimings& timings = {});
// "stopRecording": ends the native session; when none ran and OBS serves the session
// (OBS engine or fallback), stops OBS's stream and closes OBS. A request that OBS does
// not answer and a connection attempt that OBS does not complete hold it no longer than
// the cancel limit. Never fails.
nlohmann::json stop_live_session(App& app, obs::ObsState& state, const CaptureControlTimings& timings = {});
// "closeOBS": ends the session and the pre-armed capture; closes OBS when OBS serves.
nlohmann::json close_capture_engine(App& app, obs::ObsState& state, const CaptureControlTimings& timings = {});
// "getOBSStatus": the native session's state (not running once its error slot holds an
// error), else OBS's.
nlohmann::json capture_engine_status(obs::ObsState& state);

}  // namespace reelvane
