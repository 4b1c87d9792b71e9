// Pages served from loopback HTTP servers talk to native code through the real bridge:
// granted webviews and origins reach native listeners and hear native events; others are
// refused and logged.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "page_probe.h"
#include "webview/gtk_shell.h"

namespace reelvane::webview {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A page that greets native code on load and answers "ping" with "pong".
constexpr const char* kGreetingPage = R"(<!DOCTYPE html><html><body><script>
  const api = window.__REELVANE__;
  api.event.listen('ping', (e) => api.event.emit('pong', { label: api.window.label, payload: e.payload }));
  api.event.emit('page:hello', { label: api.window.label, origin: location.origin });
</script>@FRAME@</body></html>)";

// A frame that posts to the message handler directly, without the top frame's token.
constexpr const char* kForgingFrame = R"(<!DOCTYPE html><html><body><script>
  window.webkit.messageHandlers.reelvane.postMessage(JSON.stringify(
    { token: 'forged', kind: 'emit', event: 'page:hello', payload: '{"label":"forged"}' }));
</script></body></html>)";

// A page that tells its own site about every native "tick" event it hears.
constexpr const char* kListeningPage = R"(<!DOCTYPE html><html><head><script>
  window.__REELVANE__.event.listen('tick', () => fetch('/heard'));
  fetch('/loaded');
</script></head><body></body></html>)";

// A loopback HTTP site on `host`, served from its own thread.
class Site {
public:
    // Registers every route before binding. The server thread starts only when the bind succeeded,
    // but url_ is built even on failure, so callers check ok() first.
    explicit Site(const std::string& host, std::string frame_url = {}) {
        server_.Get("/", [frame_url](const httplib::Request&, httplib::Response& res) {
            std::string page = kGreetingPage;
            // An empty frame_url leaves the page without an iframe; otherwise an iframe loads that
            // address.
            std::string frame = frame_url.empty() ? "" : "<iframe src=\"" + frame_url + "\"></iframe>";
            // 7 is the length of "@FRAME@", so the whole placeholder is replaced.
            page.replace(page.find("@FRAME@"), 7, frame);
            res.set_content(page, "text/html");
        });
        server_.Get("/frame", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kForgingFrame, "text/html");
        });
        server_.Get("/listen", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kListeningPage, "text/html");
        });
        // heard and loaded count requests from pages. They are atomic because the server thread
        // writes them while the test thread reads them.
        server_.Get("/heard", [this](const httplib::Request&, httplib::Response& res) {
            ++heard;
            res.set_content("", "text/plain");
        });
        server_.Get("/loaded", [this](const httplib::Request&, httplib::Response& res) {
            ++loaded;
            res.set_content("", "text/plain");
        });
        // The attachment disposition makes the webview treat this response as a download rather
        // than a page.
        server_.Get("/file.bin", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"file.bin\"");
            res.set_content("downloaded bytes", "application/octet-stream");
        });
        // One request per connection, so stopping never waits out an idle keep-alive.
        server_.set_keep_alive_max_count(1);
        port_ = server_.bind_to_any_port(host);
        // listen_after_bind blocks on its own thread. thread_ is declared after server_, so after
        // ~Site calls stop() the thread is joined before the server object is destroyed.
        if (port_ > 0) thread_ = std::jthread([this] { server_.listen_after_bind(); });
        url_ = fmt::format("http://{}:{}", host, port_);
    }
    ~Site() { server_.stop(); }
    bool ok() const { return port_ > 0; }
    std::atomic<int> heard{0}, loaded{0};
    const std::string& url() const { return url_; }

private:
    httplib::Server server_;
    int port_ = -1;
    std::string url_;
    std::jthread thread_;
};

// Sends this process's standard error to a file while it lives.
class StderrCapture {
public:
    // The log file is named after the process id in the temporary directory, so separate test
    // processes do not share it.
    StderrCapture() : path_(std::filesystem::temp_directory_path() / fmt::format("webview-e2e-{}.log", getpid())) {
        // saved_ keeps the original standard error for the destructor. After dup2 the file holds
        // descriptor 2, and the temporary descriptor is closed.
        saved_ = dup(STDERR_FILENO);
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
    ~StderrCapture() {
        // Restores the saved descriptor before removing the file, so later output goes back to the
        // real standard error.
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        std::filesystem::remove(path_);
    }
    std::string text() const {
        // Reads the file anew on each call, so it sees everything written up to that moment.
        std::ifstream in(path_);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Waits until `needle` has been written `count` times.
    bool wait_for(std::string_view needle, int count, std::chrono::milliseconds timeout) const {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string all = text();
            int seen = 0;
            // Searching again from at + 1 also counts overlapping occurrences.
            for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++seen;
            if (seen >= count) return true;
            // Polls every 20 ms until the count is reached or the timeout passes.
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

// Ends the web process of the webview that shows `url` (on the GTK main thread), as a
// crash would; false when no webview shows it.
bool terminate_web_process(const std::string& url) {
    // The job lives on the caller's stack. Blocking on the future below keeps it alive until the
    // main-thread callback has set its result.
    struct Job {
        std::string url;
        std::promise<bool> done;
    } job{url, {}};
    auto done = job.done.get_future();
    // nullptr selects the default main context. The callback runs on the thread that owns that
    // context, and runs at once if that is the calling thread.
    g_main_context_invoke(
        nullptr,
        [](gpointer data) -> gboolean {
            auto* job = static_cast<Job*>(data);
            WebKitWebView* found = nullptr;
            // Walks each toplevel depth first; gtk_container_forall also visits internal children.
            // The walk does not descend into a webview, and a later match replaces an earlier one.
            std::function<void(GtkWidget*)> visit = [&](GtkWidget* widget) {
                if (WEBKIT_IS_WEB_VIEW(widget)) {
                    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(widget));
                    // The URI is compared exactly, so any query string or fragment must match too.
                    if (uri && job->url == uri) found = WEBKIT_WEB_VIEW(widget);
                    return;
                }
                if (GTK_IS_CONTAINER(widget))
                    gtk_container_forall(
                        GTK_CONTAINER(widget),
                        [](GtkWidget* child, gpointer f) {
                            (*static_cast<std::function<void(GtkWidget*)>*>(f))(child);
                        },
                        &visit);
            };
            GList* all = gtk_window_list_toplevels();
            for (GList* it = all; it; it = it->next) visit(GTK_WIDGET(it->data));
            g_list_free(all);
            if (found) webkit_web_view_terminate_web_process(found);
            job->done.set_value(found != nullptr);
            // G_SOURCE_REMOVE makes the callback run only once.
            return G_SOURCE_REMOVE;
        },
        &job);
    return done.get();
}

class PageBridge : public ::testing::Test {
protected:
    void SetUp() override {
        granted_ = std::make_unique<Site>("127.0.0.1", "");
        foreign_ = std::make_unique<Site>("127.0.0.2");
        if (!granted_->ok() || !foreign_->ok()) GTEST_SKIP() << "cannot bind loopback servers";
        framed_ = std::make_unique<Site>("127.0.0.1", foreign_->url() + "/frame");
        auto shell = create_gtk_shell({PermissionSet{"reelvane.example"}});
        // A shell that cannot be created is a skip only when $DISPLAY is unset; otherwise it is a
        // failure.
        if (!shell && !std::getenv("DISPLAY")) GTEST_SKIP() << "no display: " << shell.error();
        ASSERT_TRUE(shell) << shell.error();
        shell_ = std::move(*shell);
    }

    // Every test window is 640 by 480, with the given label and start address.
    static WindowConfig window(std::string label, std::string url) {
        WindowConfig config;
        config.label = std::move(label);
        config.url = std::move(url);
        config.width = 640;
        config.height = 480;
        return config;
    }

    // Runs `scenario` beside the loop; whatever windows are left are closed after it.
    void run(const std::function<std::expected<void, std::string>()>& open, const std::function<void()>& scenario) {
        std::jthread worker;
        // The open callback runs inside shell_->run. If it fails, the worker never starts and run
        // reports the error.
        auto result = shell_->run([&]() -> std::expected<void, std::string> {
            if (auto opened = open(); !opened) return opened;
            // worker is declared outside the callback, so it outlives the callback and is joined
            // when run() returns. An ASSERT inside the scenario returns only from the scenario
            // lambda, so the close loop below still runs.
            worker = std::jthread([&] {
                scenario();
                // Closes both labels any test uses; errors for labels never opened or already
                // closed are ignored.
                for (auto label : {"main", "other"}) (void)shell_->close_window(label);
            });
            return {};
        });
        EXPECT_TRUE(result) << result.error();
    }

    std::unique_ptr<Site> granted_, foreign_, framed_;
    std::unique_ptr<Shell> shell_;
};

TEST_F(PageBridge, GrantedPagesReachNativeListenersAndOthersAreRefused) {
    StderrCapture errors;
    // Inboxes are created before any window opens, so no early event can be missed.
    testing::EventInbox hello(*shell_, "page:hello");
    testing::EventInbox pong(*shell_, "pong");
    run(
        [&]() -> std::expected<void, std::string> {
            if (auto r = shell_->create_window(window("main", framed_->url() + "/"), {}); !r) return r;
            if (auto r = shell_->create_window(window("other", granted_->url() + "/"), {}); !r) return r;
            if (auto r = shell_->add_child("main", "tab_1", granted_->url() + "/", "", {0, 80, 320, 200}, {}); !r)
                return r;
            return shell_->add_child("main", "tab_2", foreign_->url() + "/", "", {320, 80, 320, 200}, {});
        },
        [&] {
            std::set<std::string> greeted;
            // Exactly two greetings are expected, one each from main and tab_1; a forged frame
            // getting through would add the label "forged".
            for (int i = 0; i < 2; ++i) {
                auto payload = hello.next(20s);
                ASSERT_TRUE(payload) << "only " << greeted.size() << " greetings";
                greeted.insert((*payload)["label"].get<std::string>());
                if ((*payload)["label"] == "main") {
                    // location.origin has no trailing slash, so it equals the site's url without
                    // the path.
                    EXPECT_EQ((*payload)["origin"], framed_->url());
                }
            }
            EXPECT_EQ(greeted, (std::set<std::string>{"main", "tab_1"}));

            // The label "other" and the origin of 127.0.0.2 are refused, and so is the frame
            // that posts without the page's token.
            EXPECT_TRUE(errors.wait_for("page message refused: webview=other origin=" + granted_->url(), 1, 20s));
            EXPECT_TRUE(errors.wait_for("page message refused: webview=tab_2 origin=" + foreign_->url(), 1, 20s));
            EXPECT_TRUE(errors.wait_for(
                "page message refused: webview=main origin=" + framed_->url() + " (sent by another frame)", 1, 20s));
            // With every refusal already logged, a zero wait checks that no greeting slipped
            // through.
            EXPECT_FALSE(hello.next(0ms)) << "a refused page got through";

            // Native events reach only granted pages.
            ASSERT_TRUE(shell_->emit("ping", Json{{"n", 1}}));
            std::set<std::string> answered;
            for (int i = 0; i < 2; ++i) {
                auto payload = pong.next(10s);
                ASSERT_TRUE(payload);
                EXPECT_EQ((*payload)["payload"], (Json{{"n", 1}}));
                answered.insert((*payload)["label"].get<std::string>());
            }
            EXPECT_EQ(answered, (std::set<std::string>{"main", "tab_1"}));
            // The 300 ms wait gives a refused page time to answer if it had heard the ping.
            EXPECT_FALSE(pong.next(300ms)) << "a refused page heard a native event";
        });
}

TEST_F(PageBridge, NativeEventsNeverReachTheDocumentANavigationLeadsTo) {
    testing::EventInbox hello(*shell_, "page:hello");
    run([&] { return shell_->create_window(window("main", granted_->url() + "/"), {}); },
        [&] {
            ASSERT_TRUE(hello.next(20s));
            std::atomic<bool> stop{false};
            // Emits tick about every millisecond until stop is set, covering the whole navigation.
            std::jthread ticker([&] {
                for (int n = 0; !stop; ++n) {
                    (void)shell_->emit("tick", Json{{"n", n}});
                    std::this_thread::sleep_for(1ms);
                }
            });
            // Json(...).dump() quotes the address as a JavaScript string literal.
            ASSERT_TRUE(shell_->eval("main", "location.href = " + Json(foreign_->url() + "/listen").dump()));
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            // Waits for the new document's own /loaded request, then keeps ticking for 500 ms more
            // while that document runs.
            while (foreign_->loaded == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(500ms);
            stop = true;
            ticker.join();
            // Exactly one /loaded request shows the foreign document loaded once.
            ASSERT_EQ(foreign_->loaded.load(), 1);
            std::this_thread::sleep_for(200ms);  // fetches still under way
            // Each tick the foreign document heard would have caused a fetch of /heard.
            EXPECT_EQ(foreign_->heard.load(), 0) << "the foreign document heard native events";
        });
}

TEST_F(PageBridge, EmitsFromAnotherThreadArriveInOrderAndOtherCallsKeepTheirPlace) {
    testing::EventInbox hello(*shell_, "page:hello");
    testing::EventInbox pong(*shell_, "pong");
    run([&] { return shell_->create_window(window("main", granted_->url() + "/"), {}); },
        [&] {
            ASSERT_TRUE(hello.next(20s));
            std::vector<Json> expected;
            // Sends 200 pings with one eval after the 100th. The expected answers are payloads 0
            // to 99, then "eval", then 100 to 199: 201 in all, in that order.
            for (int n = 0; n < 200; ++n) {
                ASSERT_TRUE(shell_->emit("ping", Json{{"n", n}}));
                expected.push_back(Json{{"n", n}});
                if (n == 99) {
                    ASSERT_TRUE(shell_->eval("main", "window.__REELVANE__.event.emit('pong', {payload: 'eval'})"));
                    expected.push_back("eval");
                }
            }
            std::vector<Json> heard;
            // Each answer may take up to 10 s; a gap fails and reports how many answers were heard
            // so far.
            while (heard.size() < expected.size()) {
                auto payload = pong.next(10s);
                ASSERT_TRUE(payload) << "only " << heard.size() << " answers";
                heard.push_back((*payload)["payload"]);
            }
            EXPECT_EQ(heard, expected);
        });
}

TEST_F(PageBridge, PageMessagesOverTheCapsAreRefusedWithTheirRequestId) {
    StderrCapture errors;
    testing::EventInbox hello(*shell_, "page:hello");
    testing::EventInbox calls(*shell_, "test:call");
    // The channel holds 8 events, and try_send drops extras rather than blocking the shell's
    // callback.
    Channel<RefusedEvent> refused(8);
    shell_->on_refused("test:call", [&](const RefusedEvent& event) { (void)refused.try_send(event); });
    run([&] { return shell_->create_window(window("main", granted_->url() + "/"), {}); },
        [&] {
            ASSERT_TRUE(hello.next(20s));
            // Nests arrays 30000 deep, far past the 64-level limit named in the log line below,
            // under request id 'deep'.
            ASSERT_TRUE(shell_->eval("main",
                                     "let v = 0; for (let i = 0; i < 30000; i++) v = [v];"
                                     "window.__REELVANE__.event.emit('test:call', {id: 'deep', payload: v});"));
            auto deep = refused.recv_for(20s);
            ASSERT_TRUE(deep);
            EXPECT_EQ(deep->reason, RefusedEvent::Reason::TooDeep);
            EXPECT_EQ(deep->request_id, "deep");

            // Larger than a whole message may be (twice the payload cap and a little).
            ASSERT_TRUE(shell_->eval("main",
                                     "window.__REELVANE__.event.emit('test:call',"
                                     "{id: 'large', payload: 'x'.repeat(33 * 1024 * 1024)});"));
            auto large = refused.recv_for(60s);
            ASSERT_TRUE(large);
            // Refused as a payload with its request's id: the message was cut short in the
            // page, since a message of the whole 33 MiB is dropped unread, id and all.
            EXPECT_EQ(large->reason, RefusedEvent::Reason::TooLarge);
            EXPECT_EQ(large->request_id, "large");
            EXPECT_EQ(errors.text().find("page message dropped"), std::string::npos) << errors.text();
            // A size query that succeeds shows the window still answers after both refusals.
            EXPECT_TRUE(shell_->inner_size("main"));

            // Neither refused payload may reach the test:call listener.
            EXPECT_FALSE(calls.next(300ms)) << "a refused payload reached a listener";
            EXPECT_TRUE(
                errors.wait_for("page message refused: event=test:call: payload nested deeper than 64 levels", 1, 5s));
            EXPECT_TRUE(
                errors.wait_for("page message refused: event=test:call: payload larger than 16777216 bytes", 1, 5s));

            // A small call afterwards still gets through, so refusals leave the bridge usable.
            ASSERT_TRUE(shell_->eval("main", "window.__REELVANE__.event.emit('test:call', {id: 'fine'});"));
            auto fine = calls.next(10s);
            ASSERT_TRUE(fine);
            EXPECT_EQ((*fine)["id"], "fine");
        });
}

// Every frame can reach the message handler, so a page can post what the page-side caps
// never see; a value that takes WebKit's web process down costs the page a reload, not
// the window.
TEST_F(PageBridge, AValuePostedStraightToTheHandlerLeavesTheWindowWorking) {
    StderrCapture errors;
    testing::EventInbox hello(*shell_, "page:hello");
    run([&] { return shell_->create_window(window("main", granted_->url() + "/"), {}); },
        [&] {
            ASSERT_TRUE(hello.next(20s));
            // Posts the 30000-deep array straight to the message handler, so no page-side cap sees
            // it.
            ASSERT_TRUE(shell_->eval("main",
                                     "let v = 0; for (let i = 0; i < 30000; i++) v = [v];"
                                     "window.webkit.messageHandlers.reelvane.postMessage(v);"));
            // A second greeting means the page loaded again; the 30 s wait covers both the crash
            // and the reload.
            EXPECT_TRUE(hello.next(30s)) << "the page did not come back\n" << errors.text();
            // The log line names the cause as a crash, then the webview and the address it
            // reloads.
            EXPECT_TRUE(errors.wait_for(
                "[webview] web process terminated: crashed (webview=main); reloading " + granted_->url() + "/\n", 1,
                5s))
                << errors.text();
        });
}

// A webview whose web process ends reloads what it showed, a few times a minute at most.
TEST_F(PageBridge, WebviewsReloadWhenTheirWebProcessEnds) {
    StderrCapture errors;
    testing::EventInbox hello(*shell_, "page:hello");
    const std::string main_url = granted_->url() + "/";
    // The query string gives the tab its own address, so terminate_web_process can tell it apart
    // from main.
    const std::string tab_url = granted_->url() + "/?tab";
    auto greeted = [&](const std::string& label) {
        auto payload = hello.next(20s);
        return payload && (*payload)["label"] == label;
    };
    run(
        [&]() -> std::expected<void, std::string> {
            if (auto r = shell_->create_window(window("main", main_url), {}); !r) return r;
            return shell_->add_child("main", "tab_1", tab_url, "", {0, 80, 320, 200}, {});
        },
        [&] {
            // The first two greetings may arrive in either order, so they are collected into a
            // set.
            std::set<std::string> first;
            for (int i = 0; i < 2; ++i)
                if (auto payload = hello.next(20s)) first.insert((*payload)["label"].get<std::string>());
            ASSERT_EQ(first, (std::set<std::string>{"main", "tab_1"}));

            // Ending the tab's web process must reload the tab alone.
            ASSERT_TRUE(terminate_web_process(tab_url));
            EXPECT_TRUE(greeted("tab_1"));
            const std::string reloading = "[webview] web process terminated: terminated by the program (webview=";
            EXPECT_TRUE(errors.wait_for(reloading + "tab_1); reloading " + tab_url + "\n", 1, 5s)) << errors.text();

            // Three terminations of main within the minute are each followed by a reload.
            for (int n = 1; n <= 3; ++n) {
                ASSERT_TRUE(terminate_web_process(main_url));
                ASSERT_TRUE(greeted("main")) << "reload " << n;
            }
            EXPECT_TRUE(errors.wait_for(reloading + "main); reloading " + main_url + "\n", 3, 5s)) << errors.text();
            // The fourth termination exceeds the bound of 3 reloads within 60 s. It is logged as
            // not reloaded, and no greeting may follow within 2 s.
            ASSERT_TRUE(terminate_web_process(main_url));
            EXPECT_TRUE(errors.wait_for(
                reloading + "main); not reloaded: 3 reloads within 60 s already; showing the stopped page\n", 1, 5s))
                << errors.text();
            EXPECT_FALSE(hello.next(2s)) << "reloaded past the bound";
            // The tab has its own count.
            ASSERT_TRUE(terminate_web_process(tab_url));
            EXPECT_TRUE(greeted("tab_1"));
        });
}

// Past the bound a window shows a page of the program's own instead of nothing; its
// button loads the address again, with the full count of reloads before it.
TEST_F(PageBridge, AWindowWhosePageKeepsCrashingOffersToLoadItAgain) {
    StderrCapture errors;
    testing::EventInbox hello(*shell_, "page:hello");
    testing::PageProbe probe(*shell_);
    // The query holds an encoded plus and the address has a fragment; current_url is later checked
    // against this exact string.
    const std::string app_url = granted_->url() + "/?app=1&sign=%2B#top";
    // The stopped page carries the failed address in its address parameter.
    const std::string stopped_prefix = "reelvane://localhost/stopped.html?address=";
    // Three terminations each followed by a reload, then a fourth that must land on the stopped
    // page.
    auto crash_until_stopped = [&] {
        for (int n = 1; n <= 3; ++n) {
            ASSERT_TRUE(terminate_web_process(app_url));
            auto payload = hello.next(20s);
            ASSERT_TRUE(payload && (*payload)["label"] == "main") << "reload " << n << "\n" << errors.text();
        }
        ASSERT_TRUE(terminate_web_process(app_url));
        ASSERT_TRUE(probe.wait_loaded("main", stopped_prefix, 20s)) << errors.text();
    };
    run([&] { return shell_->create_window(window("main", app_url), {}); },
        [&] {
            ASSERT_TRUE(hello.next(20s));
            crash_until_stopped();
            // Reads the title, the message, the button's text and state, and the aria labels of
            // the window buttons in the drag region.
            auto page = probe.read("main", R"({
                title: document.title,
                message: document.getElementById('message').textContent,
                button: document.getElementById('load').textContent,
                disabled: document.getElementById('load').disabled,
                windowButtons: Array.from(document.querySelectorAll('[data-reelvane-drag-region] button'))
                                   .map(b => b.getAttribute('aria-label'))
            })");
            ASSERT_TRUE(page);
            EXPECT_EQ(*page, (Json{{"title", "Reelvane"},
                                   {"message", "The web application stopped working."},
                                   {"button", "Load again"},
                                   {"disabled", false},
                                   {"windowButtons", {"Minimizar", "Maximizar", "Cerrar"}}}));
            // No greeting comes from the stopped page itself.
            EXPECT_FALSE(hello.next(0ms));

            // Clicking the button must bring back app_url, which greets anew.
            ASSERT_TRUE(shell_->eval("main", "document.getElementById('load').click()"));
            ASSERT_TRUE(hello.next(20s)) << "the button did not load the application";
            EXPECT_EQ(shell_->current_url("main"), app_url);
            // With the count full again, three reloads come before the stopped page, so the
            // not-reloaded line has now been logged twice.
            crash_until_stopped();
            EXPECT_TRUE(
                errors.wait_for("(webview=main); not reloaded: 3 reloads within 60 s already; showing the "
                                "stopped page\n",
                                2, 5s))
                << errors.text();

            // Only a web page or one of the program's own is loaded again, never a script.
            const std::string script = "javascript:window.__REELVANE__.event.emit('page:hello',{label:'script'})";
            ASSERT_TRUE(shell_->navigate("main", stopped_page_url(script)));
            ASSERT_TRUE(probe.wait_loaded("main", stopped_page_url(script), 20s));
            EXPECT_EQ(probe.read("main", "document.getElementById('load').disabled"), Json(true));
            ASSERT_TRUE(shell_->eval("main", "document.getElementById('load').click()"));
            // Clicking the disabled button neither runs the script nor navigates away.
            EXPECT_FALSE(hello.next(500ms));
            EXPECT_EQ(shell_->current_url("main"), stopped_page_url(script));
        });
}

TEST_F(PageBridge, WindowOperationsPassTheSameCheck) {
    StderrCapture errors;
    testing::EventInbox hello(*shell_, "page:hello");
    std::vector<std::pair<std::string, WindowEvent>> events;
    // Records only Destroyed events; the vector is read only after run() returns.
    shell_->on_window_event([&](const std::string& label, WindowEvent event) {
        if (event == WindowEvent::Destroyed) events.emplace_back(label, event);
    });
    run(
        [&]() -> std::expected<void, std::string> {
            if (auto r = shell_->create_window(window("main", granted_->url() + "/"), {}); !r) return r;
            return shell_->create_window(window("other", granted_->url() + "/"), {});
        },
        [&] {
            ASSERT_TRUE(hello.next(20s));
            // other's own greeting on load is its first refusal; its close call must be the
            // second.
            ASSERT_TRUE(errors.wait_for("page message refused: webview=other", 1, 20s));
            ASSERT_TRUE(shell_->eval("other", "window.__REELVANE__.window.close()"));
            EXPECT_TRUE(errors.wait_for("page message refused: webview=other", 2, 10s));
            // The refused close leaves the other window open.
            EXPECT_TRUE(shell_->has_window("other"));

            ASSERT_TRUE(shell_->eval("main", "window.__REELVANE__.window.close()"));
            auto deadline = std::chrono::steady_clock::now() + 10s;
            // main's close passes the check; the loop waits up to 10 s for the window to go.
            while (shell_->has_window("main") && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(shell_->has_window("main"));
        });
    // main is destroyed by its own close and other by run's cleanup, in that order.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "main");
    EXPECT_EQ(events[1].first, "other");
}

TEST_F(PageBridge, DownloadsGoWhereTheHandlerSays) {
    // A per-process folder under the temporary directory, removed at the end of the test.
    auto folder = std::filesystem::temp_directory_path() / fmt::format("webview-download-{}", getpid());
    std::filesystem::create_directories(folder);
    auto chosen = folder / "chosen.bin";
    Channel<DownloadEvent> finished(4);
    std::string requested_url;
    // On Requested the handler records the address and sets the destination; every other event
    // goes to finished. It returns true each time.
    DownloadHandler handler = [&](DownloadEvent& event) {
        if (event.kind == DownloadEvent::Kind::Requested) {
            requested_url = event.url;
            event.destination = chosen;
        } else {
            (void)finished.try_send(event);
        }
        return true;
    };
    testing::EventInbox hello(*shell_, "page:hello");
    std::optional<DownloadEvent> done;
    run([&] { return shell_->create_window(window("main", granted_->url() + "/"), handler); },
        [&] {
            ASSERT_TRUE(hello.next(20s));
            // /file.bin is served as an attachment, so navigating to it starts a download.
            ASSERT_TRUE(shell_->eval("main", "location.href = '/file.bin'"));
            // Waits inside the scenario for the first event that is not Requested; the checks run
            // after the windows are closed.
            done = finished.recv_for(20s);
        });
    ASSERT_TRUE(done);
    EXPECT_EQ(requested_url, granted_->url() + "/file.bin");
    EXPECT_EQ(done->webview_label, "main");
    EXPECT_TRUE(done->success);
    EXPECT_EQ(done->destination, chosen);
    // The file at the chosen path must hold exactly the bytes the site served.
    std::ifstream in(chosen);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "downloaded bytes");
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace reelvane::webview
