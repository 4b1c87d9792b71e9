// Monitor choice and screen capture on a private X display (640x360) without a window
// manager: a window that a process named like the game owns, painted one colour.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "capture/pipes.h"
#include "capture/screen_capture.h"
#include "capture/video_pump.h"
#include "obs_test_support.h"
#include "private_display.h"
#include "stderr_file.h"

namespace reelvane::capture {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Window at x 1700, width 400, spans 1700 to 2100: 220 px lie on monitor 1 and 180 on monitor 2,
// so 1 wins. At 1850 the split is 70 to 330, so 2 wins. At 9000 there is no overlap, and the
// centre (9050, 50) is nearer monitor 2. An empty list gives nullopt.
TEST(MonitorChoice, TheWindowsLargestOverlapElseTheNearestCentre) {
    const std::vector<MonitorRect> monitors = {{1, 0, 0, 1920, 1080}, {2, 1920, 0, 2560, 1440}};
    EXPECT_EQ(monitor_nearest(monitors, 1700, 100, 400, 300), 1u);
    EXPECT_EQ(monitor_nearest(monitors, 1850, 100, 400, 300), 2u);
    EXPECT_EQ(monitor_nearest(monitors, 9000, 0, 100, 100), 2u);
    EXPECT_EQ(monitor_nearest({}, 0, 0, 1, 1), std::nullopt);
}

// A mapped top-level window painted red, owned (by _NET_WM_PID) by the given process.
class PaintedWindow {
public:
    // Override-redirect keeps the window at the requested place and size with no window manager.
    // The _NET_WM_PID property ties it to pid, which lets pick_monitor treat the window as the
    // game's.
    PaintedWindow(std::uint32_t pid, std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h) {
        connection_ = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        const xcb_window_t window = xcb_generate_id(connection_);
        // XCB takes the values in ascending mask-bit order, BACK_PIXEL before OVERRIDE_REDIRECT.
        const std::uint32_t values[] = {0x00FF0000, 1};  // red background, override-redirect
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, x, y, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        const char* name = "_NET_WM_PID";
        auto* atom = xcb_intern_atom_reply(
            connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        // xcb allocates replies with malloc, so free releases them.
        std::free(atom);
        xcb_map_window(connection_, window);
        // A zero width and height clear to the window's edges, which paints the whole background.
        xcb_clear_area(connection_, 0, window, 0, 0, 0, 0);
        // The round trip returns only after the server has handled every earlier request, so the
        // window is on screen when the constructor returns.
        std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    }
    // The window belongs to this connection, so disconnecting removes it from the screen.
    ~PaintedWindow() { xcb_disconnect(connection_); }

private:
    xcb_connection_t* connection_;
};

// A window over the whole screen that a thread of its own paints one colour after another,
// every couple of milliseconds, until the object goes.
class ChangingScreen {
public:
    ChangingScreen(std::uint16_t w, std::uint16_t h) {
        connection_ = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        window_ = xcb_generate_id(connection_);
        const std::uint32_t values[] = {0, 1};  // black background, override-redirect
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, w, h, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(connection_, window_);
        // The destructor sets stop_ and joins this thread before disconnecting, so the connection
        // outlives every request the painter sends.
        painter_ = std::thread([this] {
            for (std::uint32_t i = 1; !stop_.load(); ++i) {
                // Multiplying the counter by a constant and masking to 24 bits changes the colour
                // at each step.
                const std::uint32_t colour = (i * 0x3F1F17u) & 0xFFFFFFu;
                xcb_change_window_attributes(connection_, window_, XCB_CW_BACK_PIXEL, &colour);
                xcb_clear_area(connection_, 0, window_, 0, 0, 0, 0);
                // Each repaint is finished on the server before the 2 ms pause starts.
                std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
                std::this_thread::sleep_for(2ms);
            }
        });
    }
    ~ChangingScreen() {
        stop_.store(true);
        painter_.join();
        xcb_disconnect(connection_);
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t window_;
    std::atomic<bool> stop_{false};
    std::thread painter_;
};

class ScreenCapture : public ::testing::Test {
protected:
    void SetUp() override {
        display_ = PrivateDisplay::start("640x360x24");
        ASSERT_TRUE(display_);
        // A stand-in for the game: a copy of sleep under the game's program name.
        fs::copy_file("/bin/sleep", dir_.path() / "cs2");
        auto game = platform::ChildProcess::spawn({.argv = {(dir_.path() / "cs2").string(), "60"}});
        ASSERT_TRUE(game);
        game_ = std::move(*game);
    }

    // The capture of the monitor that pick_monitor chooses, with the fixture's flag and slot.
    std::expected<WgcCapture, std::string> start_capture(bool with_cursor) {
        auto monitor = pick_monitor();
        if (!monitor) return std::unexpected(monitor.error());
        // A failure from pick_monitor is passed on unchanged.
        return start_wgc_capture(monitor->monitor, with_cursor, stop_flag_, errors_);
    }

    obs::testing::TempDir dir_;
    // Shared with the capture, which sets the flag itself when its session ends, as the
    // lost-display test checks.
    std::shared_ptr<StopFlag> stop_flag_ = std::make_shared<StopFlag>();
    std::shared_ptr<ErrorSlot> errors_ = std::make_shared<ErrorSlot>();
    std::unique_ptr<PrivateDisplay> display_;
    std::unique_ptr<platform::ChildProcess> game_;
};

TEST_F(ScreenCapture, FindsTheGamesMonitorAndDeliversItsPixels) {
    // The 200x100 window at (100, 50) covers pixel (150, 80), but not (10, 10).
    PaintedWindow window(static_cast<std::uint32_t>(game_->pid()), 100, 50, 200, 100);
    testing::StderrFile log;
    auto monitor = pick_monitor();
    ASSERT_TRUE(monitor) << monitor.error();
    EXPECT_EQ(monitor->width, 640u);
    EXPECT_EQ(monitor->height, 360u);
    EXPECT_FALSE(monitor->hdr);
    EXPECT_NE(log.text().find("CS2 encontrado (proceso cs2.exe); capturando su monitor"), std::string::npos);

    auto stop_flag = std::make_shared<StopFlag>();
    auto errors = std::make_shared<ErrorSlot>();
    auto capture = start_wgc_capture(monitor->monitor, false, stop_flag, errors);
    ASSERT_TRUE(capture) << capture.error();
    // Waits up to 3 s for three frames, so more than the first one has been delivered.
    for (auto waited = 0ms; waited < 3s && capture->wgc_frames->load() < 3; waited += 10ms)
        std::this_thread::sleep_for(10ms);
    auto info = capture->frame_info->with_lock([](FrameInfoValue& value) { return value; });
    EXPECT_TRUE(info.first_frame_seen);
    EXPECT_EQ(info.width, 640u);
    EXPECT_EQ(info.height, 360u);
    auto frame = capture->latest_frame->with_lock([](std::optional<Frame>& slot) { return slot; });
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->bytes.size(), 640u * 360u * 4u);
    const auto pixel = [&](int x, int y) {
        // The size check above shows 4 bytes per pixel and unpadded rows of 640. Bytes 0 to 2 are
        // blue, green and red.
        const std::uint8_t* p = frame->bytes.data() + (static_cast<std::size_t>(y) * 640 + x) * 4;
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(pixel(150, 80), (std::array<int, 3>{0, 0, 255}));  // blue, green, red
    EXPECT_NE(pixel(10, 10), (std::array<int, 3>{0, 0, 255}));
    EXPECT_NE(log.text().find("primer frame WGC: 640x360"), std::string::npos);

    // The stop flag alone ends the capture at its next frame.
    stop_flag->set();
    std::this_thread::sleep_for(100ms);
    // Two samples 100 ms apart must match, which shows the frame count has stopped.
    const auto frames = capture->wgc_frames->load();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(capture->wgc_frames->load(), frames);
    // Still called after the flag, to end the capture through its control; it logs the stop.
    stop_wgc_capture(capture->control);
    EXPECT_NE(log.text().find("captura WGC detenida"), std::string::npos);
    EXPECT_FALSE(errors->get());
}

// Frames live in the capture's own buffers: one a reader still holds is never written
// again, and while readers hold all of them the capture skips frames but goes on.
TEST_F(ScreenCapture, AHeldFrameKeepsItsPixelsAndHoldingAllOfThemOnlyPausesTheCapture) {
    auto capture = start_capture(false);
    ASSERT_TRUE(capture) << capture.error();
    // Moves the frame out and empties the slot, so each frame is taken at most once.
    const auto take = [&] {
        return capture->latest_frame->with_lock([](std::optional<Frame>& slot) {
            auto frame = std::move(slot);
            slot.reset();
            return frame;
        });
    };
    const auto red_at = [](const Frame& frame, int x, int y) {
        const std::uint8_t* p = frame.bytes.data() + (static_cast<std::size_t>(y) * 640 + x) * 4;
        return p[0] == 0 && p[1] == 0 && p[2] == 255;
    };

    std::vector<Frame> held;
    // For 1 s a frame is kept whenever one is there, so the capture's buffers end up held.
    for (auto waited = 0ms; waited < 1s; waited += 5ms) {
        if (auto frame = take()) held.push_back(std::move(*frame));
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(held.empty());
    // Fewer than 30 frames in a second shows the capture skipping once every buffer is held.
    EXPECT_LT(held.size(), 30u);  // about 60 were due
    const auto frames = capture->wgc_frames->load();
    std::this_thread::sleep_for(200ms);
    // No new frames for 200 ms, yet the stop flag stays unset: the capture is paused, not stopped.
    EXPECT_EQ(capture->wgc_frames->load(), frames);
    EXPECT_FALSE(stop_flag_->is_set());
    ASSERT_FALSE(red_at(held.front(), 150, 80));

    PaintedWindow window(static_cast<std::uint32_t>(game_->pid()), 100, 50, 200, 100);
    // Painting the window and releasing all held frames but the first frees buffers, so new frames
    // can show red.
    held.resize(1);
    bool red = false;
    for (auto waited = 0ms; waited < 3s && !red; waited += 10ms) {
        if (auto frame = take()) red = red_at(*frame, 150, 80);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(red);
    // The first frame, held all along, keeps the pixels it had before the window appeared.
    EXPECT_FALSE(red_at(held.front(), 150, 80));
    EXPECT_FALSE(errors_->get());
    stop_flag_->set();
    stop_wgc_capture(capture->control);
}

// The whole path into a reader that takes its time: every frame it reads is one picture,
// all of one colour, although the screen changes while the frame waits in the pipe.
TEST_F(ScreenCapture, FramesReadSlowlyFromThePipeAreEachOneWholePicture) {
    ChangingScreen screen(640, 360);
    auto capture = start_capture(false);
    ASSERT_TRUE(capture) << capture.error();
    auto folder = platform::PipeFolder::create();
    ASSERT_TRUE(folder);
    const std::string name = (*folder)->pipe_name("reelvane_vid_1_0");
    auto pipe = create_pipe_server(name);
    ASSERT_TRUE(pipe) << pipe.error();
    auto video = std::make_shared<ByteChannel>(4);
    spawn_pipe_writer(std::move(*pipe), video, "video", std::make_shared<std::atomic<std::uint64_t>>(0),
                      std::make_shared<ErrorSlot>(), 5s);
    // The pump moves frames from the capture's slot into the channel that the writer drains into
    // the pipe.
    spawn_video_pump(capture->latest_frame, capture->wgc_frames, 60, 640, 360, video, stop_flag_);

    // Opening for reading lets the writer connect. Each frame of 921 600 bytes then takes 15 reads
    // of up to 64 KiB, with a 1 ms pause after each one.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    constexpr std::size_t kFrameBytes = 640 * 360 * 4;
    constexpr std::size_t kPiece = 64 * 1024;
    std::vector<std::uint8_t> frame(kFrameBytes);
    std::set<std::uint32_t> colours;
    int torn = 0;
    for (int i = 0; i < 40; ++i) {
        for (std::size_t got = 0; got < kFrameBytes;) {
            const ssize_t n = ::read(fd, frame.data() + got, std::min(kPiece, kFrameBytes - got));
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
            std::this_thread::sleep_for(1ms);
        }
        const auto colour_at = [&](std::size_t pixel) {
            const std::uint8_t* p = frame.data() + pixel * 4;
            // Packs blue, green and red into one value so pixels compare as integers.
            return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
        };
        colours.insert(colour_at(0));
        // A frame counts as torn at its first pixel that differs from pixel 0, and the scan stops
        // there.
        for (std::size_t pixel = 1; pixel < kFrameBytes / 4; ++pixel) {
            if (colour_at(pixel) != colour_at(0)) {
                ++torn;
                break;
            }
        }
    }
    stop_flag_->set();
    stop_wgc_capture(capture->control);
    ::close(fd);
    EXPECT_EQ(torn, 0);
    // Whole frames together with more than ten colours show the screen changed while frames waited
    // in the pipe.
    EXPECT_GT(colours.size(), 10u);  // the screen did change under the reader
}

TEST_F(ScreenCapture, WithoutTheGameThePrimaryMonitorIsTaken) {
    // The window belongs to the test's parent process, not to cs2, so the game has no window on
    // screen.
    PaintedWindow window(static_cast<std::uint32_t>(::getppid()), 0, 0, 50, 50);
    testing::StderrFile log;
    auto monitor = pick_monitor();
    ASSERT_TRUE(monitor) << monitor.error();
    EXPECT_EQ(monitor->width, 640u);
    EXPECT_NE(log.text().find("CS2 no está corriendo en pantalla; capturando el monitor primario"), std::string::npos);
}

TEST_F(ScreenCapture, ALostDisplayClosesTheCaptureWithItsError) {
    // With the cursor included, unlike the other captures.
    auto capture = start_capture(true);
    ASSERT_TRUE(capture) << capture.error();
    std::this_thread::sleep_for(200ms);
    display_.reset();  // the X server goes away
    // The capture raises the shared stop flag itself when the session ends. The wait gives it up
    // to 3 s.
    for (auto waited = 0ms; waited < 3s && !stop_flag_->is_set(); waited += 10ms) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(stop_flag_->is_set());
    EXPECT_EQ(errors_->get(), "la sesión de captura se cerró (¿monitor desconectado?)");
    // Called even after the capture ended on an error.
    stop_wgc_capture(capture->control);
}

}  // namespace
}  // namespace reelvane::capture
