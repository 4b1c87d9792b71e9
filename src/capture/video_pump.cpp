/*
 * Moves captured frames to a video channel at a fixed rate. A detached thread runs run_video_pump,
 * which wakes once per period and takes the newest Frame out of the shared slot. It turns that
 * frame into the canvas chunk, adopting it when the size matches and stretching it with
 * CanvasScaler otherwise, then sends the chunk. It also watches the wgc_frames counter, which the
 * capture bumps, to log stalls. The thread closes the channel once the loop ends.
 */
#include "capture/video_pump.h"

#include <cstring>
#include <thread>

#include "common/log.h"

namespace reelvane::capture {

namespace {

using Clock = std::chrono::steady_clock;

void run_video_pump(LatestFrame& latest_frame, const std::atomic<std::uint64_t>& wgc_frames, std::uint32_t fps,
                    std::uint32_t cw, std::uint32_t ch, ByteChannel& video, const StopFlag& stop_flag,
                    std::chrono::milliseconds stale_limit) {
    // BGRA uses 4 bytes per pixel, so 1920×1080 gives 8294400 bytes.
    const std::size_t canvas_bytes = static_cast<std::size_t>(cw) * ch * 4;
    // The canvas is shared with the chunks sent from it: a frame of its size becomes it,
    // and a rescale writes into `scaled` only when no chunk still holds that.
    Chunk canvas = make_chunk(Bytes(canvas_bytes, 0));
    std::shared_ptr<Bytes> scaled;
    CanvasScaler scaler;
    const auto period = frame_period(fps);
    const auto t0 = Clock::now();
    auto deadline = t0 + period;
    std::uint64_t last_seen = wgc_frames.load();
    auto last_change = t0;
    bool stale = false;
    if (stop_flag.is_set()) return;
    for (;;) {
        // The deadline is advanced before sleeping, so the first send comes two periods after t0.
        deadline += period;
        auto now = Clock::now();
        // When behind by up to 1 s, the sleep is skipped and later iterations catch up without
        // waiting. Beyond 1 s the deadline jumps to now and the backlog is dropped.
        if (deadline > now)
            std::this_thread::sleep_until(deadline);
        else if (now - deadline > std::chrono::seconds(1))
            deadline = now;

        latest_frame.with_lock([&](std::optional<Frame>& slot) {
            if (!slot) return;
            // Taking the frame out empties the slot, so each frame is used once, and a period with
            // no new frame resends the previous canvas.
            Frame frame = std::move(*slot);
            slot.reset();
            const std::size_t n = frame.bytes.size();
            // A frame of exactly the canvas size becomes the canvas without a copy. A frame with a
            // zero side, or fewer than width × height × 4 bytes, matches neither branch and leaves
            // the previous canvas.
            if (frame.width == cw && frame.height == ch && n == canvas_bytes) {
                canvas = std::move(frame.bytes);
            } else if (frame.width > 0 && frame.height > 0 &&
                       n >= static_cast<std::size_t>(frame.width) * frame.height * 4) {
                // Releasing the canvas first drops its own hold on `scaled`, so use_count can fall
                // to one.
                canvas = {};
                // A buffer still held by a sent chunk is never overwritten; a fresh one is
                // allocated instead.
                if (!scaled || scaled.use_count() > 1)
                    scaled = std::make_shared<Bytes>(canvas_bytes);
                else  // the writer's last reads of it come before this write
                    std::atomic_thread_fence(std::memory_order_acquire);
                scaler.scale(frame.bytes.data(), frame.width, frame.height, scaled->data(), cw, ch);
                canvas = Chunk(scaled, *scaled);
            }
        });

        const std::uint64_t frames = wgc_frames.load();
        // Any change in the counter counts as progress.
        if (frames != last_seen) {
            if (stale) app_log("capture", "WGC volvió a entregar frames");
            stale = false;
            last_seen = frames;
            last_change = Clock::now();
        } else if (!stale && Clock::now() - last_change > stale_limit) {
            app_log("capture",
                    "WGC sin frames nuevos hace 10s (¿pantalla bloqueada / UAC / monitor apagado?); el video sigue "
                    "con el último frame");
            stale = true;
        }

        // A closed channel ends the pump. The stop flag is read only after the send, so one more
        // canvas goes out after it is set.
        if (!video.send(canvas)) return;
        if (stop_flag.is_set()) return;
    }
}

}  // namespace

std::chrono::nanoseconds frame_period(std::uint32_t fps) {
    // An fps of 0 is treated as 1. For fps 60 the period is (1e9 + 30) / 60 = 16666667 ns.
    const std::uint64_t f = fps ? fps : 1;
    return std::chrono::nanoseconds((1'000'000'000ull + f / 2) / f);
}

void CanvasScaler::scale(const std::uint8_t* source, std::uint32_t sw, std::uint32_t sh, std::uint8_t* canvas,
                         std::uint32_t cw, std::uint32_t ch) {
    // The column map depends only on sw and cw, while rows are computed on every call.
    if (sw != map_width_ || sh != map_height_ || cw != map_canvas_) {
        columns_.resize(cw);
        // Each entry is floor(x·sw/cw), worked out in 64 bits so the product cannot wrap. For
        // example, with sw 2560 and cw 1920, x 3 maps to column 4.
        for (std::uint32_t x = 0; x < cw; ++x) columns_[x] = static_cast<std::uint32_t>(std::uint64_t{x} * sw / cw);
        map_width_ = sw;
        map_height_ = sh;
        map_canvas_ = cw;
    }
    for (std::uint32_t y = 0; y < ch; ++y) {
        // The same floor mapping is used for rows: a downscale skips source rows and an upscale
        // repeats them.
        const auto row = static_cast<std::uint32_t>(std::uint64_t{y} * sh / ch);
        const std::uint8_t* src = source + static_cast<std::size_t>(row) * sw * 4;
        std::uint8_t* dst = canvas + static_cast<std::size_t>(y) * cw * 4;
        for (std::uint32_t x = 0; x < cw; ++x) std::memcpy(dst + x * 4, src + std::size_t{columns_[x]} * 4, 4);
    }
}

void spawn_video_pump(std::shared_ptr<LatestFrame> latest_frame, std::shared_ptr<std::atomic<std::uint64_t>> wgc_frames,
                      std::uint32_t fps, std::uint32_t canvas_width, std::uint32_t canvas_height,
                      std::shared_ptr<ByteChannel> video, std::shared_ptr<StopFlag> stop_flag,
                      std::chrono::milliseconds stale_limit) {
    // The lambda copies the shared pointers, so the slot, counter, channel and flag live as long
    // as the thread. Nothing joins the thread; only the stop flag or a closed channel ends it.
    std::thread([=] {
        run_video_pump(*latest_frame, *wgc_frames, fps, canvas_width, canvas_height, *video, *stop_flag, stale_limit);
        video->close();
    }).detach();
}

}  // namespace reelvane::capture
