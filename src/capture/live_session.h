#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "capture/encoder_process.h"
#include "capture/screen_capture.h"
#include "common/error_slot.h"
#include "common/settings_store.h"
#include "common/stop_flag.h"
#include "obs/obs_state.h"
#include "platform/named_pipe.h"
#include "webview/shell.h"

namespace reelvane::capture {

using Clock = std::chrono::steady_clock;

// What a live session needs of the application: the windows to send its events to and
// the settings store, whose resource folder holds the provisioned ffmpeg.
struct CaptureEnvironment {
    webview::Shell& shell;
    const SettingsStore& settings;
};

// The waits of a session; the defaults are the product's, tests shorten them.
struct LiveTimings {
    std::chrono::milliseconds first_frame_poll{20};
    std::chrono::milliseconds first_frame_limit{5'000};
    std::chrono::milliseconds health_poll{200};
    std::chrono::milliseconds health_ok{3'000};
    std::chrono::milliseconds health_failure{6'000};
    std::chrono::milliseconds watchdog_period{1'000};
    // The watchdog measures the lag over this much of the recent past.
    std::chrono::milliseconds lag_window{60'000};
    std::chrono::milliseconds graceful_wait{5'000};
    std::chrono::milliseconds graceful_poll{200};
    std::chrono::milliseconds pipe_connect{15'000};
    std::chrono::milliseconds audio_retry{500};
};

struct NativeSession {
    std::optional<CaptureControl> own_capture;  // absent when the pre-armed capture is borrowed
    std::shared_ptr<StopFlag> stop_flag;
    // Set by `stop` before the stop flag, so the watchdog tells a stop on request from an end by error.
    std::shared_ptr<std::atomic<bool>> stop_requested;
    SharedChild ffmpeg;
    std::shared_ptr<std::atomic<std::uint64_t>> frames_written;
    std::shared_ptr<ErrorSlot> error_slot;
    Clock::time_point started_at;
    // The private folder of the session's two pipes; removed when the session goes.
    std::shared_ptr<platform::PipeFolder> pipe_folder;
};

struct PreArmedCapture {
    std::string monitor_name;
    WgcCapture wgc_capture;
    std::shared_ptr<StopFlag> stop_flag;
    std::shared_ptr<ErrorSlot> error_slot;
    std::uint32_t monitor = 0;

    bool alive() const { return !stop_flag->is_set() && !error_slot->get(); }
};

// The reason the "hdr-warning" event carries (never sent on X11, which has no HDR state).
inline constexpr std::string_view kHdrWarning =
    "El monitor está en HDR: el video puede verse deslavado. Desactivá HDR en Windows para grabar.";

// Sends "recording:engine" {"engine": "native", "event": event, "reason": reason or null}
// to every window; a failure to send is ignored.
void emit_engine_event(webview::Shell& shell, std::string_view event, std::optional<std::string> reason);

// The watchdog's lag rule: frames expected at `fps` minus frames written, both counted
// from the watchdog's start (when the stream is known to be going), less `margin` frames
// (the health check's length of frames, which the stream had already shown it carries),
// and over the last window; the smaller of the two counts, so frames lost long ago no
// longer count against a session that has kept up since.
class WatchdogLag {
public:
    WatchdogLag(std::uint32_t fps, std::chrono::milliseconds window, double margin)
        : fps_(fps), window_(window), margin_(margin) {}
    // `elapsed` since the watchdog's start, `frames` written since then; the lag in frames.
    double observe(std::chrono::duration<double> elapsed, std::uint64_t frames);
    // Whether a lag ends the session (more than 1.5 × fps frames).
    bool too_far_behind(double lag) const { return lag > 1.5 * fps_; }

private:
    std::uint32_t fps_;
    std::chrono::duration<double> window_;
    double margin_;
    std::deque<std::pair<double, std::uint64_t>> samples_;
};

// Starts a live session to `srt_address` with the encoder id, frame rate and cursor
// choice: picks the game's monitor, borrows the pre-armed capture when it shows it (else
// captures itself), waits for the first frame, makes the two pipes, starts ffmpeg, the
// pipe writers, the sound and the frame pump, and returns once the session is healthy
// (frames written for at least `health_ok`, and ffmpeg's output has sent bytes to the
// address); it is then in `state.native_session` and watched. An address that does not
// answer fails the start with "la dirección SRT {} no respondió ..." (address without its
// query). A failure ends everything it started and leaves the slot as it was. The caller
// holds `state.live_session_control` and has stopped any earlier session.
// The watchdog ends a live session that fails, and also one that a sound device or the
// monitor ended by itself, with the "died" event and the failure in its error slot.
// Blocking: up to about `first_frame_limit` plus `health_failure`.
std::expected<void, std::string> start(const CaptureEnvironment& env, obs::ObsState& state,
                                       const std::string& srt_address, const std::string& encoder, std::uint32_t fps,
                                       bool capture_cursor, const LiveTimings& timings = {});

enum class StopMode { Graceful, Immediate };

// Ends the live session in the slot: sets its stop flag, stops its own capture, lets
// ffmpeg finish its output for up to `graceful_wait` when graceful, then kills and reaps
// it. A borrowed pre-armed capture keeps running. False when no session was there.
// The caller holds `state.live_session_control`. Blocking.
bool stop(obs::ObsState& state, StopMode mode, const LiveTimings& timings = {});

}  // namespace reelvane::capture
