#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "capture/byte_channel.h"
#include "capture/screen_capture.h"
#include "common/stop_flag.h"

namespace reelvane::capture {

// 1/fps seconds, rounded to the nearest nanosecond.
std::chrono::nanoseconds frame_period(std::uint32_t fps);

// Nearest-neighbour scaling of BGRA frames into a canvas, with the column map kept for
// as long as the source size stays the same.
class CanvasScaler {
public:
    // Writes every canvas pixel from `source` (sw × sh, at least sw × sh × 4 bytes).
    void scale(const std::uint8_t* source, std::uint32_t sw, std::uint32_t sh, std::uint8_t* canvas, std::uint32_t cw,
               std::uint32_t ch);

private:
    std::vector<std::uint32_t> columns_;
    std::uint32_t map_width_ = 0, map_height_ = 0, map_canvas_ = 0;
};

// Starts the pump thread: once per frame period it takes the newest frame out of
// `latest_frame`, fits it into the canvas (taken over when it has the canvas's size,
// else stretched by nearest neighbour) and sends the canvas on `video` (shared with the
// writer, not copied); without a new frame the previous canvas goes again. More than 1 s behind, the schedule restarts
// from now. A capture that stores nothing for more than `stale_limit` is logged once per
// stall. Ends at the stop flag or when the channel is closed, and then closes it.
void spawn_video_pump(std::shared_ptr<LatestFrame> latest_frame, std::shared_ptr<std::atomic<std::uint64_t>> wgc_frames,
                      std::uint32_t fps, std::uint32_t canvas_width, std::uint32_t canvas_height,
                      std::shared_ptr<ByteChannel> video, std::shared_ptr<StopFlag> stop_flag,
                      std::chrono::milliseconds stale_limit = std::chrono::seconds(10));

}  // namespace reelvane::capture
