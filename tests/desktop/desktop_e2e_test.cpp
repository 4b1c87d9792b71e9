// The real reelvane under a private X server, built to run its game, OBS and HUD program
// under image names of its build folder's own.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "outside_view.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "private_display.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace reelvane::webview::testing;
using reelvane::platform::ChildProcess;
using reelvane::platform::Stdio;

namespace {

class Desktop : public testing::Test {
protected:
    // Each test gets its own folder named by process id and test name. The remove_all drops
    // anything left by an earlier run that never reached TearDown.
    void SetUp() override {
        display_ = PrivateDisplay::start();
        ASSERT_TRUE(display_) << "Xvfb could not start";
        root_ = fs::temp_directory_path() / ("desktop_e2e_" + std::to_string(::getpid()) + "_" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "bin");
        // The program's own folder is its resource folder: give it a fresh one.
        fs::copy_file(REELVANE_EXECUTABLE, root_ / "reelvane");
        // The modules and the stderr drain go beside the copied executable; the module test
        // renames each of them away in turn.
        for (const fs::path file : {REELVANE_MODULE, REELVANE_WINDOW_MODULE, STDERR_DRAIN})
            fs::copy_file(file, root_ / file.filename());
    }
    void TearDown() override { fs::remove_all(root_); }

    // A long sleep running under the given image name.
    std::unique_ptr<ChildProcess> stand_in(std::string_view image) {
        // Copies /bin/sleep under the platform's image name for `image`, so a process of that name
        // runs for 120 s. overwrite_existing lets a second call for the same image succeed. Gives
        // nullptr if spawn fails.
        const std::string name = reelvane::platform::native_image_name(image);
        fs::copy_file("/bin/sleep", root_ / "bin" / name, fs::copy_options::overwrite_existing);
        auto child = ChildProcess::spawn({.argv = {(root_ / "bin" / name).string(), "120"}});
        return child ? std::move(*child) : nullptr;
    }

    // DISPLAY points the program at the private server, and WebKit's inspector HTTP server listens
    // on the given loopback port, where inspect_page later reaches the page.
    std::unique_ptr<ChildProcess> start_reelvane(int inspector_port, Stdio err = Stdio::Inherit) {
        auto child =
            ChildProcess::spawn({.argv = {(root_ / "reelvane").string()},
                                 .env = {{"DISPLAY", display_->name()},
                                         {"WEBKIT_INSPECTOR_HTTP_SERVER", fmt::format("127.0.0.1:{}", inspector_port)}},
                                 .err = err});
        return child ? std::move(*child) : nullptr;
    }

    std::unique_ptr<PrivateDisplay> display_;
    fs::path root_;
};

TEST_F(Desktop, MainWindowShowsTheSplashAndClosingItEndsOnlyTheHudProgram) {
    auto hud = stand_in(REELVANE_HUD_IMAGE);
    auto game = stand_in(REELVANE_GAME_IMAGE);
    ASSERT_TRUE(hud && game);
    auto x11 = X11Display::open();
    ASSERT_TRUE(x11) << x11.error();
    const int port = free_loopback_port();
    auto reelvane = start_reelvane(port);
    ASSERT_TRUE(reelvane);

    // Retries for up to 20 s. Matching on role, mapping, the maximize request and the program's
    // pid skips windows of any other client on the server.
    auto window = poll_until(
        [&]() -> std::optional<X11Window> {
            for (auto& w : (*x11)->windows())
                if (w.role == "main" && w.mapped && w.maximize_requested &&
                    w.pid == static_cast<std::uint32_t>(reelvane->pid()))
                    return w;
            return std::nullopt;
        },
        20s);
    ASSERT_TRUE(window) << "no maximized window labelled main";
    EXPECT_EQ(window->title, "Reelvane");
    EXPECT_EQ(window->decorated, false);
    // The requested minimum is 960×600, and the window must be at least that large.
    EXPECT_EQ(window->min_size, (std::pair{960, 600}));
    EXPECT_GE(window->width, 960);
    EXPECT_GE(window->height, 600);

    auto session = inspect_page(port, "reelvane://localhost/index.html", 20s);
    ASSERT_TRUE(session) << session.error();
    // The expression yields null until the document has finished loading, so evaluate_until_value
    // keeps retrying it until then.
    auto page = evaluate_until_value(**session,
                                     "document.readyState === 'complete' ? {label: window.__REELVANE__.window.label, "
                                     "status: document.getElementById('status').textContent} : null",
                                     20s);
    ASSERT_TRUE(page);
    EXPECT_EQ((*page)["label"], "main");
    // The start-up sequence begins at once, so its statuses may already have replaced the
    // splash page's first line.
    const std::set<std::string> statuses = {"Starting Reelvane…", "Checking for updates…", "Downloading Reelvane HUD",
                                            "Connecting to the closest server…", "Loading application…"};
    const std::string status = (*page)["status"];
    // Besides the listed statuses, any status that begins with "Downloading" is accepted.
    EXPECT_TRUE(statuses.contains(status) || status.starts_with("Downloading")) << status;

    // A picture of the splash page for people to look at.
    fs::create_directories(REELVANE_E2E_DIR);
    // The screenshot's result is not checked, so a failing import does not fail the test.
    reelvane::platform::run_to_end(
        {.argv = {"import", "-window", "root", REELVANE_E2E_DIR "/splash.png"}, .env = {{"DISPLAY", display_->name()}}},
        10s);

    (*x11)->request_close(window->id);
    EXPECT_TRUE(reelvane->wait_for(10s)) << "reelvane kept running after its window closed";
    EXPECT_TRUE(hud->wait_for(5s)) << "the HUD program was not ended";
    EXPECT_TRUE(game->running()) << "the game was ended although no job ran";
}

TEST_F(Desktop, WithoutAModuleTheProgramSaysSoAndFails) {
    // The window module goes first, then the main module. Each is renamed back at the end of its
    // round, so every start lacks exactly one module.
    for (const fs::path module : {REELVANE_WINDOW_MODULE, REELVANE_MODULE}) {
        SCOPED_TRACE(module.filename().string());
        fs::rename(root_ / module.filename(), root_ / "away.so");
        auto reelvane = start_reelvane(free_loopback_port(), Stdio::Pipe);
        ASSERT_TRUE(reelvane);
        // The pipe is read to its end before waiting, so a child writing more than the pipe holds
        // is not left blocked while the test waits on it.
        const std::string err = reelvane::platform::read_all(reelvane->stderr_fd());
        // A missing module makes the program exit with status 1.
        EXPECT_EQ(reelvane->wait_for(10s), 1);
        EXPECT_TRUE(err.starts_with("error al ejecutar la aplicación Reelvane: cannot load the program module: "))
            << err;
        EXPECT_NE(err.find(module.filename().string()), std::string::npos) << err;
        fs::rename(root_ / "away.so", root_ / module.filename());
    }
}

}  // namespace
