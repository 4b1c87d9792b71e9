// Tab webviews in the real webview: loopback pages opened as tabs of the main window,
// driven from the main page over "tabs:call", their snapshots as the page receives them
// and the visible tab as the X server shows it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <fmt/format.h>

#include "gtk_app_harness.h"
#include "outside_view.h"
#include "page_probe.h"
#include "page_site.h"
#include "private_display.h"
#include "stderr_file.h"

namespace reelvane {
namespace {

using namespace std::chrono_literals;
using webview::testing::PageProbe;
using webview::testing::X11Display;
using webview::testing::X11Image;

constexpr std::uint32_t kMainColor = 0x141e28;
constexpr std::uint32_t kTabColors[] = {0, 0xc80000, 0x00c800, 0x0000c8, 0xc8c800, 0xc800c8};

// The main page: reports every "tabs:state" it hears and sends what the test asks.
constexpr const char* kMainPage = R"(<!doctype html><meta charset="utf-8">
<style>html,body{margin:0;height:100%;background:rgb(20,30,40)}</style><script>
function start() {
  const api = window.__REELVANE__;
  if (!api) { setTimeout(start, 20); return; }
  api.event.listen('tabs:state', (e) => fetch('/report/state', {method: 'POST', body: JSON.stringify(e.payload)}));
  window.send = (method, payload) => api.event.emit('tabs:call', {id: '', method: method, payload: payload});
  fetch('/report/hello', {method: 'POST', body: 'main'});
}
start();
</script>)";

// A tab: one flat colour, reporting what its initialisation script set, with a frame that
// reports whether the script reached it too.
std::string tab_page(int n) {
    return fmt::format(R"(<!doctype html><meta charset="utf-8"><title>Tab {0}</title>
<style>html,body{{margin:0;height:100%;background:#{1:06x};overflow:hidden}}iframe{{position:absolute;left:10px;top:10px;width:1px;height:1px;border:0}}</style>
<script>fetch('/report/tab', {{method: 'POST',
  body: JSON.stringify({{tab: window.__REELVANE_TAB__, label: window.__REELVANE_TAB_LABEL__}})}});</script>
<iframe src="/frame"></iframe>)",
                       n, kTabColors[n]);
}

constexpr const char* kFramePage = R"(<!doctype html><script>
fetch('/report/frame', {method: 'POST', body: String(typeof window.__REELVANE_TAB__) + ' ' +
  String(typeof window.__REELVANE_TAB_LABEL__)});</script>)";

class TabWebviews : public ::testing::Test {
protected:
    TabWebviews()
        : site_("127.0.0.1", {{"/", kMainPage},
                              {"/tab/1", tab_page(1)},
                              {"/tab/2", tab_page(2)},
                              {"/tab/3", tab_page(3)},
                              {"/tab/4", tab_page(4)},
                              {"/tab/5", tab_page(5)},
                              {"/frame", kFramePage}}) {}

    // The pixels are read from the X server, so the windows of tests running beside this one
    // must not cover the window: a process whose GTK is not up yet takes a private server.
    static void SetUpTestSuite() {
        if (!std::getenv("DISPLAY") || gdk_display_get_default()) return;
        display_ = PrivateDisplay::start("1920x1080x24");
    }
    static void TearDownTestSuite() {
        if (!display_) return;
        if (GdkDisplay* gdk = gdk_display_get_default()) gdk_display_close(gdk);
        display_.reset();
    }

    void SetUp() override {
        auto x11 = X11Display::open();
        if (!x11 && !std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        ASSERT_TRUE(x11) << x11.error();
        x11_ = std::move(*x11);
    }

    // The main page sends one call.
    void send(const std::string& method, const nlohmann::json& payload = nullptr) {
        ASSERT_TRUE(
            harness_.shell().eval("main", fmt::format("send({},{})", nlohmann::json(method).dump(), payload.dump())));
    }
    // The next snapshot the main page received, as it received it.
    std::string next_state() {
        ++states_;
        if (!site_.wait_reports("state", states_, 20s)) return "no snapshot";
        return site_.reports("state")[states_ - 1];
    }
    std::string call(const std::string& method, const nlohmann::json& payload = nullptr) {
        send(method, payload);
        return next_state();
    }
    std::string open(int n) { return call("open", {{"url", site_.url(fmt::format("/tab/{}", n))}}); }
    std::string entry(int n, const std::string& title = "null") {
        return fmt::format(R"({{"id":"tab-{}","title":{},"url":"{}"}})", n, title,
                           site_.url(fmt::format("/tab/{}", n)));
    }

    std::optional<X11Image> capture() {
        for (auto& w : x11_->windows())
            if (w.role == "main" && w.pid == static_cast<std::uint32_t>(::getpid()) && w.mapped)
                return x11_->capture(w.id);
        return std::nullopt;
    }
    // Waits until the window shows the header's main page above a `color` tab area filling
    // the rest of a `width` x `height` window; the last capture's complaint otherwise.
    std::string wait_tab_area(std::uint32_t color, int width, int height) {
        std::string complaint = "no capture";
        auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto image = capture();
            if (image && image->width == width && image->height == height) {
                const std::vector<std::tuple<int, int, std::uint32_t>> probes = {{width / 2, 40, kMainColor},
                                                                                 {width / 2, 79, kMainColor},
                                                                                 {0, 80, color},
                                                                                 {width - 1, 80, color},
                                                                                 {0, height - 1, color},
                                                                                 {width - 1, height - 1, color},
                                                                                 {width / 2, (80 + height) / 2, color}};
                complaint.clear();
                for (auto [x, y, want] : probes)
                    if (image->at(x, y) != want)
                        complaint += fmt::format("({},{}) is {:06x}, not {:06x}; ", x, y, image->at(x, y), want);
                if (complaint.empty()) return "";
            } else if (image) {
                complaint = fmt::format("window is {}x{}", image->width, image->height);
            }
            std::this_thread::sleep_for(50ms);
        }
        return complaint;
    }

    static inline std::unique_ptr<PrivateDisplay> display_;
    testing::PageSite site_;
    testing::GtkAppHarness harness_;
    std::unique_ptr<X11Display> x11_;
    std::size_t states_ = 0;
};

TEST_F(TabWebviews, OpenActivateCloseAndResizeAsThePageSeesIt) {
    testing::StderrFile err;
    harness_.run(site_.url("/"), 900, 640, [&] {
        ASSERT_TRUE(site_.wait_reports("hello", 1, 20s));
        PageProbe probe(harness_.shell());

        EXPECT_EQ(call("sync"), R"({"active":"","tabs":[]})");
        EXPECT_EQ(open(1), R"({"active":"tab-1","tabs":[)" + entry(1) + "]}");
        EXPECT_EQ(open(2), R"({"active":"tab-2","tabs":[)" + entry(1) + "," + entry(2) + "]}");
        const std::string three = R"({"active":"tab-3","tabs":[)" + entry(1) + "," + entry(2) + "," + entry(3) + "]}";
        EXPECT_EQ(open(3), three);

        // Refused addresses use no number and send no snapshot.
        send("open", {{"url", "/tab/9"}});
        send("open", {{"url", "javascript:alert(1)"}});
        EXPECT_TRUE(err.wait_for("[tabs] url inválida javascript:alert(1): ", 10s)) << err.text();
        EXPECT_TRUE(err.wait_for("[tabs] url inválida /tab/9: relative address without a base\n", 10s));
        EXPECT_EQ(call("sync"), three);

        // Each tab's main frame, and not its frame, got the initialisation script.
        ASSERT_TRUE(site_.wait_reports("tab", 3, 20s));
        std::vector<std::string> tabs = site_.reports("tab");
        std::ranges::sort(tabs);
        EXPECT_EQ(tabs, (std::vector<std::string>{R"({"tab":true,"label":"tab_1"})", R"({"tab":true,"label":"tab_2"})",
                                                  R"({"tab":true,"label":"tab_3"})"}));
        ASSERT_TRUE(site_.wait_reports("frame", 3, 20s));
        for (const auto& frame : site_.reports("frame")) EXPECT_EQ(frame, "undefined undefined");

        EXPECT_EQ(wait_tab_area(kTabColors[3], 900, 640), "");
        auto inner = probe.read("tab_3", "[innerWidth, innerHeight]", 5s);
        EXPECT_EQ(inner, (nlohmann::json{900, 560}));

        // The page in a tab names itself by the label its initialisation script gave it.
        ASSERT_TRUE(harness_.shell().eval("tab_2",
                                          "window.__REELVANE__.event.emit('tabs:call', {id: '', method: 'set_title', "
                                          "payload: {label: window.__REELVANE_TAB_LABEL__, title: document.title}})"));
        EXPECT_EQ(next_state(),
                  R"({"active":"tab-3","tabs":[)" + entry(1) + "," + entry(2, R"("Tab 2")") + "," + entry(3) + "]}");

        EXPECT_EQ(call("activate", {{"id", "tab-1"}}).substr(0, 20), R"({"active":"tab-1","t)");
        EXPECT_EQ(wait_tab_area(kTabColors[1], 900, 640), "");
        EXPECT_EQ(call("activate", {{"id", "home"}}).substr(0, 20), R"({"active":"home","ta)");
        EXPECT_EQ(wait_tab_area(kMainColor, 900, 640), "");

        // A resize of the window lays the visible tab out again.
        call("activate", {{"id", "tab-3"}});
        g_main_context_invoke(
            nullptr,
            [](gpointer) -> gboolean {
                for (GList* it = gtk_window_list_toplevels(); it; it = g_list_delete_link(it, it))
                    if (g_strcmp0(gtk_window_get_role(GTK_WINDOW(it->data)), "main") == 0)
                        gtk_window_resize(GTK_WINDOW(it->data), 1100, 700);
                return G_SOURCE_REMOVE;
            },
            nullptr);
        EXPECT_EQ(wait_tab_area(kTabColors[3], 1100, 700), "");
        EXPECT_EQ(probe.read("tab_3", "[innerWidth, innerHeight]", 5s), (nlohmann::json{1100, 620}));

        // Closing: the active last tab hands over to the one before it, an inactive tab
        // leaves the active one, the last tab leaves "home".
        EXPECT_EQ(call("close", {{"id", "tab-3"}}),
                  R"({"active":"tab-2","tabs":[)" + entry(1) + "," + entry(2, R"("Tab 2")") + "]}");
        EXPECT_EQ(wait_tab_area(kTabColors[2], 1100, 700), "");
        EXPECT_EQ(probe.read("tab_2", "[innerWidth, innerHeight]", 5s), (nlohmann::json{1100, 620}));
        EXPECT_EQ(call("close", {{"id", "tab-1"}}), R"({"active":"tab-2","tabs":[)" + entry(2, R"("Tab 2")") + "]}");
        send("close", {{"id", "tab-1"}});
        EXPECT_EQ(call("close", {{"id", "tab-2"}}), R"({"active":"home","tabs":[]})");
        EXPECT_EQ(wait_tab_area(kMainColor, 1100, 700), "");

        // Closing the active first tab makes the new first tab active.
        EXPECT_EQ(open(4).substr(0, 20), R"({"active":"tab-4","t)");
        EXPECT_EQ(open(5).substr(0, 20), R"({"active":"tab-5","t)");
        call("activate", {{"id", "tab-4"}});
        EXPECT_EQ(call("close", {{"id", "tab-4"}}), R"({"active":"tab-5","tabs":[)" + entry(5) + "]}");
        EXPECT_EQ(wait_tab_area(kTabColors[5], 1100, 700), "");
        EXPECT_FALSE(harness_.shell().has_child("tab_4"));

        // The unknown close sent above emitted nothing.
        EXPECT_EQ(call("sync"), R"({"active":"tab-5","tabs":[)" + entry(5) + "]}");
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(site_.reports("state").size(), states_);
    });
}

}  // namespace
}  // namespace reelvane
