#pragma once

// Reads a running program's windows and pages from outside its process, for end-to-end
// tests of whole programs under Xvfb:
// - the X11 window of each shell window (the shell sets WM_WINDOW_ROLE to the window's
//   label; GTK writes the decoration request to _MOTIF_WM_HINTS and the minimum size to
//   WM_NORMAL_HINTS);
// - page state through WebKit's remote inspector: start the program with the environment
//   variable WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:<port>, then evaluate expressions in
//   its pages, which run in the real webview.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace reelvane::webview::testing {

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_loopback_port();

// Calls `read` every 50 ms until it yields a value or `timeout` has passed.
template <typename F>
auto poll_until(F&& read, std::chrono::milliseconds timeout) -> decltype(read()) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto value = read();
        if (value || std::chrono::steady_clock::now() >= deadline) return value;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

struct X11Window {
    std::uint32_t id = 0;
    std::uint32_t pid = 0;          // _NET_WM_PID: the process that owns the window
    std::string role;               // the shell window's label
    std::string title;              // _NET_WM_NAME, else WM_NAME
    std::optional<bool> decorated;  // nothing when the program did not say
    int width = 0, height = 0;
    std::optional<std::pair<int, int>> min_size;
    bool maximize_requested = false;  // _NET_WM_STATE holds both maximized states
    bool mapped = false;              // shown; GTK has written every property above by then
};

struct X11Image {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;
    std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// A connection to $DISPLAY. Hold it for the whole test: an X server without -noreset
// resets when its last client leaves, and a program connecting during the reset is
// refused.
class X11Display {
public:
    static std::expected<std::unique_ptr<X11Display>, std::string> open();
    ~X11Display();

    // The top-level windows that carry a WM_WINDOW_ROLE.
    std::vector<X11Window> windows();
    // Asks a window to close as a window manager's close button does (WM_DELETE_WINDOW).
    void request_close(std::uint32_t window);
    // What the X server shows of a mapped window: one 0xRRGGBB value per pixel, row by
    // row; nothing when it cannot be read.
    std::optional<X11Image> capture(std::uint32_t window);

private:
    X11Display(void* connection, std::uint32_t root) : connection_(connection), root_(root) {}
    void* connection_;
    std::uint32_t root_;
};

struct InspectorTarget {
    std::string title;
    std::string url;
    std::string socket_path;  // "/socket/<connection>/<target>/WebPage"
};

// The inspectable pages of the program whose inspector listens on 127.0.0.1:`port`.
std::expected<std::vector<InspectorTarget>, std::string> list_inspector_targets(int port);

// One remote-inspector connection to one page.
class InspectorSession {
public:
    static std::expected<std::unique_ptr<InspectorSession>, std::string> open(int port, const InspectorTarget& target,
                                                                              std::chrono::milliseconds timeout);
    ~InspectorSession();

    // The value of `expression` in the page (returned by value), or the exception's text.
    std::expected<nlohmann::json, std::string> evaluate(const std::string& expression,
                                                        std::chrono::milliseconds timeout);

private:
    struct Connection;
    explicit InspectorSession(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> connection_;
    int next_id_ = 1;
};

// An inspector session on the program's page at `url`, once the program lists it.
std::expected<std::unique_ptr<InspectorSession>, std::string> inspect_page(int port, const std::string& url,
                                                                           std::chrono::milliseconds timeout);

// The value of `expression` in the page once it is something other than null.
std::optional<nlohmann::json> evaluate_until_value(InspectorSession& session, const std::string& expression,
                                                   std::chrono::milliseconds timeout);

}  // namespace reelvane::webview::testing
