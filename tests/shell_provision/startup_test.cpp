/*
 * These tests exercise the start-up sequence and the server-region functions against loopback HTTP
 * servers. The Startup fixture points the installers, the main site and the br, na and eu regions
 * of a TestApp at local servers. It pre-creates every tool so the start downloads nothing, and
 * opens a "main" window. It also delays br and na pings so that eu measures fastest. A test writes
 * config.json, calls run() to capture stderr and time startup_thread, then checks the emitted
 * statuses, the last script run in the window, and the stored server settings. ClosingConnectProxy
 * and ScopedEnv let the ping tests route HTTPS through a proxy that fails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/provision.h"
#include "shell/region.h"
#include "shell/startup_sequence.h"
#include "support.h"

#include <sys/stat.h>

#include <cstdlib>
#include <set>

namespace reelvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A regional server (or the main site): "/api/ping" and "/2d" with settable answers.
struct FakeServer {
    FakeServer() {
        // The handlers load the atomics on each request. A test can therefore change an answer
        // after construction while the server thread is already serving.
        server.server().Get("/api/ping", [this](const httplib::Request&, httplib::Response& response) {
            // The delay sleeps inside the handler, so it adds to the latency the client measures
            // for this server.
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
            response.status = ping_status.load();
            response.set_content("pong", "text/plain");
        });
        server.server().Get("/2d", [this](const httplib::Request&, httplib::Response& response) {
            response.status = app_status.load();
            response.set_content("<html></html>", "text/html");
        });
    }
    LoopbackServer server;
    std::atomic<int> ping_status{200};
    std::atomic<int> app_status{200};
    std::atomic<int> delay_ms{0};
};

// An HTTPS proxy on loopback that accepts every CONNECT and then closes the tunnel, as a
// proxy does when the host behind it cannot be reached.
class ClosingConnectProxy {
public:
    ClosingConnectProxy() {
        // The address is zeroed, so port 0 lets the kernel pick a free port; getsockname then
        // reads the chosen port back.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (true) {
                const int client = ::accept(listener_, nullptr, nullptr);
                // accept fails once the destructor shuts the listener down, and that failure ends
                // the thread.
                if (client < 0) return;
                std::string request;
                char buffer[1024];
                ssize_t n = 0;
                // Reading stops at the blank line ending the headers, or when the peer closes or
                // read fails.
                while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(client, buffer, sizeof buffer)) > 0)
                    request.append(buffer, static_cast<std::size_t>(n));
                // Only CONNECT requests are counted. Every client gets the 200 answer and is then
                // closed, so each tunnel opens and carries nothing.
                if (request.starts_with("CONNECT ")) ++connects;
                const std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
                (void)::write(client, answer.data(), answer.size());
                ::close(client);
            }
        });
    }
    // shutdown wakes the thread blocked in accept. Without it, join would wait forever.
    ~ClosingConnectProxy() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::atomic<int> connects{0};

private:
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Sets one environment variable (or clears it) for the life of the object.
class ScopedEnv {
public:
    // Only the name pointer is kept, so the name must outlive the object. An empty old_ records
    // that the variable was unset, and the destructor unsets it again.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

constexpr std::string_view kPlaceholderKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDAwMDAwMDAwMDAwMDAwMDAKUldRQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFB"
    "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK";

class Startup : public ::testing::Test {
protected:
    Startup() {
        installers.server().Get("/latest.json", [](const httplib::Request&, httplib::Response& response) {
            // latest.json answers with the running build's own version and an empty platforms
            // object.
            response.set_content(R"({"version":")" REELVANE_VERSION R"(","platforms":{}})", "application/json");
        });
        BuildSettings build;
        build.installers_base_url = installers.base();
        build.main_site_url = main_site.server.base();
        build.region_br_url = br.server.base();
        build.region_na_url = na.server.base();
        build.region_eu_url = eu.server.base();
        build.update_public_key = std::string(kPlaceholderKey);
        app = std::make_unique<TestApp>(build);
        // Every tool present, so the start makes no download.
        write_file(app->resources() / "overdeck", "hud");
        fs::create_directories(app->resources() / "OBS");
        write_file(app->resources() / "ffmpeg/ffmpeg", "ffmpeg");
        write_file(app->resources() / "ffmpeg/version.txt", "7.1.5");
        webview::WindowConfig main;
        main.label = "main";
        // Navigation scripts are run in the window labelled "main". NoMainWindowMeansNoNavigation
        // closes it first.
        EXPECT_TRUE(app->shell().create_window(main, nullptr));
        // br waits 40 ms, na 20 ms and eu 0. When all three answer, eu measures fastest, and the
        // tests expecting eu rely on this.
        br.delay_ms = 40;
        na.delay_ms = 20;
    }

    void settings(const std::string& text) { write_file(app->resources() / "config.json", text); }
    nlohmann::json server_settings() { return read_server_settings(app->app()); }

    // Runs the start-up thread's body; the log lines it wrote and where it navigated.
    std::string run() {
        ::testing::internal::CaptureStderr();
        const auto started = std::chrono::steady_clock::now();
        startup_thread(app->app());
        // took spans the whole start-up. Tests use it to check the start took at least its pauses.
        took = std::chrono::steady_clock::now() - started;
        return ::testing::internal::GetCapturedStderr();
    }
    std::string navigated() {
        const auto window = app->shell().window("main");
        // The last script run in "main" is taken as the navigation. The result is empty when the
        // window is gone or ran nothing.
        return window && !window->scripts.empty() ? window->scripts.back() : "";
    }
    int loading_statuses() {
        int n = 0;
        // CandidateAnswering404IsLeftAfterThreeAttempts expects 2 of these statuses, because its
        // first candidate is given up for the next one.
        for (auto& s : app->statuses()) n += s.message == "Loading application…";
        return n;
    }

    LoopbackServer installers;
    FakeServer main_site, br, na, eu;
    std::unique_ptr<TestApp> app;
    std::chrono::steady_clock::duration took{};
};

TEST_F(Startup, EverythingPresentSendsTheShortSequence) {
    settings(R"({"server":{"last_auto":"eu"}})");
    run();
    EXPECT_EQ(app->statuses(), (std::vector<Status>{{"update", "Checking for updates…", std::nullopt},
                                                    {"ready", "Ready", 100},
                                                    {"app", "Connecting to the closest server…", std::nullopt},
                                                    {"app", "Loading application…", std::nullopt}}));
    EXPECT_EQ(navigated(), navigation_script(eu.server.base() + "/2d"));
    // Even with nothing to download or measure, the short sequence takes at least one second.
    EXPECT_GE(took, std::chrono::seconds(1));
}

TEST_F(Startup, ManualRegionAnsweringIsUsedWithoutMeasuring) {
    settings(R"({"server":{"mode":"eu"}})");
    run();
    EXPECT_EQ(navigated(), navigation_script(eu.server.base() + "/2d"));
    // With a manual mode, neither br nor na is pinged.
    EXPECT_EQ(br.server.hits("/api/ping") + na.server.hits("/api/ping"), 0);
    // A manual choice writes no last_auto.
    EXPECT_FALSE(server_settings().contains("last_auto"));
}

TEST_F(Startup, SilentManualRegionFallsBackToTheAutomaticChoice) {
    settings(R"({"server":{"mode":"eu","last_auto":"na"}})");
    // eu's ping answers 503, so the manual choice is treated as silent, and the start ends on na.
    eu.ping_status = 503;
    const std::string log = run();
    EXPECT_THAT(log, HasSubstr("[region] server manual eu no responde, uso auto"));
    EXPECT_EQ(navigated(), navigation_script(na.server.base() + "/2d"));
}

TEST_F(Startup, UnknownLastAutoMeasuresSilentlyAndStoresTheFastest) {
    settings(R"({"server":{"last_auto":"xx"},"other":1})");
    const std::string log = run();
    // The unknown code never appears in the log.
    EXPECT_THAT(log, Not(HasSubstr("xx")));
    // The latency line lists br first, in table order, with a Some(...) latency.
    EXPECT_THAT(log, HasSubstr("[region] latencias: [(\"br\", \"" + br.server.base() + "\", Some("));
    // The fastest region replaces the unknown code, and the unrelated top-level member "other" is
    // kept.
    EXPECT_EQ(server_settings()["last_auto"], "eu");
    EXPECT_EQ(app->app().settings().load_config()["other"], 1);
    EXPECT_EQ(navigated(), navigation_script(eu.server.base() + "/2d"));
}

TEST_F(Startup, CandidateAnswering404IsLeftAfterThreeAttempts) {
    settings(R"({"server":{"mode":"eu"}})");
    eu.app_status = 404;
    const std::string log = run();
    // eu's /2d is requested three times before the start moves on to br.
    EXPECT_EQ(eu.server.hits("/2d"), 3);
    EXPECT_THAT(log, HasSubstr("[region] " + eu.server.base() + "/2d no respondió, pruebo el siguiente"));
    EXPECT_EQ(navigated(), navigation_script(br.server.base() + "/2d"));
    EXPECT_EQ(loading_statuses(), 2);
    EXPECT_GE(took, std::chrono::milliseconds(1200));  // three 400 ms pauses
}

TEST_F(Startup, NoRegionAnsweringGoesToTheMainSiteEvenWhenItFails) {
    // All three pings fail. last_auto therefore keeps na, and the main site is used; its /2d is
    // tried three times and navigated to despite answering 500.
    br.ping_status = na.ping_status = eu.ping_status = 503;
    main_site.app_status = 500;
    settings(R"({"server":{"last_auto":"na"}})");
    run();
    EXPECT_EQ(server_settings()["last_auto"], "na");
    EXPECT_EQ(main_site.server.hits("/2d"), 3);
    EXPECT_EQ(navigated(), navigation_script(main_site.server.base() + "/2d"));
}

// A FIFO where config.json belongs must not hold the start on the splash page: the start
// reads it as empty without blocking, goes on to the fastest region and keeps that choice in
// memory, leaving the FIFO as it is.
TEST_F(Startup, FifoInPlaceOfTheSettingsDoesNotHoldTheStart) {
    const auto config = app->resources() / "config.json";
    ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0);
    const std::string log = run();
    EXPECT_EQ(navigated(), navigation_script(eu.server.base() + "/2d"));
    EXPECT_THAT(log, HasSubstr("no es un archivo regular"));
    EXPECT_EQ(server_settings()["last_auto"], "eu");
    // symlink_status inspects the path itself, so this checks config.json was not replaced by a
    // regular file.
    EXPECT_EQ(fs::symlink_status(config).type(), fs::file_type::fifo);
}

TEST_F(Startup, NoMainWindowMeansNoNavigation) {
    ASSERT_TRUE(app->shell().close_window("main"));
    run();
    EXPECT_FALSE(app->shell().window("main"));
}

// getServerInfo and setServerMode against answering and silent regions.
TEST_F(Startup, ServerInfoListsEveryRegionWithItsLatency) {
    na.ping_status = 503;
    settings(R"({"server":{"mode":"br"}})");
    const auto info = get_server_info(app->app(), "http://127.0.0.1:1");
    // The address given as current is echoed back unchanged.
    EXPECT_EQ(info["current"], "http://127.0.0.1:1");
    EXPECT_EQ(info["mode"], "br");
    ASSERT_EQ(info["servers"].size(), 3u);
    EXPECT_EQ(info["servers"][0]["id"], "br");
    EXPECT_EQ(info["servers"][0]["url"], br.server.base());
    // br answered, so its latency is an unsigned number. na's 503 gives null.
    EXPECT_TRUE(info["servers"][0]["latencyMs"].is_number_unsigned());
    EXPECT_TRUE(info["servers"][1]["latencyMs"].is_null());
    // Index 2 sits just past the opening `[{`, so "id" is the first key of the first row.
    EXPECT_EQ(info["servers"].dump().find("\"id\""), 2u);  // keys in byte order: id, latencyMs, url
}

TEST_F(Startup, WarmUpFailureMeansNoLatency) {
    std::atomic<int> calls{0};
    LoopbackServer flaky;
    flaky.server().Get("/api/ping", [&calls](const httplib::Request&, httplib::Response& response) {
        // The first call answers 503 and any later call 200. A single call proves that a failed
        // warm-up stops the timed pings.
        response.status = calls++ == 0 ? 503 : 200;
    });
    EXPECT_FALSE(ping_region({"br", flaky.base()}, {}).latency_ms);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(Startup, ProxyTunnelAnswerIsNoPingAnswer) {
    ClosingConnectProxy proxy;
    // The proxy is set only through the lowercase variable. The uppercase and no_proxy variables
    // are cleared, so the surrounding environment cannot override or bypass it.
    ScopedEnv https_proxy("https_proxy", proxy.url().c_str()), upper("HTTPS_PROXY", nullptr),
        no_proxy("no_proxy", nullptr), upper_no("NO_PROXY", nullptr);
    // The .invalid domain never resolves, so only the proxy can answer for it.
    const std::string missing = "https://region.reelvane.invalid";
    EXPECT_FALSE(ping_server(missing));
    EXPECT_FALSE(ping_region({"br", missing}, {}).latency_ms);
    // At least two CONNECTs arrive, one from each call. Both calls reached the proxy and still
    // reported no answer.
    EXPECT_GE(proxy.connects.load(), 2);
}

TEST_F(Startup, RegionPingsShareOneConnection) {
    std::mutex mutex;
    std::set<int> client_ports;
    int requests = 0;
    LoopbackServer site;
    site.server().Get("/api/ping", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard guard(mutex);
        // The client's port identifies its connection. One distinct port across all requests means
        // the connection was reused.
        client_ports.insert(request.remote_port);
        ++requests;
        response.set_content("pong", "text/plain");
    });
    EXPECT_TRUE(ping_region({"br", site.base()}, {}).latency_ms);
    std::lock_guard guard(mutex);
    EXPECT_EQ(requests, 4);
    EXPECT_EQ(client_ports.size(), 1u) << "the warm-up and the three timed pings each opened a connection";
}

TEST_F(Startup, AutoModeStoresTheFastestRegion) {
    settings(R"({"server":{"mode":"na","last_auto":"br"}})");
    // Switching to auto measures at once, stores the fastest region (eu) as last_auto and returns
    // its URL.
    auto value = set_server_mode(app->app(), "auto");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, (nlohmann::json{{"url", eu.server.base()}}));
    // The stored server member holds exactly mode and last_auto; the earlier mode "na" is
    // replaced.
    EXPECT_EQ(server_settings(), (nlohmann::json{{"mode", "auto"}, {"last_auto", "eu"}}));
}

TEST_F(Startup, AutoModeWithoutAnswersGivesTheMainSite) {
    br.ping_status = na.ping_status = eu.ping_status = 503;
    settings(R"({"server":{"last_auto":"br"}})");
    auto value = set_server_mode(app->app(), "auto");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, (nlohmann::json{{"url", main_site.server.base()}}));
    // When no region answers, the main site's URL is returned and last_auto keeps its earlier
    // value br.
    EXPECT_EQ(server_settings(), (nlohmann::json{{"mode", "auto"}, {"last_auto", "br"}}));
}

TEST_F(Startup, RegionCodeModeStoresItWithoutPinging) {
    settings(R"({"server":{"last_auto":"br"}})");
    auto value = set_server_mode(app->app(), "na");
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, (nlohmann::json{{"url", na.server.base()}}));
    EXPECT_EQ(server_settings(), (nlohmann::json{{"mode", "na"}, {"last_auto", "br"}}));
    // A region code is stored and its URL returned without any ping to any region.
    EXPECT_EQ(br.server.hits("/api/ping") + na.server.hits("/api/ping") + eu.server.hits("/api/ping"), 0);
}

}  // namespace
}  // namespace reelvane::test
