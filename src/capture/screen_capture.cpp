#include "capture/screen_capture.h"

#include <algorithm>
#include <future>
#include <limits>
#include <mutex>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "common/ascii.h"
#include "common/log.h"
#include "platform/paths.h"
#include "platform/screen_capture.h"

namespace reelvane::capture {

namespace {

using namespace std::chrono_literals;
constexpr auto kGrabPeriod = std::chrono::nanoseconds(16'666'667);
// Grabs that fail one after the other before the capture gives up (a mode change can
// make one or two fail).
constexpr int kFailuresInARow = 5;

void log(std::string_view message) { app_log("capture", message); }

// Whether a program path is the game's: its file name, lower-cased, is the game's image
// name on this platform.
bool is_game_program(const std::string& path) {
    auto name = ascii_lowercase(path.substr(path.find_last_of('/') + 1));
    return name == platform::native_image_name("cs2.exe");
}

std::vector<MonitorRect> rects_of(const std::vector<platform::ScreenMonitor>& monitors) {
    std::vector<MonitorRect> out;
    for (const auto& m : monitors) out.push_back({m.id, m.x, m.y, m.width, m.height});
    return out;
}

// The per-frame work of a capture: keeps the newest frame and its size.
struct FrameHandler {
    std::shared_ptr<LatestFrame> latest_frame;
    std::shared_ptr<StopFlag> stop_flag;
    std::shared_ptr<FrameInfo> frame_info;
    std::shared_ptr<ErrorSlot> error_slot;
    std::shared_ptr<std::atomic<std::uint64_t>> wgc_frames;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> last_size;

    void on_frame_arrived(Chunk pixels, std::uint32_t w, std::uint32_t h) {
        if (!last_size)
            log(fmt::format("primer frame WGC: {}x{}", w, h));
        else if (last_size->first != w || last_size->second != h)
            log(fmt::format("la resolución del monitor cambió a {}x{}; se reescala al canvas del video", w, h));
        if (!last_size || last_size->first != w || last_size->second != h) {
            frame_info->with_lock([&](FrameInfoValue& info) { info = {true, w, h}; });
            last_size = {w, h};
        }
        // Replacing a frame the pump has not taken gives its buffer back to the capture.
        latest_frame->with_lock([&](std::optional<Frame>& slot) { slot = Frame{std::move(pixels), w, h}; });
        wgc_frames->fetch_add(1);
    }

    void on_capture_closed() {
        // The stop flag goes up together with the error, so whoever sees one sees both.
        error_slot->set("la sesión de captura se cerró (¿monitor desconectado?)");
        stop_flag->set();
    }
};

}  // namespace

// The capture's own thread and the outcome it ended with (an error text or none).
class CaptureThread {
public:
    CaptureThread(std::unique_ptr<platform::ScreenGrabber> grabber, FrameHandler handler)
        : state_(std::make_shared<State>()) {
        state_->grabber = std::move(grabber);
        state_->handler = std::move(handler);
        thread_ = std::thread([state = state_] { run(*state); });
    }
    ~CaptureThread() {
        state_->stop_requested.store(true);
        std::lock_guard guard(join_mutex_);
        if (thread_.joinable()) thread_.detach();
    }

    // Asks the thread to end and waits for it; the error it ended with, if any.
    std::optional<std::string> stop_and_join() {
        state_->stop_requested.store(true);
        std::lock_guard guard(join_mutex_);
        if (thread_.joinable()) thread_.join();
        return state_->outcome;
    }

private:
    struct State {
        std::unique_ptr<platform::ScreenGrabber> grabber;
        FrameHandler handler;
        std::atomic<bool> stop_requested{false};
        std::optional<std::string> outcome;
    };

    static void run(State& state) {
        int failures = 0;
        auto next = std::chrono::steady_clock::now();
        while (!state.stop_requested.load()) {
            next += kGrabPeriod;
            auto now = std::chrono::steady_clock::now();
            if (next > now)
                std::this_thread::sleep_until(next);
            else if (now - next > 1s)
                next = now;
            if (state.handler.stop_flag->is_set()) break;
            auto grabbed = state.grabber->grab();
            if (!grabbed) {
                // The readers still hold every buffer: they are behind, and this frame is skipped.
                if (grabbed.error().busy) continue;
                if (grabbed.error().closed) {
                    state.handler.on_capture_closed();
                    break;
                }
                if (++failures >= kFailuresInARow) {
                    state.outcome = grabbed.error().message;
                    break;
                }
                continue;
            }
            failures = 0;
            const std::span<const std::uint8_t> bytes(grabbed->pixels.get(), grabbed->size);
            state.handler.on_frame_arrived(Chunk(std::move(grabbed->pixels), bytes), grabbed->width, grabbed->height);
        }
        // The display connection goes with the thread that used it.
        state.grabber.reset();
    }

    std::shared_ptr<State> state_;
    std::mutex join_mutex_;
    std::thread thread_;
};

std::optional<std::uint32_t> monitor_nearest(const std::vector<MonitorRect>& monitors, std::int32_t x, std::int32_t y,
                                             std::uint32_t width, std::uint32_t height) {
    std::optional<std::uint32_t> best;
    std::int64_t best_area = 0;
    for (const auto& m : monitors) {
        const std::int64_t left = std::max<std::int64_t>(x, m.x);
        const std::int64_t right = std::min<std::int64_t>(std::int64_t{x} + width, std::int64_t{m.x} + m.width);
        const std::int64_t top = std::max<std::int64_t>(y, m.y);
        const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{y} + height, std::int64_t{m.y} + m.height);
        const std::int64_t area = std::max<std::int64_t>(0, right - left) * std::max<std::int64_t>(0, bottom - top);
        if (area > best_area) best_area = area, best = m.id;
    }
    if (best) return best;
    // No overlap: the monitor whose centre lies nearest to the window's.
    double best_distance = std::numeric_limits<double>::max();
    const double cx = x + width / 2.0, cy = y + height / 2.0;
    for (const auto& m : monitors) {
        const double dx = m.x + m.width / 2.0 - cx, dy = m.y + m.height / 2.0 - cy;
        if (dx * dx + dy * dy < best_distance) best_distance = dx * dx + dy * dy, best = m.id;
    }
    return best;
}

std::expected<MonitorInfo, std::string> pick_monitor() {
    auto monitors = platform::list_monitors();
    std::optional<platform::ScreenMonitor> chosen;
    if (monitors) {
        if (auto windows = platform::list_top_level_windows()) {
            for (const auto& window : *windows) {
                auto program = platform::process_image_path(window.pid);
                if (!program || !is_game_program(*program)) continue;
                auto id = monitor_nearest(rects_of(*monitors), window.x, window.y, window.width, window.height);
                if (!id) continue;
                chosen = *std::ranges::find(*monitors, *id, &platform::ScreenMonitor::id);
                log("CS2 encontrado (proceso cs2.exe); capturando su monitor");
                break;
            }
        }
    }
    if (!chosen) {
        log("CS2 no está corriendo en pantalla; capturando el monitor primario");
        if (!monitors) monitors = platform::list_monitors();
        if (monitors) {
            auto holds_origin = std::ranges::find_if(*monitors, [](const platform::ScreenMonitor& m) {
                return m.x <= 0 && m.y <= 0 && std::int64_t{m.x} + m.width > 0 && std::int64_t{m.y} + m.height > 0;
            });
            if (holds_origin != monitors->end())
                chosen = *holds_origin;
            else if (!monitors->empty())
                chosen = monitors->front();
        }
    }
    if (!chosen) return std::unexpected(std::string("no se encontró ningún monitor para capturar"));
    return MonitorInfo{chosen->name.empty() ? "unknown" : chosen->name, chosen->id, chosen->width, chosen->height,
                       false};
}

std::expected<WgcCapture, std::string> start_wgc_capture(std::uint32_t monitor, bool capture_cursor,
                                                         std::shared_ptr<StopFlag> stop_flag,
                                                         std::shared_ptr<ErrorSlot> error_slot,
                                                         std::chrono::milliseconds retry_pause) {
    WgcCapture capture{{},
                       std::make_shared<LatestFrame>(),
                       std::make_shared<FrameInfo>(),
                       std::make_shared<std::atomic<std::uint64_t>>(0)};
    // X11 draws no capture border, so only the cursor is a choice; without XFixes the
    // default (no pointer) stays.
    const bool with_cursor = capture_cursor && platform::ScreenGrabber::cursor_choice_supported();
    auto grabber = platform::ScreenGrabber::create(monitor, with_cursor);
    if (!grabber) {
        log(fmt::format("WGC start falló ({}); reintentando con settings default", grabber.error()));
        std::this_thread::sleep_for(retry_pause);
        grabber = platform::ScreenGrabber::create(monitor, false);
        if (!grabber)
            return std::unexpected(fmt::format("no se pudo iniciar Windows.Graphics.Capture: {}", grabber.error()));
    }
    FrameHandler handler{capture.latest_frame,  std::move(stop_flag), capture.frame_info,
                         std::move(error_slot), capture.wgc_frames,   std::nullopt};
    capture.control.thread = std::make_shared<CaptureThread>(std::move(*grabber), std::move(handler));
    return capture;
}

void stop_wgc_capture(const CaptureControl& control, std::chrono::milliseconds limit) {
    if (!control.thread) return;
    std::promise<std::optional<std::string>> outcome;
    auto result = outcome.get_future();
    std::thread([thread = control.thread, outcome = std::move(outcome)]() mutable {
        outcome.set_value(thread->stop_and_join());
    }).detach();
    if (result.wait_for(limit) != std::future_status::ready) {
        log("WGC stop no respondió en 3s; se abandona el join (hang conocido en iGPU)");
        return;
    }
    if (auto error = result.get())
        log(fmt::format("captura WGC terminó con error: {}", *error));
    else
        log("captura WGC detenida");
}

}  // namespace reelvane::capture
