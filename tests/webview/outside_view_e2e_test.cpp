// The outside view of a shell window in another process: its X11 window and, through
// WebKit's remote inspector, its page.
#include "outside_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/process.h"

namespace reelvane::webview::testing {
namespace {

using namespace std::chrono_literals;

TEST(OutsideView, ReadsTheSplashWindowAndPageOfAnotherProcess) {
    auto display = X11Display::open();
    // Skips only when $DISPLAY is unset; a display that is set but unreachable fails the test
    // instead.
    if (!display && !std::getenv("DISPLAY")) GTEST_SKIP() << display.error();
    ASSERT_TRUE(display) << display.error();
    int port = free_loopback_port();
    platform::ProcessOptions options;
    options.argv = {WEBVIEW_SPLASH_WINDOW};
    options.env = {{"WEBKIT_INSPECTOR_HTTP_SERVER", fmt::format("127.0.0.1:{}", port)}};
    options.err = platform::Stdio::Inherit;
    auto peer = platform::ChildProcess::spawn(options);
    ASSERT_TRUE(peer) << peer.error();

    // Matches on the role, the viewable state and the child's pid, so a window named main from
    // another program cannot satisfy the wait.
    auto window = poll_until(
        [&]() -> std::optional<X11Window> {
            for (auto& w : (*display)->windows())
                if (w.role == "main" && w.mapped && w.pid == static_cast<std::uint32_t>((*peer)->pid())) return w;
            return std::nullopt;
        },
        20s);
    ASSERT_TRUE(window) << "no window with the role \"main\"";
    EXPECT_EQ(window->title, "Reelvane");
    EXPECT_EQ(window->decorated, false);
    EXPECT_GE(window->width, 960);
    EXPECT_GE(window->height, 600);
    EXPECT_EQ(window->min_size, (std::pair{960, 600}));
    EXPECT_TRUE(window->maximize_requested);

    auto session = inspect_page(port, "reelvane://localhost/index.html", 20s);
    ASSERT_TRUE(session) << session.error();
    // The expression stays null until the document has finished loading, which keeps
    // evaluate_until_value polling.
    auto page = evaluate_until_value(**session,
                                     "document.readyState === 'complete' ? {label: window.__REELVANE__.window.label, "
                                     "status: document.getElementById('status').textContent, width: innerWidth} : null",
                                     20s);
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["label"], "main");
    EXPECT_EQ((*page)["status"], "Starting Reelvane…");
    // innerWidth in the page must equal the width the X server reports for the window.
    EXPECT_EQ((*page)["width"], window->width);
    // An undefined name throws inside the page, so evaluate returns an error rather than a value.
    EXPECT_FALSE((*session)->evaluate("nosuchname.x", 5s));
}

}  // namespace
}  // namespace reelvane::webview::testing
