/*
 * Implements screen capture for an X11 desktop over XCB. The free functions each open a
 * short-lived Display, run their queries (RandR monitors, window-manager properties, extension
 * presence) and disconnect when the Display goes out of scope. ScreenGrabber keeps one Connection
 * that holds a Display, the chosen monitor's last rectangle and a pool of MIT-SHM segments. Each
 * grab re-reads the monitor at most every half second, takes a segment that no Image still holds,
 * and has the server write the monitor's part of the root window into it. It then optionally
 * blends the XFixes cursor over the picture and hands the segment out through an aliasing
 * shared_ptr, so pool reuse is decided by use counts.
 */
#include "platform/screen_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

namespace reelvane::platform {

namespace {

// XCB replies are allocated with malloc and must be released with free, so this lets unique_ptr
// own them.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Owns one XCB connection and the screen picked by $DISPLAY. It can only be moved, and its
// destructor disconnects when a connection is still held.
struct Display {
    xcb_connection_t* connection = nullptr;
    xcb_screen_t* screen = nullptr;

    static std::expected<Display, std::string> open() {
        int screen_number = 0;
        Display display;
        // A null display name means $DISPLAY is used, and screen_number receives that display
        // string's default screen.
        display.connection = xcb_connect(nullptr, &screen_number);
        // xcb_connect returns a connection object even when it fails, so failure is detected here
        // and not by a null pointer.
        if (xcb_connection_has_error(display.connection)) {
            xcb_disconnect(display.connection);
            return std::unexpected(std::string("no se pudo abrir la pantalla X ($DISPLAY)"));
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(display.connection));
        // Walks the list of roots to the default screen, stopping early if the server reports
        // fewer screens.
        for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
        display.screen = it.data;
        return display;
    }
    Display() = default;
    // Clears the source's connection so that only one destructor disconnects it.
    Display(Display&& other) noexcept : connection(other.connection), screen(other.screen) {
        other.connection = nullptr;
    }
    // The swap hands this object's old connection to `other`, whose destructor then disconnects
    // it.
    Display& operator=(Display&& other) noexcept {
        std::swap(connection, other.connection);
        std::swap(screen, other.screen);
        return *this;
    }
    ~Display() {
        if (connection) xcb_disconnect(connection);
    }
};

// Blocking round trip. Because only_if_exists is 0, a missing atom is created. Returns
// XCB_ATOM_NONE when no reply arrives.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
    Reply<xcb_intern_atom_reply_t> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// Returns an empty string when the request fails.
std::string atom_name(xcb_connection_t* c, xcb_atom_t atom) {
    Reply<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atom), nullptr));
    if (!reply) return {};
    return std::string(xcb_get_atom_name_name(reply.get()),
                       static_cast<std::size_t>(xcb_get_atom_name_name_length(reply.get())));
}

// One GetMonitors round trip, plus one more per monitor to read its name. When RandR is absent,
// fails or lists nothing, the whole root screen is returned as one primary monitor with id 0.
std::vector<ScreenMonitor> monitors_of(const Display& display) {
    std::vector<ScreenMonitor> out;
    xcb_connection_t* c = display.connection;
    const auto* randr = xcb_get_extension_data(c, &xcb_randr_id);
    if (randr && randr->present) {
        Reply<xcb_randr_get_monitors_reply_t> reply(
            xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, display.screen->root, 1), nullptr));
        if (reply) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const auto* info = it.data;
                out.push_back({info->name, atom_name(c, info->name), info->x, info->y, info->width, info->height,
                               info->primary != 0});
            }
        }
    }
    if (out.empty())
        out.push_back({0, "screen", 0, 0, display.screen->width_in_pixels, display.screen->height_in_pixels, true});
    return out;
}

// Returns the first 32-bit value. It gives nothing when the property is missing, is not 32-bit, or
// carries no value, which is what the server sends when the property's type is not CARDINAL.
std::optional<std::uint32_t> cardinal_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
}

// long_length counts 4-byte units, so at most 4096 items are read and a longer list is cut there.
// The value length is in bytes, hence the division by 4. Returns an empty list on failure or for
// any format other than 32.
std::vector<xcb_atom_t> atom_list_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                           xcb_atom_t type) {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr));
    if (!reply || reply->format != 32) return {};
    const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return {values, values + xcb_get_property_value_length(reply.get()) / 4};
}

}  // namespace

// Opens a throwaway connection only to check for MIT-SHM.
bool screen_capture_supported() {
    auto display = Display::open();
    if (!display) return false;
    const auto* shm = xcb_get_extension_data(display->connection, &xcb_shm_id);
    return shm && shm->present;
}

std::expected<std::vector<ScreenMonitor>, std::string> list_monitors() {
    auto display = Display::open();
    if (!display) return std::unexpected(display.error());
    return monitors_of(*display);
}

// A window that fails any lookup is skipped rather than failing the whole call. Each remaining
// candidate costs up to five round trips.
std::expected<std::vector<TopLevelWindow>, std::string> list_top_level_windows() {
    auto display = Display::open();
    if (!display) return std::unexpected(display.error());
    xcb_connection_t* c = display->connection;
    const xcb_window_t root = display->screen->root;

    // Bottom to top, as both the window manager's list and the server's tree give them.
    std::vector<xcb_window_t> windows =
        atom_list_property(c, root, intern(c, "_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
    // Without the window manager's list, the server's stacking order of the root's direct children
    // is used instead.
    if (windows.empty()) {
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (!tree) return std::unexpected(std::string("no se pudo leer el árbol de ventanas"));
        const auto* children = xcb_query_tree_children(tree.get());
        windows.assign(children, children + xcb_query_tree_children_length(tree.get()));
    }
    // Reversing the list gives the front-to-back order the header promises.
    std::ranges::reverse(windows);

    const xcb_atom_t wm_pid = intern(c, "_NET_WM_PID");
    const xcb_atom_t wm_type = intern(c, "_NET_WM_WINDOW_TYPE");
    std::vector<xcb_atom_t> skipped_types;
    for (const char* name : {"_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_TOOLBAR", "_NET_WM_WINDOW_TYPE_DOCK",
                             "_NET_WM_WINDOW_TYPE_MENU"})
        skipped_types.push_back(intern(c, name));
    // Used to leave out this process's own windows.
    const auto self = static_cast<std::uint32_t>(::getpid());

    std::vector<TopLevelWindow> out;
    for (xcb_window_t window : windows) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
        // Keeps only viewable windows, so unmapped ones and those with an unmapped ancestor are
        // skipped.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        auto pid = cardinal_property(c, window, wm_pid);
        // A pid of 0 is treated as unknown.
        if (!pid || *pid == 0 || *pid == self) continue;
        auto types = atom_list_property(c, window, wm_type, XCB_ATOM_ATOM);
        // A window is skipped when any one of its listed types is excluded, even if it also lists
        // another type.
        if (std::ranges::any_of(
                types, [&](xcb_atom_t t) { return std::ranges::find(skipped_types, t) != skipped_types.end(); }))
            continue;
        // The geometry gives the size. Translating (0,0) to the root gives the window's origin in
        // root coordinates even when it sits inside a frame.
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
        Reply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr));
        if (!geometry || !origin) continue;
        out.push_back({*pid, origin->dst_x, origin->dst_y, geometry->width, geometry->height});
    }
    return out;
}

// read_symlink sets ec when the process has ended or its exe link is not readable to this process,
// and nothing is returned then.
std::optional<std::string> process_image_path(std::uint32_t pid) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) return std::nullopt;
    return target.string();
}

namespace {

// One MIT-SHM segment, mapped here and attached to the server. It is marked for removal
// at once, so the system frees it when both sides have detached.
struct Segment {
    // The server-side id, from xcb_generate_id.
    xcb_shm_seg_t id = 0;
    std::uint8_t* memory = nullptr;
    std::size_t size = 0;

    Segment() = default;
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;
    // Only unmaps this process's mapping; the server side is detached separately by drop_segments.
    ~Segment() {
        if (memory) ::shmdt(memory);
    }
};

// Enough for every picture a capture's readers can hold at once (the newest frame, the
// pump's canvas, the chunks queued for the pipe, the one being written and those before it
// that the pipe holds until its reader has taken them) and the grab.
constexpr std::size_t kMaxSegments = 10;

}  // namespace

// Everything a grabber keeps between grabs: its own connection, the monitor it looks up by id, the
// time of the last lookup, and the segment pool.
struct ScreenGrabber::Connection {
    Display display;
    std::uint32_t monitor_id = 0;
    bool with_cursor = false;
    ScreenMonitor monitor;
    // Ignored while monitor.width is 0, which forces a lookup.
    std::chrono::steady_clock::time_point looked_up;
    // The segments of the current size; one held only here is free for the next grab.
    std::vector<std::shared_ptr<Segment>> segments;

    // Detaches them from the server; pictures still held keep their memory.
    void drop_segments() {
        // Detaching ends the server's use of each segment. An Image that still holds one keeps its
        // mapping until it lets go, and Segment's destructor then unmaps it.
        for (const auto& segment : segments) xcb_shm_detach(display.connection, segment->id);
        segments.clear();
    }
    ~Connection() { drop_segments(); }

    // Creates a private segment, maps it, and marks it for removal. It then attaches the segment
    // to the server and waits for the checked request, which costs one round trip. Every failure
    // here is neither closed nor busy.
    std::expected<std::shared_ptr<Segment>, GrabError> attach(std::size_t size) {
        auto segment = std::make_shared<Segment>();
        const int shm_id = ::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (shm_id < 0)
            return std::unexpected(GrabError{false, false, fmt::format("shmget: {}", std::strerror(errno))});
        // Marking the segment for removal before any check means no failure path below leaves a
        // segment behind in the system. On Linux the id stays attachable by the server until the
        // last detach.
        void* at = ::shmat(shm_id, nullptr, 0);
        ::shmctl(shm_id, IPC_RMID, nullptr);
        if (at == reinterpret_cast<void*>(-1))
            return std::unexpected(GrabError{false, false, fmt::format("shmat: {}", std::strerror(errno))});
        segment->memory = static_cast<std::uint8_t*>(at);
        segment->size = size;
        segment->id = xcb_generate_id(display.connection);
        xcb_generic_error_t* error = xcb_request_check(
            display.connection,
            xcb_shm_attach_checked(display.connection, segment->id, static_cast<std::uint32_t>(shm_id), 0));
        if (error) {
            std::free(error);
            return std::unexpected(GrabError{false, false, "MIT-SHM attach rechazado"});
        }
        return segment;
    }

    // A segment of `size` bytes that no picture holds; a new one while there are fewer
    // than the most.
    std::expected<std::shared_ptr<Segment>, GrabError> free_segment(std::size_t size) {
        // Every segment in the pool has one size, so a mode change drops them all. For example,
        // 1920×1080 needs 8,294,400 bytes and 2560×1440 needs 14,745,600.
        if (!segments.empty() && segments.front()->size != size) drop_segments();
        for (const auto& segment : segments) {
            // A count of 1 means only the pool holds the segment; each Image that aliases it adds
            // one.
            if (segment.use_count() == 1) {
                // The last holder's reads of it come before the server's writes.
                std::atomic_thread_fence(std::memory_order_acquire);
                return segment;
            }
        }
        // When all ten segments are held, the grab fails as busy instead of waiting.
        if (segments.size() >= kMaxSegments)
            return std::unexpected(GrabError{false, true, "todos los segmentos MIT-SHM siguen en uso"});
        auto segment = attach(size);
        // Only segments that attached successfully join the pool.
        if (segment) segments.push_back(*segment);
        return segment;
    }

    // The monitor's current rectangle; closed when it is gone.
    std::expected<void, GrabError> refresh_monitor() {
        auto now = std::chrono::steady_clock::now();
        // Looks up at most every 500 ms, but immediately at start or after a failed GetImage,
        // since both leave the width at 0. Matching is by id, which for RandR is the name atom, so
        // a removed or renamed output reports closed.
        if (monitor.width && now - looked_up < std::chrono::milliseconds(500)) return {};
        looked_up = now;
        auto monitors = monitors_of(display);
        auto found = std::ranges::find(monitors, monitor_id, &ScreenMonitor::id);
        if (found == monitors.end()) return std::unexpected(GrabError{true, false, "el monitor ya no existe"});
        monitor = *found;
        return {};
    }

    // The XFixes cursor position is in root coordinates. Subtracting the hotspot and the monitor
    // origin gives its top-left corner on the monitor. For example, a pointer at (2000, 300) with
    // hotspot (4, 4) on a monitor at x 1920 gives left 76 and top 296. Pixels outside the monitor
    // are clipped.
    void draw_cursor(std::uint8_t* pixels) {
        xcb_connection_t* c = display.connection;
        Reply<xcb_xfixes_get_cursor_image_reply_t> cursor(
            xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
        if (!cursor) return;
        const std::uint32_t* image = xcb_xfixes_get_cursor_image_cursor_image(cursor.get());
        const int left = cursor->x - cursor->xhot - monitor.x;
        const int top = cursor->y - cursor->yhot - monitor.y;
        for (int row = 0; row < cursor->height; ++row) {
            const int y = top + row;
            if (y < 0 || y >= static_cast<int>(monitor.height)) continue;
            for (int col = 0; col < cursor->width; ++col) {
                const int x = left + col;
                if (x < 0 || x >= static_cast<int>(monitor.width)) continue;
                // Premultiplied ARGB over the picture.
                const std::uint32_t argb = image[row * cursor->width + col];
                const std::uint32_t alpha = argb >> 24;
                // A fully transparent pixel leaves the picture unchanged.
                if (alpha == 0) continue;
                // The row stride is width × 4, because the image is tightly packed.
                std::uint8_t* dst = pixels + (static_cast<std::size_t>(y) * monitor.width + x) * 4;
                // Split into blue, green and red, the order of the picture's first three bytes.
                // Its fourth byte is left as it is.
                const std::uint8_t src[3] = {static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 8),
                                             static_cast<std::uint8_t>(argb >> 16)};
                // Premultiplied "over": for example, a source byte of 64 with alpha 128 over 200
                // gives 64 + 200·127/255 = 64 + 99 = 163.
                for (int k = 0; k < 3; ++k) dst[k] = static_cast<std::uint8_t>(src[k] + dst[k] * (255 - alpha) / 255);
            }
        }
    }
};

ScreenGrabber::ScreenGrabber(std::unique_ptr<Connection> connection) : connection_(std::move(connection)) {}
// Defined here because Connection is only complete in this file.
ScreenGrabber::~ScreenGrabber() = default;

// Opens a separate connection just to check for XFixes.
bool ScreenGrabber::cursor_choice_supported() {
    auto display = Display::open();
    if (!display) return false;
    const auto* xfixes = xcb_get_extension_data(display->connection, &xcb_xfixes_id);
    return xfixes && xfixes->present;
}

// Checks in order that the display opens, that MIT-SHM is present, and, when the cursor is wanted,
// that XFixes is present and answers a version query. XFixes requests require the version to be
// negotiated first. It then looks up the monitor and checks the root depth.
std::expected<std::unique_ptr<ScreenGrabber>, std::string> ScreenGrabber::create(std::uint32_t monitor_id,
                                                                                 bool with_cursor) {
    auto display = Display::open();
    if (!display) return std::unexpected(display.error());
    auto connection = std::make_unique<Connection>();
    connection->display = std::move(*display);
    connection->monitor_id = monitor_id;
    xcb_connection_t* c = connection->display.connection;
    const auto* shm = xcb_get_extension_data(c, &xcb_shm_id);
    if (!shm || !shm->present) return std::unexpected(std::string("la pantalla X no ofrece MIT-SHM"));
    if (with_cursor) {
        const auto* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
        if (!xfixes || !xfixes->present) return std::unexpected(std::string("la pantalla X no ofrece XFixes"));
        Reply<xcb_xfixes_query_version_reply_t> version(xcb_xfixes_query_version_reply(
            c, xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION), nullptr));
        if (!version) return std::unexpected(std::string("XFixes no respondió"));
    }
    connection->with_cursor = with_cursor;
    // The width is still 0 here, so this looks the monitor up at once; an unknown monitor_id makes
    // create fail.
    if (auto found = connection->refresh_monitor(); !found) return std::unexpected(found.error().message);
    // Only these depths give the 4 bytes per pixel that the buffer size assumes.
    if (connection->display.screen->root_depth != 24 && connection->display.screen->root_depth != 32)
        return std::unexpected(
            fmt::format("profundidad de pantalla {} no soportada", connection->display.screen->root_depth));
    return std::unique_ptr<ScreenGrabber>(new ScreenGrabber(std::move(connection)));
}

std::expected<ScreenGrabber::Image, GrabError> ScreenGrabber::grab() {
    Connection& conn = *connection_;
    xcb_connection_t* c = conn.display.connection;
    // A broken connection is reported as closed before any request is sent.
    if (xcb_connection_has_error(c))
        return std::unexpected(GrabError{true, false, "conexión con la pantalla X perdida"});
    if (auto found = conn.refresh_monitor(); !found) return std::unexpected(found.error());
    const auto& monitor = conn.monitor;
    // Multiplying in size_t keeps large monitors from overflowing 32 bits; for example,
    // 3840×2160×4 = 33,177,600 bytes.
    const std::size_t size = static_cast<std::size_t>(monitor.width) * monitor.height * 4;
    if (size == 0) return std::unexpected(GrabError{false, false, "monitor sin tamaño"});
    auto segment = conn.free_segment(size);
    if (!segment) return std::unexpected(segment.error());
    xcb_generic_error_t* error = nullptr;
    // The plane mask ~0u asks for all planes in Z-pixmap format, written at offset 0 of the
    // segment. The rectangle is narrowed to the protocol's 16-bit fields.
    Reply<xcb_shm_get_image_reply_t> image(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, conn.display.screen->root, static_cast<std::int16_t>(monitor.x),
                          static_cast<std::int16_t>(monitor.y), static_cast<std::uint16_t>(monitor.width),
                          static_cast<std::uint16_t>(monitor.height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, (*segment)->id,
                          0),
        &error));
    if (!image) {
        // The grab is reported closed only when the connection itself broke; other X errors leave
        // it open for a retry.
        const bool closed = xcb_connection_has_error(c) != 0;
        std::string message =
            error ? fmt::format("GetImage falló (error X {})", error->error_code) : std::string("GetImage falló");
        std::free(error);
        // A mode change between the look-up and the grab: look again next time.
        conn.monitor.width = 0;
        return std::unexpected(GrabError{closed, false, message});
    }
    // No picture holds the segment yet, so the pointer is drawn in place.
    if (conn.with_cursor) conn.draw_cursor((*segment)->memory);
    // The aliasing constructor shares ownership with the pool's shared_ptr<Segment> but points at
    // the segment's memory. Holding `pixels` therefore keeps the use count above 1, which keeps
    // the segment out of reuse, and keeps its mapping alive after the grabber is destroyed.
    return Image{std::shared_ptr<const std::uint8_t>(*segment, (*segment)->memory), size, monitor.width,
                 monitor.height};
}

}  // namespace reelvane::platform
