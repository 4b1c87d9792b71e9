// The real reelvane under a private X server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "outside_view.h"
#include "platform/process.h"
#include "x11_display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace reelvane::webview::testing;
using reelvane::platform::ChildProcess;
using reelvane::platform::Stdio;

namespace {

int free_loopback_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

template <typename F>
auto poll_until(F&& read, std::chrono::milliseconds timeout) -> decltype(read()) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto value = read();
        if (value || std::chrono::steady_clock::now() >= deadline) return value;
        std::this_thread::sleep_for(50ms);
    }
}

class Desktop : public testing::Test {
protected:
    void SetUp() override {
        desktop_ = PrivateDesktop::start();
        ASSERT_TRUE(desktop_) << "Xvfb could not start";
        ::setenv("DISPLAY", desktop_->display().c_str(), 1);
        root_ = fs::temp_directory_path() /
                ("desktop_e2e_" + std::to_string(::getpid()) + "_" +
                 testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        // The program's own folder is its resource folder: give it a fresh one.
        fs::copy_file(REELVANE_EXECUTABLE, root_ / "reelvane");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A long sleep running under the given image name.
    std::unique_ptr<ChildProcess> stand_in(const std::string& name) {
        fs::copy_file("/bin/sleep", root_ / "bin" / name, fs::copy_options::overwrite_existing);
        auto child = ChildProcess::spawn({.argv = {(root_ / "bin" / name).string(), "120"}});
        return child ? std::move(*child) : nullptr;
    }

    std::unique_ptr<ChildProcess> start_reelvane(int inspector_port) {
        auto child = ChildProcess::spawn(
            {.argv = {(root_ / "reelvane").string()},
             .env = {{"DISPLAY", desktop_->display()},
                     {"WEBKIT_INSPECTOR_HTTP_SERVER", fmt::format("127.0.0.1:{}", inspector_port)}},
             .err = Stdio::Inherit});
        return child ? std::move(*child) : nullptr;
    }

    std::unique_ptr<PrivateDesktop> desktop_;
    fs::path root_;
};

TEST_F(Desktop, MainWindowShowsTheSplashAndClosingItEndsOnlyTheHudProgram) {
    auto hud = stand_in("overdeck");
    auto game = stand_in("cs2");
    ASSERT_TRUE(hud && game);
    auto display = X11Display::open();
    ASSERT_TRUE(display) << display.error();
    const int port = free_loopback_port();
    auto reelvane = start_reelvane(port);
    ASSERT_TRUE(reelvane);

    auto window = poll_until(
        [&]() -> std::optional<X11Window> {
            for (auto& w : (*display)->windows())
                if (w.role == "main" && w.mapped && w.maximize_requested &&
                    w.pid == static_cast<std::uint32_t>(reelvane->pid()))
                    return w;
            return std::nullopt;
        },
        20s);
    ASSERT_TRUE(window) << "no maximized window labelled main";
    EXPECT_EQ(window->title, "Reelvane");
    EXPECT_EQ(window->decorated, false);
    EXPECT_EQ(window->min_size, (std::pair{960, 600}));
    EXPECT_GE(window->width, 960);
    EXPECT_GE(window->height, 600);

    auto target = poll_until(
        [&]() -> std::optional<InspectorTarget> {
            auto targets = list_inspector_targets(port);
            if (targets)
                for (auto& t : *targets)
                    if (t.url == "reelvane://localhost/index.html") return t;
            return std::nullopt;
        },
        20s);
    ASSERT_TRUE(target) << "the splash page is not inspectable";
    auto session = InspectorSession::open(port, *target, 10s);
    ASSERT_TRUE(session) << session.error();
    auto page = poll_until(
        [&]() -> std::optional<nlohmann::json> {
            auto value = (*session)->evaluate(
                "document.readyState === 'complete' ? {label: window.__REELVANE__.window.label, "
                "status: document.getElementById('status').textContent} : null",
                5s);
            if (!value || value->is_null()) return std::nullopt;
            return *value;
        },
        20s);
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["label"], "main");
    // The start-up sequence begins at once, so its statuses may already have replaced the
    // splash page's first line.
    const std::set<std::string> statuses = {"Starting Reelvane…", "Checking for updates…",
                                            "Downloading Reelvane HUD", "Connecting to the closest server…",
                                            "Loading application…"};
    const std::string status = (*page)["status"];
    EXPECT_TRUE(statuses.contains(status) || status.starts_with("Downloading")) << status;

    // A picture of the splash page for people to look at.
    fs::create_directories(REELVANE_E2E_DIR);
    reelvane::platform::run_to_end({.argv = {"import", "-window", "root", REELVANE_E2E_DIR "/splash.png"},
                                    .env = {{"DISPLAY", desktop_->display()}}},
                                   10s);

    desktop_->request_close(window->id);
    EXPECT_TRUE(reelvane->wait_for(10s)) << "reelvane kept running after its window closed";
    EXPECT_TRUE(hud->wait_for(5s)) << "the HUD program was not ended";
    EXPECT_TRUE(game->running()) << "the game was ended although no job ran";
}

}  // namespace
