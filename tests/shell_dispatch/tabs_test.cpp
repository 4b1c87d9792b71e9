// Tab webviews on the in-memory webview: the five methods, their snapshots, the tab area
// and the re-layout after a resize.

#include "shell/tabs.h"

#include <gtest/gtest.h>

#include <thread>

#include "call_harness.h"
#include "shell/tabs_state.h"
#include "shell/window_events.h"
#include "stderr_file.h"

namespace reelvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CallHarness;
using testing::StderrFile;
using ChildState = webview::MemoryShell::ChildState;

// Every test starts with a 1280x800 window labelled "main" in the harness's in-memory shell, and
// each tab becomes a child webview of it.
class Tabs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(shell().create_window({.label = "main", .width = 1280, .height = 800}, nullptr));
    }
    webview::MemoryShell& shell() { return harness_.shell(); }

    // Runs one method to its end and answers the snapshot it emitted, or "none".
    std::string call(const std::string& method, const json& payload = nullptr) {
        auto before = state_count();
        handle_tabs_call(harness_.app(), method, payload);
        auto events = shell().emitted();
        if (state_count() == before) return "none";
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->name == "tabs:state") return it->payload_text;
        return "none";
    }
    std::size_t state_count() {
        std::size_t n = 0;
        // The comparison is a bool, so each matching event adds exactly 1.
        for (const auto& event : shell().emitted()) n += event.name == "tabs:state";
        return n;
    }
    std::string open(const std::string& url) { return call("open", {{"url", url}}); }
    // value() throws when no child has that label, so only pass labels of webviews that were
    // created.
    ChildState state_of(const std::string& label) { return shell().child(label).value().state; }

    CallHarness harness_;
};

// Snapshots name tabs with a hyphen ("tab-1"), while the webview labels use an underscore
// ("tab_1"). The test checks both sides after every step.
TEST_F(Tabs, OpenActivateAndCloseInEveryOrder) {
    // Before any tab exists the active id is the empty string. After the last tab is closed it is
    // "home" instead, as the last close below shows.
    EXPECT_EQ(call("sync"), R"({"active":"","tabs":[]})");
    EXPECT_EQ(open("http://127.0.0.1:8/a"),
              R"({"active":"tab-1","tabs":[{"id":"tab-1","title":null,"url":"http://127.0.0.1:8/a"}]})");
    open("https://example.com/b");
    EXPECT_EQ(open("https://example.com"),
              R"({"active":"tab-3","tabs":[{"id":"tab-1","title":null,"url":"http://127.0.0.1:8/a"},)"
              R"({"id":"tab-2","title":null,"url":"https://example.com/b"},)"
              R"({"id":"tab-3","title":null,"url":"https://example.com"}]})");

    // The url is kept as the page sent it; the webview loads its normalized form.
    auto third = shell().child("tab_3").value();
    EXPECT_EQ(third.url, "https://example.com/");
    EXPECT_EQ(third.parent, "main");
    EXPECT_EQ(third.init_script, R"(window.__REELVANE_TAB__=true;window.__REELVANE_TAB_LABEL__="tab_3";)");
    EXPECT_EQ(third.state, ChildState::Shown);
    EXPECT_TRUE(third.focused);
    EXPECT_EQ(state_of("tab_1"), ChildState::Hidden);
    EXPECT_EQ(state_of("tab_2"), ChildState::Hidden);

    // Only the first 20 characters are compared: the prefix that holds the active id.
    EXPECT_EQ(call("activate", {{"id", "tab-1"}}).substr(0, 20), R"({"active":"tab-1","t)");
    EXPECT_EQ(state_of("tab_1"), ChildState::Shown);
    EXPECT_EQ(state_of("tab_3"), ChildState::Hidden);
    // "home" is not a tab id, yet it is accepted as active, and then every tab webview is hidden.
    EXPECT_EQ(call("activate", {{"id", "home"}}).substr(0, 20), R"({"active":"home","ta)");
    for (auto label : {"tab_1", "tab_2", "tab_3"}) EXPECT_EQ(state_of(label), ChildState::Hidden) << label;

    call("activate", {{"id", "tab-3"}});
    // Closing the active last tab moves activation to the tab before it, tab-2. Its webview is
    // shown and the closed one ends as Closed.
    EXPECT_EQ(call("close", {{"id", "tab-3"}}).substr(0, 20), R"({"active":"tab-2","t)");
    EXPECT_EQ(state_of("tab_3"), ChildState::Closed);
    EXPECT_EQ(state_of("tab_2"), ChildState::Shown);
    // Closing an inactive tab leaves the active one as it was.
    EXPECT_EQ(call("close", {{"id", "tab-1"}}),
              R"({"active":"tab-2","tabs":[{"id":"tab-2","title":null,"url":"https://example.com/b"}]})");
    // An id that names no tab emits no snapshot at all.
    EXPECT_EQ(call("close", {{"id", "tab-9"}}), "none");
    EXPECT_EQ(call("close", {{"id", "tab-2"}}), R"({"active":"home","tabs":[]})");

    // Closing the active first tab makes the new first tab active; numbers are not reused.
    open("http://localhost/4");
    open("http://localhost/5");
    open("http://localhost/6");
    call("activate", {{"id", "tab-4"}});
    // Tab numbers keep counting from 4 after tabs 1 to 3 were closed. With tab-4 first, closing it
    // activates the next tab, tab-5, rather than an earlier one.
    EXPECT_EQ(call("close", {{"id", "tab-4"}}).substr(0, 20), R"({"active":"tab-5","t)");
    EXPECT_EQ(state_of("tab_5"), ChildState::Shown);
    EXPECT_EQ(state_of("tab_6"), ChildState::Hidden);
}

// Each refused url emits no snapshot and uses no tab number. The first accepted url still becomes
// tab-1, and no tab_2 webview ever appears.
TEST_F(Tabs, AddressesOtherThanHttpAndHttpsAreRefusedWithoutUsingANumber) {
    StderrFile err;
    for (std::string url : {"/relative/path", "example.com/x", "javascript:alert(1)", "data:text/html,<p>x",
                            "file:///etc/passwd", "reelvane://localhost/index.html", "http://exa mple.com/"})
        EXPECT_EQ(open(url), "none") << url;
    EXPECT_EQ(open("http://127.0.0.1/ok").substr(0, 20), R"({"active":"tab-1","t)");
    // Each refusal writes one stderr line: the "[tabs] url inválida" prefix, the url as given,
    // then the parser's reason. Only two reasons are checked word for word.
    const std::string text = err.text();
    EXPECT_NE(text.find("[tabs] url inválida /relative/path: relative address without a base\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("[tabs] url inválida javascript:alert(1): scheme \"javascript\" is not allowed, "
                        "only http and https\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[tabs] url inválida file:///etc/passwd: "), std::string::npos) << text;
    EXPECT_NE(text.find("[tabs] url inválida http://exa mple.com/: "), std::string::npos) << text;
    EXPECT_EQ(shell().child("tab_2"), std::nullopt);
}

// Payloads of the wrong shape, a bare string, a method name differing only in case, and an empty
// method all emit nothing and create no webview.
TEST_F(Tabs, UnusablePayloadsAndUnknownMethodsDoNothing) {
    const std::vector<std::pair<std::string, json>> calls = {
        {"open", nullptr},
        {"open", {{"url", 5}}},
        {"open", "http://127.0.0.1/"},
        {"close", {{"id", 1}}},
        {"activate", nullptr},
        {"activate", {{"id", true}}},
        {"Open", {{"url", "http://127.0.0.1/"}}},
        {"", nullptr},
    };
    for (const auto& [method, payload] : calls) EXPECT_EQ(call(method, payload), "none") << method << payload;
    EXPECT_EQ(shell().child("tab_1"), std::nullopt);
    // With no main window "open" stops before anything else.
    shell().fire_window_event("main", webview::WindowEvent::Destroyed);
    EXPECT_EQ(open("http://127.0.0.1/"), "none");
    EXPECT_EQ(call("sync"), R"({"active":"","tabs":[]})");
}

TEST_F(Tabs, SetTitleFindsTheTabByItsLabel) {
    open("http://127.0.0.1/a");
    EXPECT_EQ(call("set_title", {{"label", "tab_1"}, {"title", "Clip 1"}}),
              R"({"active":"tab-1","tabs":[{"id":"tab-1","title":"Clip 1","url":"http://127.0.0.1/a"}]})");
    // "tab-1" is the id form, not the label, so this call must not set the title.
    EXPECT_EQ(call("set_title", {{"label", "tab-1"}, {"title", "by id"}}).find("by id"), std::string::npos);
    // An empty title is sent back as null, the same as a title never set.
    EXPECT_EQ(call("set_title", {{"label", "tab_1"}, {"title", ""}}),
              R"({"active":"tab-1","tabs":[{"id":"tab-1","title":null,"url":"http://127.0.0.1/a"}]})");
    call("set_title", {{"label", "tab_1"}, {"title", "again"}});
    // With no title field, the test accepts either no snapshot or one without "again".
    EXPECT_EQ(call("set_title", {{"label", "tab_1"}}).find("again"), std::string::npos);
    // A null payload still emits a fresh snapshot, because "none" would fail this prefix check.
    EXPECT_EQ(call("set_title", nullptr).substr(0, 20), R"({"active":"tab-1","t)");
}

// The cases show the rule: the area starts at y 80. Its width is the inner width divided by the
// scale, and its height is the inner height divided by the scale, minus 80. Each size is held to
// at least 1. For example, 1920x1080 at 1.5 gives 1280x720, and 720 - 80 = 640. For 1000x150 at
// 2.0, 75 - 80 falls below 1 and becomes 1.
TEST(TabBounds, BelowTheHeaderInLogicalPixels) {
    struct Case {
        std::pair<int, int> inner;
        double scale;
        webview::Bounds bounds;
    };
    const std::vector<Case> cases = {
        {{1920, 1080}, 1.5, {0, 80, 1280, 640}},
        {{1280, 800}, 1.0, {0, 80, 1280, 720}},
        {{1000, 120}, 1.0, {0, 80, 1000, 40}},
        {{1000, 150}, 2.0, {0, 80, 500, 1}},
        {{0, 0}, 1.0, {0, 80, 1, 1}},
    };
    CallHarness harness;
    auto& shell = harness.shell();
    ASSERT_TRUE(shell.create_window({.label = "main"}, nullptr));
    for (const auto& c : cases) {
        shell.set_window_metrics("main", c.inner, c.scale);
        auto b = tab_bounds(shell, "main");
        EXPECT_EQ(std::tuple(b.x, b.y, b.width, b.height),
                  std::tuple(c.bounds.x, c.bounds.y, c.bounds.width, c.bounds.height))
            << c.inner.first << "x" << c.inner.second << "@" << c.scale;
    }
    // A window label that does not exist gives a 1280x720 area.
    auto fallback = tab_bounds(shell, "none");
    EXPECT_EQ(std::tuple(fallback.width, fallback.height), std::tuple(1280.0, 720.0));
}

// Here the methods arrive through the "tabs:call" event path instead of direct calls. The
// set_title call is sent from the "tab_1" webview.
TEST_F(Tabs, PageCallsAndAResizeLayTheActiveTabOutAgain) {
    harness_.send_call("tabs:call", "", "sync");
    EXPECT_EQ(harness_.next_event("tabs:state"), R"({"active":"","tabs":[]})");
    harness_.send_call("tabs:call", "", "open", {{"url", "http://127.0.0.1/a"}});
    ASSERT_TRUE(harness_.next_event("tabs:state"));
    harness_.send_call("tabs:call", "", "set_title", {{"label", "tab_1"}, {"title", "from the tab"}}, "tab_1");
    EXPECT_NE(harness_.next_event("tabs:state").value_or("").find("from the tab"), std::string::npos);

    shell().set_window_metrics("main", {1920, 1080}, 1.5);
    // The handler is given a label other than "main", and the active tab is still laid out again
    // from main's new metrics.
    on_main_window_event(harness_.app(), "other", webview::WindowEvent::Resized);
    // The re-layout happens later, so the test polls for up to 10 seconds until the height reaches
    // 640 (1080 / 1.5 - 80).
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (shell().child("tab_1")->bounds.height != 640 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    auto bounds = shell().child("tab_1")->bounds;
    EXPECT_EQ(std::tuple(bounds.x, bounds.y, bounds.width, bounds.height), std::tuple(0.0, 80.0, 1280.0, 640.0));
}

}  // namespace
}  // namespace reelvane
