#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace reelvane::platform {

// One monitor of the desktop.
// Windows: an HMONITOR from EnumDisplayMonitors, its size from EnumDisplaySettingsW and
// its friendly name from the display configuration (QueryDisplayConfig). Here a RandR
// monitor of the X display in $DISPLAY: `id` is its name atom, `name` that name (the
// output's, such as "DP-1"); without RandR monitors, the whole root window.
struct ScreenMonitor {
    std::uint32_t id = 0;
    std::string name;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool primary = false;
};

// Whether this desktop can be captured at all. Windows: the UniversalApiContract 8 is
// present and GraphicsCaptureSession::IsSupported. Here: $DISPLAY opens and offers MIT-SHM.
bool screen_capture_supported();

// The monitors in the server's order. Blocking: one round trip to the X server.
std::expected<std::vector<ScreenMonitor>, std::string> list_monitors();

// A visible top-level window of another process, in root coordinates.
struct TopLevelWindow {
    std::uint32_t pid = 0;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// Windows: EnumWindows, front to back, keeping visible windows of other processes with a
// readable client rectangle that are neither WS_CHILD nor WS_EX_TOOLWINDOW. Here the
// window manager's _NET_CLIENT_LIST_STACKING (else the root window's children), front to
// back, keeping mapped windows whose _NET_WM_PID names another process and whose
// _NET_WM_WINDOW_TYPE is not a utility, toolbar, dock or menu. Blocking.
std::expected<std::vector<TopLevelWindow>, std::string> list_top_level_windows();

// The full path of a process's program (Windows: QueryFullProcessImageNameW with
// PROCESS_QUERY_LIMITED_INFORMATION; here /proc/<pid>/exe), or nothing when it cannot be
// read (another user's process, or one that has ended).
std::optional<std::string> process_image_path(std::uint32_t pid);

// Why a grab failed.
struct GrabError {
    bool closed = false;  // the monitor went away or the display connection broke
    bool busy = false;    // every shared memory buffer is still held by earlier pictures
    std::string message;
};

// Copies the picture of one monitor into memory, as tightly packed BGRA rows.
// Windows: a Windows.Graphics.Capture session with a free-threaded frame pool and a
// staging texture. Here the X server's MIT-SHM GetImage of the monitor's rectangle of the
// root window, with the pointer drawn in through XFixes when asked. X11 has no HDR
// output state, so nothing here reports one.
class ScreenGrabber {
public:
    // Its own connection to the display. Fails when the monitor is unknown or MIT-SHM
    // is missing; `with_cursor` also needs XFixes.
    static std::expected<std::unique_ptr<ScreenGrabber>, std::string> create(std::uint32_t monitor_id,
                                                                             bool with_cursor);
    ~ScreenGrabber();
    ScreenGrabber(const ScreenGrabber&) = delete;
    ScreenGrabber& operator=(const ScreenGrabber&) = delete;

    // Whether the pointer can be drawn in or left out at will (XFixes present).
    static bool cursor_choice_supported();

    // The monitor's current picture: width × height × 4 bytes in one of the grabber's
    // shared memory buffers. The buffer is the holders' alone: no later grab writes into
    // it until every copy of `pixels` is gone, and it outlives the grabber when held.
    // A few buffers are kept; when all of them are still held, the grab fails as `busy`.
    // The monitor's size is looked up again every half second, so a change of mode is
    // followed. Blocking: one round trip.
    struct Image {
        std::shared_ptr<const std::uint8_t> pixels;
        std::size_t size = 0;
        std::uint32_t width = 0, height = 0;
    };
    std::expected<Image, GrabError> grab();

private:
    struct Connection;
    explicit ScreenGrabber(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
};

}  // namespace reelvane::platform
