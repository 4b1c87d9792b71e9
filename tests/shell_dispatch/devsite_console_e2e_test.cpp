// The stand-in site's console in the real webview: its tab and download buttons and its
// download link reach the program's handlers, served by the stand-in site itself on
// ports of its own.

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "free_port.h"
#include "gtk_app_harness.h"
#include "page_probe.h"
#include "platform/process.h"
#include "shell/tabs_state.h"

namespace reelvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Json = nlohmann::json;

// `count` loopback ports that were free a moment ago.
std::vector<int> free_ports(int count) {
    // Draws ports one at a time and drops any already taken, so the six servers get six different
    // numbers even if the helper hands back a port twice.
    std::vector<int> ports;
    while (static_cast<int>(ports.size()) < count) {
        const int port = testing_support::free_loopback_port();
        if (std::ranges::find(ports, port) == ports.end()) ports.push_back(port);
    }
    return ports;
}

// Polls `check` until it holds; false after `limit`.
template <typename F>
bool eventually(F check, std::chrono::milliseconds limit = 20s) {
    // The deadline is fixed once and the check runs before it is tested, so a check that first
    // holds at the limit still counts; tries are 50 ms apart, about 200 for a 10 s limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!check()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

class DevsiteConsole : public ::testing::Test {
protected:
    void SetUp() override {
        // The console runs in the real GTK webview, which needs an X display; without one the test
        // is skipped rather than failed.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        // mkdtemp rewrites the trailing XXXXXX of this writable array in place and creates the
        // folder, returning null on failure.
        char pattern[] = "/tmp/reelvane-devsite-console-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        root_ = pattern;
        // A home of its own for the Downloads folder.
        ::setenv("HOME", root_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");

        // Ports pair with the servers array by index, so ports[0] goes with --installers-port.
        auto ports = free_ports(6);
        ASSERT_EQ(ports.size(), 6u);
        std::vector<std::string> argv = {DEVSITE_BIN, "--site", DEVSITE_SITE_DIR};
        const char* servers[] = {"installers", "main", "br", "na", "eu", "demosite"};
        for (int i = 0; i < 6; ++i) {
            argv.push_back(fmt::format("--{}-port", servers[i]));
            argv.push_back(std::to_string(ports[i]));
        }
        // Every URL the test checks is built from this base: the tab opens on its /tab page, and
        // the main page must still be here at the end.
        console_url_ = fmt::format("http://127.0.0.1:{}/2d", ports[4]);
        auto site = platform::ChildProcess::spawn({.argv = std::move(argv)});
        ASSERT_TRUE(site) << site.error();
        site_ = std::move(*site);
        httplib::Client client("127.0.0.1", ports[4]);
        // An httplib result is true once any response arrives, so the site counts as up when the
        // child runs and /2d/answered answers within 10 s.
        ASSERT_TRUE(eventually([&] { return site_->running() && static_cast<bool>(client.Get("/2d/answered")); }, 10s))
            << "the stand-in site did not come up";
    }
    void TearDown() override {
        if (site_) site_->kill();
        std::error_code ec;
        // root_ stays empty when SetUp was skipped or failed before mkdtemp; errors go into ec so
        // teardown does not throw.
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    std::string active_tab() {
        // Copies the active tab id out under the tabs state lock, so the scenario thread can poll
        // it while the event loop changes it.
        return harness_.app().tabs_state().data.with_lock([](TabsState::Data& data) { return data.active; });
    }

    testing::GtkAppHarness harness_;
    std::unique_ptr<platform::ChildProcess> site_;
    fs::path root_;
    std::string console_url_;
};

TEST_F(DevsiteConsole, TabAndDownloadCallsReachTheProgram) {
    harness_.run(console_url_, 1280, 800, [&] {
        webview::testing::PageProbe probe(harness_.shell());
        // A failed read becomes JSON null, which fails every comparison below, so eventually keeps
        // polling.
        auto read = [&](const std::string& expression) { return probe.read("main", expression).value_or(Json()); };
        ASSERT_TRUE(eventually(
            [&] { return read("document.getElementById('status').textContent") == "Page interface ready."; }));
        // The title goes in as a JSON string literal so its quotes are escaped; doubled braces are
        // fmt's literal braces, and the script gives false when no button has that exact text.
        auto click = [&](const std::string& title) {
            auto clicked = read(fmt::format(
                "(function(){{const b=[...document.querySelectorAll('#methods button')].find(b=>b.textContent==={});"
                "if(!b)return false;b.click();return true;}})()",
                Json(title).dump()));
            return clicked == true;
        };
        // The entries of the events or replies list that name `what`, newest first.
        auto entries = [&](const std::string& list, const std::string& what) {
            // An entry matches when its first line, time and title, ends with two spaces and then
            // exactly `what`.
            return read(
                fmt::format("[...document.querySelectorAll('#{} pre')].map(p=>p.textContent)"
                            ".filter(t=>t.split('\\n')[0].endsWith('  '+{}))",
                            list, Json(what).dump()));
        };

        // An entry is its time and title on one line, then the payload as JSON.
        auto body_of = [](const Json& entry) {
            const auto& text = entry.get_ref<const std::string&>();
            // Parsing without exceptions turns a broken payload into a discarded value that fails
            // the comparison instead of throwing; with no newline, npos plus one wraps to 0 and
            // the whole text is parsed.
            return Json::parse(text.substr(text.find('\n') + 1), nullptr, false);
        };

        ASSERT_TRUE(click("tabs:open"));
        // The tab's webview is labelled tab_1 while the tabs state names it tab-1.
        ASSERT_TRUE(eventually([&] { return harness_.shell().has_child("tab_1") && active_tab() == "tab-1"; }));
        EXPECT_TRUE(probe.wait_loaded("tab_1", console_url_ + "/tab", 20s));
        ASSERT_TRUE(click("tabs:activate home (hide)"));
        EXPECT_TRUE(eventually([&] { return active_tab() == "home"; }));
        ASSERT_TRUE(click("tabs:activate (show)"));
        EXPECT_TRUE(eventually([&] { return active_tab() == "tab-1"; }));
        // The snapshots of the calls before may still be on their way: wait for them first.
        std::size_t states = 0;
        // Open, hide and show each send one snapshot, so three must arrive first; states keeps
        // that count so the sync adds exactly one.
        ASSERT_TRUE(eventually([&] { return (states = entries("events", "tabs:state").size()) == 3; }));
        ASSERT_TRUE(click("tabs:sync (list)"));
        EXPECT_TRUE(eventually([&] { return entries("events", "tabs:state").size() == states + 1; }));
        // Entries come newest first, so [0] is the sync's snapshot; its one tab has no title yet.
        EXPECT_EQ(body_of(entries("events", "tabs:state")[0]),
                  (Json{{"active", "tab-1"},
                        {"tabs", {{{"id", "tab-1"}, {"title", nullptr}, {"url", console_url_ + "/tab"}}}}}));
        ASSERT_TRUE(click("tabs:close"));
        EXPECT_TRUE(eventually([&] { return !harness_.shell().has_child("tab_1") && active_tab() == "home"; }));

        ASSERT_TRUE(click("downloads:disarm"));
        ASSERT_TRUE(eventually([&] { return entries("replies", "downloads:disarm").size() == 1; }));
        EXPECT_EQ(body_of(entries("replies", "downloads:disarm")[0]), (Json{{"path", nullptr}}));

        // The console's link starts a download that lands in the Downloads folder.
        ASSERT_EQ(read("(function(){document.getElementById('download').click();return true;})()"), true);
        // HOME points at root_ since SetUp, so the Downloads folder lies inside the scratch
        // folder.
        const fs::path saved = root_ / "Downloads" / "devsite-download.txt";
        EXPECT_TRUE(eventually([&] { return entries("events", "downloads:finished").size() == 1; }));
        std::ifstream in(saved);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                  "A file the stand-in site offers for download.\n");
        // The download link must not have taken the main page away from the console.
        EXPECT_EQ(read("location.href"), console_url_);
    });
}

}  // namespace
}  // namespace reelvane
