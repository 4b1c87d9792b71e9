/*
 * Records, on a background thread, when a top-level window is first mapped on an X display and,
 * optionally, when the centre pixel of that window first turns a given colour. open() connects,
 * selects substructure events on the chosen screen's root window, and builds the watcher, whose
 * constructor starts watch(). watch() polls the connection and stamps the first
 * non-override-redirect map after each arm(). arm() clears the record and bumps a generation
 * counter under the mutex, so a colour wait begun before it cannot write into the new record;
 * seen() reads the record under the same mutex. wait_for_colour runs on the watch thread, so no
 * other events are read while it polls pixels.
 */
#include "map_watch.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

namespace reelvane::bench {

namespace {

// Wall-clock milliseconds, so these stamps can be subtracted from times the caller takes on the
// same clock.
double realtime_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

xcb_connection_t* as_xcb(void* connection) { return static_cast<xcb_connection_t*>(connection); }

// The 0xRRGGBB value at the centre of `window`, or nothing when it cannot be read.
std::optional<std::uint32_t> centre_pixel(xcb_connection_t* c, xcb_window_t window) {
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!geometry) return std::nullopt;
    // The centre of the window's own area; a 1280x800 window is sampled at (640, 400).
    const auto x = static_cast<std::int16_t>(geometry->width / 2);
    const auto y = static_cast<std::int16_t>(geometry->height / 2);
    const std::uint8_t depth = geometry->depth;
    std::free(geometry);
    // Requests a single 1x1 pixel in Z-pixmap format with every plane (~0u).
    auto* image = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, x, y, 1, 1, ~0u), nullptr);
    if (!image) return std::nullopt;
    std::optional<std::uint32_t> pixel;
    // 24- and 32-bit visuals store one little-endian 32-bit word per pixel.
    if ((depth == 24 || depth == 32) && xcb_get_image_data_length(image) >= 4) {
        const std::uint8_t* data = xcb_get_image_data(image);
        // Keeps the low three bytes and drops the fourth; bytes 1B 18 18 xx give 0x18181B.
        pixel = data[0] | (data[1] << 8) | (data[2] << 16);
    }
    std::free(image);
    return pixel;
}

}  // namespace

std::expected<std::unique_ptr<MapWatch>, std::string> MapWatch::open(const std::string& display) {
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen_number);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return std::unexpected("cannot connect to X display " + display);
    }
    auto roots = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps the roots iterator to the screen the display string chose.
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&roots);
    const xcb_window_t root = roots.data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // Substructure-notify on the root delivers a MapNotify for each child of the root, that is,
    // each top-level window.
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    // Flushes so the event selection reaches the server before open() returns, and maps from then
    // on are reported.
    xcb_flush(c);
    return std::unique_ptr<MapWatch>(new MapWatch(c, root));
}

MapWatch::MapWatch(void* connection, std::uint32_t root)
    : connection_(connection), root_(root), thread_([this] { watch(); }) {}

MapWatch::~MapWatch() {
    // The watch loop checks stop_ between events, and poll() waits at most 50 ms, so join()
    // returns soon; the connection is closed only after the thread that uses it has ended.
    stop_ = true;
    thread_.join();
    xcb_disconnect(as_xcb(connection_));
}

void MapWatch::arm(std::optional<std::uint32_t> colour) {
    std::lock_guard guard(mutex_);
    colour_ = colour;
    seen_.reset();
    // A colour wait captures this counter; if it changes, that wait may no longer set painted_ms.
    ++generation_;
}

std::optional<MapWatch::Seen> MapWatch::seen() {
    std::lock_guard guard(mutex_);
    return seen_;
}

void MapWatch::watch() {
    xcb_connection_t* c = as_xcb(connection_);
    pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
    while (!stop_) {
        xcb_generic_event_t* event = xcb_poll_for_event(c);
        if (!event) {
            // A broken connection ends the thread; seen() keeps whatever was already recorded.
            if (xcb_connection_has_error(c)) return;
            ::poll(&fd, 1, 50);
            continue;
        }
        const double now = realtime_ms();
        // Masking with 0x7f clears the bit that marks events sent by another client.
        if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
            std::optional<std::uint32_t> colour;
            bool first = false;
            // Counts only maps reported through the root, and skips override-redirect windows.
            if (map->event == root_ && !map->override_redirect) {
                std::lock_guard guard(mutex_);
                if (!seen_) {
                    seen_ = Seen{.mapped_ms = now};
                    colour = colour_;
                    first = true;
                }
            }
            // Called outside the lock, so arm() and seen() are not blocked during the pixel
            // polling, which lasts up to 10 s.
            if (first && colour) wait_for_colour(map->window, *colour);
        }
        std::free(event);
    }
}

void MapWatch::wait_for_colour(std::uint32_t window, std::uint32_t colour) {
    xcb_connection_t* c = as_xcb(connection_);
    const std::uint64_t generation = [&] {
        std::lock_guard guard(mutex_);
        return generation_;
    }();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        auto pixel = centre_pixel(c, window);
        // Returns without painted_ms when the window is gone or its depth is neither 24 nor 32.
        if (!pixel) return;  // gone, or a visual this watch cannot read
        if (pixel == colour) {
            std::lock_guard guard(mutex_);
            if (generation_ == generation && seen_) seen_->painted_ms = realtime_ms();
            return;
        }
        ::usleep(1000);
    }
}

}  // namespace reelvane::bench
