#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/byte_channel.h"
#include "common/error_slot.h"
#include "common/locked.h"
#include "common/stop_flag.h"

namespace reelvane::capture {

// The monitor a live session shows. `monitor` is the system's handle (here the RandR
// monitor's name atom). X11 has no HDR output state, so `hdr` is always false here and
// the "hdr-warning" event is never sent on this platform.
struct MonitorInfo {
    std::string name;
    std::uint32_t monitor = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool hdr = false;
};

// The newest captured frame: tightly packed BGRA rows, top to bottom, in the capture's
// own buffer, which is not written again while any copy of `bytes` holds it.
struct Frame {
    Chunk bytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
using LatestFrame = Locked<std::optional<Frame>>;

struct FrameInfoValue {
    bool first_frame_seen = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
using FrameInfo = Locked<FrameInfoValue>;

class CaptureThread;

// The handle of a running capture: its thread and the means to stop it.
struct CaptureControl {
    std::shared_ptr<CaptureThread> thread;
};

struct WgcCapture {
    CaptureControl control;
    std::shared_ptr<LatestFrame> latest_frame;
    std::shared_ptr<FrameInfo> frame_info;
    std::shared_ptr<std::atomic<std::uint64_t>> wgc_frames;
};

// The monitor that shows the game: the monitor under the first visible window, front to
// back, whose process's program is the game ("cs2", lower-cased file name); else the
// primary monitor (the one holding the point (0, 0)); else the first one. Errors: "no se
// encontró ningún monitor para capturar". Blocking: talks to the X server.
std::expected<MonitorInfo, std::string> pick_monitor();

// The monitor the window rectangle overlaps most (else the one nearest to its centre);
// nothing when `monitors` is empty. Exposed for its tests.
struct MonitorRect {
    std::uint32_t id;
    std::int32_t x, y;
    std::uint32_t width, height;
};
std::optional<std::uint32_t> monitor_nearest(const std::vector<MonitorRect>& monitors, std::int32_t x, std::int32_t y,
                                             std::uint32_t width, std::uint32_t height);

// Starts capturing `monitor` on a thread of its own, about 60 times a second, into the
// returned slots; the pointer is drawn in when `capture_cursor` asks and the display can
// choose. The capture ends at its first frame after `stop_flag` is set. When the monitor
// goes away it stores "la sesión de captura se cerró (¿monitor desconectado?)" in an empty
// `error_slot` and sets `stop_flag`. A first failure to start is retried once with the
// default settings after `retry_pause`. Errors: "no se pudo iniciar Windows.Graphics.Capture: {}"
// (the form the page knows). Blocking: up to `retry_pause` plus two connections.
std::expected<WgcCapture, std::string> start_wgc_capture(
    std::uint32_t monitor, bool capture_cursor, std::shared_ptr<StopFlag> stop_flag,
    std::shared_ptr<ErrorSlot> error_slot, std::chrono::milliseconds retry_pause = std::chrono::milliseconds(500));

// Stops the capture and waits for its thread at most `limit`; a thread that does not end
// in time is left to end on its own, with a log line.
void stop_wgc_capture(const CaptureControl& control, std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace reelvane::capture
