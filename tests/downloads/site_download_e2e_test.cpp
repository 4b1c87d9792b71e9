// Demo-site downloads through the real webview under Xvfb: a hidden window opens a page
// of a loopback https site (its certificate trusted by this shell only) that starts the
// download of a RAR archive.
#include "downloads/site_download.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "https_site.h"
#include "rar_store.h"
#include "scratch_dir.h"
#include "webview/gtk_shell.h"

namespace reelvane::downloads {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HttpsSite;
using testing_support::read_file;
using testing_support::ScratchDir;

// The page navigates to the archive from a script, so the download starts inside the webview. The
// archive route below sends an attachment name that climbs out of its folder
// ("../../site-name.rar"), yet the demos still land in Demos.
constexpr const char* kStartsDownload = R"(<!doctype html><script>location.href = '/files/match.rar';</script>)";

// Each test gets a fresh scratch folder, a certificate, several archives and a running site.
// settings_ points the download at the site's localhost address. state_, cancel_ and events_ carry
// what download_from_site leaves or reads between the fetches of a single test.
class SiteDownload : public ::testing::Test {
protected:
    void SetUp() override {
        // The certificate files must exist before HttpsSite is built, because its SSLServer loads
        // cert.pem and key.pem in its constructor.
        ASSERT_TRUE(testing_support::make_localhost_certificate(dir_ / "site"));
        // In this RAR5 archive the demos sit inside a "maps" folder entry, so the extracted demos
        // are named from the last part of each entry path.
        ASSERT_TRUE(rar_store::write_archive(dir_ / "match.rar", rar_store::Version::Rar5,
                                             {{"maps", "", rar_store::Entry::Kind::Folder},
                                              {"maps/alpha-vs-beta-m1-ancient.dem", "HL2DEMO ancient"},
                                              {"maps/alpha-vs-beta-m2-mirage.dem", "HL2DEMO mirage"}}));
        // The site is created here but started only after every route below is registered.
        site_ = std::make_unique<HttpsSite>(dir_ / "site");
        auto& server = site_->server();
        // The handler keeps only the pointer, so the HTML passed in must outlive the server;
        // string literals do.
        const auto page = [](const char* html) {
            return [html](const httplib::Request&, httplib::Response& res) { res.set_content(html, "text/html"); };
        };
        // This RAR4 archive keeps three demos at the top level. It is served under the attachment
        // name "series.rar", so the result names come from the archive entries and not from the
        // download name.
        ASSERT_TRUE(rar_store::write_archive(dir_ / "three.rar", rar_store::Version::Rar4,
                                             {{"alpha-vs-beta-m1-ancient.dem", "HL2DEMO ancient"},
                                              {"alpha-vs-beta-m2-mirage.dem", "HL2DEMO mirage"},
                                              {"alpha-vs-beta-m3-nuke.dem", "HL2DEMO nuke"}}));
        server.Get("/matches/1/final", page(kStartsDownload));
        server.Get("/matches/2/series", page(R"(<!doctype html><script>location.href = '/files/three.rar';</script>)"));
        // The archive is read from disk on every request, so the request counter shows each real
        // download.
        server.Get("/files/three.rar", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"series.rar\"");
            res.set_content(read_file(dir_ / "three.rar"), "application/x-rar-compressed");
        });
        // Two demos of a shared stem, in either order in the archive.
        for (const char* order : {"new-first", "old-first"}) {
            std::vector<rar_store::Entry> entries = {{"m1-ancient.dem", "HL2DEMO ancient"},
                                                     {"m1-ancient-old.dem", "HL2DEMO old"}};
            // The swap produces the "old-first" order, with the "-old" demo stored first.
            if (std::string_view(order) == "old-first") std::swap(entries[0], entries[1]);
            ASSERT_TRUE(
                rar_store::write_archive(dir_ / fmt::format("{}.rar", order), rar_store::Version::Rar5, entries));
        }
        // The capture group chooses which archive the page redirects to; req.matches[1] holds the
        // group's text.
        server.Get(R"(/pair/(new-first|old-first))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(
                fmt::format("<!doctype html><script>location.href = '/files/{}.rar';</script>", req.matches[1].str()),
                "text/html");
        });
        server.Get(R"(/files/(new-first|old-first)\.rar)", [this](const httplib::Request& req, httplib::Response& res) {
            // Both orders are served under one attachment name, so only their entry order differs.
            res.set_header("Content-Disposition", "attachment; filename=\"pair.rar\"");
            res.set_content(read_file(dir_ / fmt::format("{}.rar", req.matches[1].str())),
                            "application/x-rar-compressed");
        });
        // This page never starts a download; the timeout and cancel tests use it.
        server.Get("/quiet", page("<!doctype html><p>no download here</p>"));
        server.Get("/files/match.rar", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Content-Disposition", "attachment; filename=\"../../site-name.rar\"");
            res.set_content(read_file(dir_ / "match.rar"), "application/x-rar-compressed");
        });
        site_->start();
        fs::create_directories(dir_ / "Demos");
        settings_ = {.demos_dir = dir_ / "Demos",
                     .base_url = site_->url("localhost", ""),
                     .fetch_record = dir_ / "fetched-demos.json"};
    }

    // Runs `scenario` beside the GTK main loop of a shell that trusts the site.
    void with_shell(const std::function<void(webview::Shell&)>& scenario) {
        // The shell trusts the site's own certificate for localhost only.
        auto shell = webview::create_gtk_shell({.permissions = {.apex_domain = "reelvane.invalid"},
                                                .trusted_certificates = {{"localhost", dir_ / "site/cert.pem"}}});
        ASSERT_TRUE(shell) << shell.error();
        // worker is declared outside the run callback so that it outlives the callback; it is
        // joined after run returns.
        std::thread worker;
        auto ran = (*shell)->run([&]() -> std::expected<void, std::string> {
            webview::WindowConfig main{.label = "main", .title = "main", .visible = false, .url = "about:blank"};
            // If the window cannot be created, the error is returned before any worker starts,
            // which is why the join below checks joinable().
            if (auto created = (*shell)->create_window(main, {}); !created) return created;
            // The scenario runs on its own thread and may block on downloads. It closes "main"
            // when it is done.
            worker = std::thread([&] {
                scenario(**shell);
                (void)(*shell)->close_window("main");
            });
            return {};
        });
        // The join comes before the ASSERT, because a failed assertion returns early and
        // destroying a joinable std::thread calls std::terminate.
        if (worker.joinable()) worker.join();
        ASSERT_TRUE(ran) << ran.error();
    }

    // Fetches one item whose demo_file is the wanted name. Every progress callback is appended to
    // events_, so a test can compare the whole sequence of events or check that there were none.
    std::expected<fs::path, std::string> fetch(webview::Shell& shell, const std::string& link,
                                               const std::string& wanted) {
        return download_from_site(
            shell, settings_, state_, cancel_, {{"demo_file", wanted}}, link,
            [&](int percent, const std::string& message) { events_.emplace_back(percent, message); });
    }
    std::vector<std::string> demos_listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_ / "Demos")) names.push_back(entry.path().filename());
        // Sorting is needed because directory_iterator returns entries in no specified order.
        std::sort(names.begin(), names.end());
        return names;
    }

    ScratchDir dir_;
    std::unique_ptr<HttpsSite> site_;
    SiteDownloadSettings settings_;
    // state_ persists across fetches within a test. The tests inspect its demo_cache, keyed by
    // link, and its downloaded_files list.
    FetchedDemos state_;
    // cancel_ is atomic because another thread sets it while fetch is waiting.
    std::atomic<bool> cancel_{false};
    std::vector<std::pair<int, std::string>> events_;
};

TEST_F(SiteDownload, DownloadsUnpacksAndServesTheSecondItemFromTheCache) {
    with_shell([&](webview::Shell& shell) {
        // The wanted name is a Windows path that shares only the map "mirage" with the archive
        // entry alpha-vs-beta-m2-mirage.dem, and that entry is the one the test expects.
        const auto first = fetch(shell, "/matches/1/final", "D:\\demos\\final_mirage.dem");
        ASSERT_TRUE(first) << first.error();
        EXPECT_EQ(*first, dir_ / "Demos/alpha-vs-beta-m2-mirage.dem");
        EXPECT_EQ(read_file(*first), "HL2DEMO mirage");
        EXPECT_EQ(events_,
                  (std::vector<std::pair<int, std::string>>{
                      {50, "Downloading demo (HLTV)..."}, {92, "Extracting demo..."}, {100, "Demo downloaded"}}));
        EXPECT_FALSE(shell.has_window("hltvdl0"));

        events_.clear();
        // The second item comes from the cache: no progress events are sent, and the site sees no
        // new requests.
        const auto second = fetch(shell, "/matches/1/final", "final_ancient.dem");
        ASSERT_TRUE(second) << second.error();
        EXPECT_EQ(*second, dir_ / "Demos/alpha-vs-beta-m1-ancient.dem");
        EXPECT_TRUE(events_.empty());
    });
    // One page request and one archive request in total across the two fetches.
    EXPECT_EQ(site_->requests("/matches/1/final"), 1);
    EXPECT_EQ(site_->requests("/files/match.rar"), 1);
    // Both demos moved in and listed for the queue's end; nothing else is left.
    EXPECT_EQ(demos_listing(),
              (std::vector<std::string>{"alpha-vs-beta-m1-ancient.dem", "alpha-vs-beta-m2-mirage.dem"}));
    // Both extracted demos are recorded, and the cache for this link holds both of them.
    EXPECT_EQ(state_.downloaded_files.with_lock([](auto& files) { return files.size(); }), 2u);
    EXPECT_EQ(state_.demo_cache.with_lock([](auto& cache) { return cache["/matches/1/final"].size(); }), 2u);
}

TEST_F(SiteDownload, FailuresLeaveNoFileBehind) {
    // A demo of the same name is already there: it stays, the new one gets another name.
    testing_support::write_file(dir_ / "Demos/alpha-vs-beta-m2-mirage.dem", "the user's own");
    with_shell([&](webview::Shell& shell) {
        // A link without a leading slash still joins the base and reaches the archive, but no
        // entry matches "other.dem".
        const auto unmatched = fetch(shell, "matches/1/final", "other.dem");
        ASSERT_FALSE(unmatched);
        EXPECT_EQ(unmatched.error(), "no se encontró el demo pedido (other.dem) en el .rar");

        // 100 bytes is less than the archive's size, so this download is refused. settings_ is
        // read on each fetch, so the new cap applies from here on.
        settings_.max_archive_bytes = 100;
        // A full https address is used as it is.
        const auto too_large = fetch(shell, site_->url("localhost", "/matches/1/final"), "x_mirage.dem");
        ASSERT_FALSE(too_large);
        EXPECT_EQ(too_large.error(), "la descarga del demo falló (webview)");

        // A 3-second limit makes the page that never downloads time out quickly.
        settings_.wait_limit = 3s;
        const auto quiet = fetch(shell, "/quiet", "x.dem");
        ASSERT_FALSE(quiet);
        EXPECT_EQ(quiet.error(), "timeout esperando la descarga de HLTV (Cloudflare/challenge)");

        // Only this plain http link is rejected as an invalid URL, while the https links above
        // reach the site.
        const auto plain = fetch(shell, "http://localhost:1/matches/1/final", "x.dem");
        ASSERT_FALSE(plain);
        EXPECT_TRUE(plain.error().starts_with("URL inválida 'http://localhost:1/matches/1/final': ")) << plain.error();
    });
    // The user's file is left untouched. The listing shows the archive's mirage demo beside it
    // under " (2)", and nothing else, such as a partial archive, is left behind.
    EXPECT_EQ(read_file(dir_ / "Demos/alpha-vs-beta-m2-mirage.dem"), "the user's own");
    EXPECT_EQ(demos_listing(),
              (std::vector<std::string>{"alpha-vs-beta-m1-ancient.dem", "alpha-vs-beta-m2-mirage (2).dem",
                                        "alpha-vs-beta-m2-mirage.dem"}));
    // Two archive requests; the quiet page and the rejected http link make none.
    EXPECT_EQ(site_->requests("/files/match.rar"), 2);
}

// Demos of the same names are already there (the user's own, or left by a cancelled job
// that is not known any more): each item still gets the demo it names from this archive.
TEST_F(SiteDownload, SameNamedDemosInTheFolderDoNotChangeThePick) {
    // The folder already holds a user's file under each of the three demo names.
    for (const char* map : {"m1-ancient", "m2-mirage", "m3-nuke"})
        testing_support::write_file(dir_ / "Demos" / fmt::format("alpha-vs-beta-{}.dem", map), "the user's own");
    with_shell([&](webview::Shell& shell) {
        // The names are asked for in a different order from the archive's. Each request still gets
        // its own demo saved under a " (2)" name.
        for (const char* map : {"m1-ancient", "m3-nuke", "m2-mirage"}) {
            SCOPED_TRACE(map);
            const auto demo = fetch(shell, "/matches/2/series", fmt::format("alpha-vs-beta-{}.dem", map));
            ASSERT_TRUE(demo) << demo.error();
            EXPECT_EQ(*demo, dir_ / "Demos" / fmt::format("alpha-vs-beta-{} (2).dem", map));
            // substr(3) drops "m1-" and the like, so for example "m1-ancient" expects the content
            // "HL2DEMO ancient".
            EXPECT_EQ(read_file(*demo), fmt::format("HL2DEMO {}", std::string_view(map).substr(3)));
        }
    });
    for (const char* map : {"m1-ancient", "m2-mirage", "m3-nuke"})
        EXPECT_EQ(read_file(dir_ / "Demos" / fmt::format("alpha-vs-beta-{}.dem", map)), "the user's own");
    // A single archive download serves all three items.
    EXPECT_EQ(site_->requests("/files/three.rar"), 1);
}

// No demo has the wanted name: the one closer to it is taken, whatever the archive's order.
TEST_F(SiteDownload, TheCloserOfTwoDemosOfASharedStem) {
    with_shell([&](webview::Shell& shell) {
        for (const char* order : {"new-first", "old-first"}) {
            SCOPED_TRACE(order);
            // No entry is named "alpha-vs-beta-m1-ancient.dem", so "m1-ancient.dem" must win over
            // "m1-ancient-old.dem" whichever of them comes first.
            const auto demo = fetch(shell, fmt::format("/pair/{}", order), "alpha-vs-beta-m1-ancient.dem");
            ASSERT_TRUE(demo) << demo.error();
            EXPECT_EQ(read_file(*demo), "HL2DEMO ancient");
            // The exact name "m1-ancient-old.dem" must get the old demo, not the shorter name it
            // contains.
            const auto old = fetch(shell, fmt::format("/pair/{}", order), "m1-ancient-old.dem");
            ASSERT_TRUE(old) << old.error();
            EXPECT_EQ(read_file(*old), "HL2DEMO old");
        }
    });
}

// A later job (an empty cache) takes the demos that an earlier one fetched from the same
// link and left, without a window; a demo that went meanwhile is fetched again in its place.
TEST_F(SiteDownload, ALaterJobReusesTheDemosOfTheSameLink) {
    with_shell([&](webview::Shell& shell) {
        const auto first = fetch(shell, "/matches/2/series", "alpha-vs-beta-m3-nuke.dem");
        ASSERT_TRUE(first) << first.error();

        // Clearing both in-memory lists makes the next fetch look like a new job that knows
        // nothing of the first.
        state_.demo_cache.with_lock([](auto& cache) { cache.clear(); });
        state_.downloaded_files.with_lock([](auto& files) { files.clear(); });
        events_.clear();
        const auto again = fetch(shell, "/matches/2/series", "alpha-vs-beta-m1-ancient.dem");
        ASSERT_TRUE(again) << again.error();
        // The demo is returned from where the first job left it. There are no events, the
        // downloaded list holds all three demos again, and the archive count stays at 1.
        EXPECT_EQ(*again, dir_ / "Demos/alpha-vs-beta-m1-ancient.dem");
        EXPECT_TRUE(events_.empty());
        EXPECT_EQ(state_.downloaded_files.with_lock([](auto& files) { return files.size(); }), 3u);
        EXPECT_EQ(site_->requests("/files/three.rar"), 1);

        state_.demo_cache.with_lock([](auto& cache) { cache.clear(); });
        // The file is removed and the cache is cleared, so the next fetch must download the
        // archive again and put mirage back under its own name.
        fs::remove(dir_ / "Demos/alpha-vs-beta-m2-mirage.dem");
        const auto refetched = fetch(shell, "/matches/2/series", "alpha-vs-beta-m2-mirage.dem");
        ASSERT_TRUE(refetched) << refetched.error();
        EXPECT_EQ(*refetched, dir_ / "Demos/alpha-vs-beta-m2-mirage.dem");
    });
    EXPECT_EQ(site_->requests("/files/three.rar"), 2);
    EXPECT_EQ(demos_listing(), (std::vector<std::string>{"alpha-vs-beta-m1-ancient.dem", "alpha-vs-beta-m2-mirage.dem",
                                                         "alpha-vs-beta-m3-nuke.dem"}));
}

TEST_F(SiteDownload, ACancelEndsTheWaitAndABadNameOpensNoWindow) {
    // With a 300-second limit, only the cancel after 500 ms can end the wait; the 60-second bound
    // checks that it did.
    settings_.wait_limit = 300s;
    with_shell([&](webview::Shell& shell) {
        const auto started = std::chrono::steady_clock::now();
        std::thread canceller([&] {
            std::this_thread::sleep_for(500ms);
            cancel_ = true;
        });
        const auto quiet = fetch(shell, "/quiet", "x.dem");
        canceller.join();
        ASSERT_FALSE(quiet);
        EXPECT_EQ(quiet.error(), "cancelado");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);

        cancel_ = false;
        const auto bad = fetch(shell, "/matches/1/final", std::string("final\0.dem", 10));
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error(), "nombre de demo no válido: final\\u0000.dem");
        // The test expects each of these to be refused as an invalid demo name: a bare ".dem",
        // "..." and a 4000-character name.
        for (const std::string& name : {std::string(".dem"), std::string("..."), std::string(4000, 'x')}) {
            const auto refused = fetch(shell, "/matches/1/final", name);
            ASSERT_FALSE(refused) << name.size();
            EXPECT_TRUE(refused.error().starts_with("nombre de demo no válido: ")) << refused.error();
        }
    });
    // Zero page requests: every bad name is refused before "/matches/1/final" is loaded, and the
    // cancelled fetch only loaded "/quiet".
    EXPECT_EQ(site_->requests("/matches/1/final"), 0);
    EXPECT_TRUE(demos_listing().empty());
}

}  // namespace
}  // namespace reelvane::downloads
