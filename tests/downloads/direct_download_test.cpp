/*
 * Tests the direct demo download: which links count as storage links, how an item's fields give
 * the target file name and which names are refused, and the whole fetch, unpack and placement path
 * against a local https site. The fixture builds its 7z archives once per suite and serves them
 * over TLS on s3.localhost, with routes that answer in chunks, stall, truncate or redirect; a
 * plain http server beside it must never see a request. Every fetch goes through
 * download_direct_demo with the fixture's settings, its FetchedDemos record, its cancel flag and a
 * callback that stores each progress event.
 */
#include "downloads/direct_download.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "https_site.h"
#include "scratch_dir.h"

namespace reelvane::downloads {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HttpsSite;
using testing_support::make_localhost_certificate;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::stop_and_join;
using testing_support::write_file;

TEST(DirectStorageUrl, OnlyHttpsOnTheDomainOrItsSubdomains) {
    // The scheme must be https, and the host must be the domain itself or end in "." plus the
    // domain, in any letter case; a port is allowed. A prefix that merely looks alike, a longer
    // suffix, the domain before an "@" or inside the path, and a link with no scheme all fail.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"https://s3.example/demos/a.7z", true},
        {"https://eu.s3.example:8443/a.7z", true},
        {"https://S3.Example/a.7z", true},
        {"http://s3.example/a.7z", false},
        {"ftp://s3.example/a.7z", false},
        {"https://evil-s3.example/a.7z", false},
        {"https://s3.example.attacker/a.7z", false},
        {"https://s3.example@attacker.test/a.7z", false},
        {"https://attacker.test/s3.example/a.7z", false},
        {"s3.example/a.7z", false},
        {"", false},
    };
    for (const auto& [link, direct] : cases) EXPECT_EQ(is_direct_storage_url(link, "s3.example"), direct) << link;
    // An empty storage domain matches no link.
    EXPECT_FALSE(is_direct_storage_url("https://s3.example/a.7z", ""));
}

TEST(DemoTargetName, FromMapIdOrTheDemoFileName) {
    // An integer map_id, even a negative one, gives "<id>.dem". A string or fractional map_id is
    // skipped for demo_file's last path part, split on both "\" and "/". A non-string demo_file
    // falls through to demo, and ".dem" is added when missing. "../.." and an empty object leave
    // no usable part, giving "demo.dem".
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {{{"map_id", 123}, {"demo_file", "x.dem"}}, "123.dem"},
        {{{"map_id", -4}}, "-4.dem"},
        {{{"map_id", "123"}, {"demo_file", "C:\\demos\\final.DEM"}}, "final.DEM"},
        {{{"map_id", 1.5}, {"demo", "/a/b/match"}}, "match.dem"},
        {{{"demo_file", 7}, {"demo", "inferno.dem"}}, "inferno.dem"},
        {{{"demo_file", "../.."}}, "demo.dem"},
        {nlohmann::json::object(), "demo.dem"},
        {{{"map_id", 7}, {"demo_file", std::string("x\0.dem", 6)}}, "7.dem"},
    };
    // In the last case the map_id wins, so the demo_file with a NUL in it is never looked at and
    // no error arises.
    for (const auto& [item, name] : cases) EXPECT_EQ(demo_target_name(item), name) << item.dump();

    // The longest name the file system takes.
    EXPECT_EQ(demo_target_name({{"demo_file", std::string(251, 'x')}}), std::string(251, 'x') + ".dem");
    EXPECT_EQ(demo_target_name({{"demo_file", "a/.x.dem"}}), ".x.dem");
}

// Names no demo file can have: refused before anything is fetched.
const std::vector<std::pair<nlohmann::json, std::string>>& refused_names() {
    static const std::vector<std::pair<nlohmann::json, std::string>> refused = {
        // A NUL or another control character anywhere in the text.
        {{{"demo_file", std::string("final\0.dem", 10)}}, "final\\u0000.dem"},
        {{{"demo_file", std::string("\0", 1)}}, "\\u0000"},
        {{{"demo_file", "dir\n/final.dem"}}, "dir\\n/final.dem"},
        {{{"demo", "final\x7f.dem"}}, "final\\u007f.dem"},
        // Longer than a file name can be: the error shows its start.
        {{{"demo_file", std::string(4000, 'x')}}, std::string(40, 'x') + "… (4004 bytes, el máximo es 255)"},
        {{{"demo_file", "C:\\demos\\" + std::string(252, 'y')}},
         std::string(40, 'y') + "… (256 bytes, el máximo es 255)"},
        {{{"demo_file", std::string(39, 'a') + "é" + std::string(250, 'b')}},
         std::string(39, 'a') + "… (295 bytes, el máximo es 255)"},
        // Nothing but dots before ".dem".
        {{{"demo_file", "..."}}, "..."},
        {{{"demo_file", ".dem"}}, ".dem"},
        {{{"demo", "/demos/..DEM"}}, "/demos/..DEM"},
    };
    return refused;
}

TEST(DemoTargetName, RefusesNamesNoDemoFileCanHave) {
    for (const auto& [item, shown] : refused_names()) {
        const auto name = demo_target_name(item);
        ASSERT_FALSE(name) << item.dump();
        EXPECT_EQ(name.error(), "nombre de demo no válido: " + shown);
    }
}

// The loopback https site serving 7z archives made by the 7z program, beside a plain
// http server that must never be asked.
class DirectDownload : public ::testing::Test {
protected:
    // site_dir_ is named by process id and shared by every test of the suite; the certificate is
    // made for localhost there once.
    static void SetUpTestSuite() {
        site_dir_ = new fs::path(fs::temp_directory_path() / ("direct_download_" + std::to_string(::getpid())));
        ASSERT_TRUE(make_localhost_certificate(*site_dir_));
        // Random bytes so the archive stays large enough for many pieces.
        const std::string make_archives =
            "cd '" + site_dir_->string() +
            "' && mkdir -p in/sub && head -c 3000000 /dev/urandom > in/match.dem && echo inner > in/sub/other.dem"
            " && echo notes > in/readme.txt && cd in && 7z a -t7z -bd -m0=Copy ../demos.7z readme.txt sub match.dem"
            " >/dev/null && 7z a -t7z -bd ../none.7z readme.txt >/dev/null";
        // -m0=Copy stores the 3,000,000 random bytes without compression, so the archive stays
        // near 3 MB: many progress steps, and larger than the 1,000,000-byte cap tested below. The
        // archive lists readme.txt, sub and then match.dem; none.7z holds no .dem at all.
        ASSERT_EQ(std::system(make_archives.c_str()), 0);
        // Two demos of a shared stem, of the same size, in either order in the archive.
        const std::string make_pairs = "cd '" + site_dir_->string() +
                                       "' && mkdir pair && head -c 5000 /dev/urandom > pair/m1-ancient.dem"
                                       " && head -c 5000 /dev/urandom > pair/m1-ancient-old.dem && cd pair"
                                       " && 7z a -t7z -bd ../pair-new-first.7z m1-ancient.dem >/dev/null"
                                       " && 7z a -t7z -bd ../pair-new-first.7z m1-ancient-old.dem >/dev/null"
                                       " && 7z a -t7z -bd ../pair-old-first.7z m1-ancient-old.dem >/dev/null"
                                       " && 7z a -t7z -bd ../pair-old-first.7z m1-ancient.dem >/dev/null";
        // Each archive gets its two demos from two separate adds in opposite order, so their entry
        // order differs.
        ASSERT_EQ(std::system(make_pairs.c_str()), 0);
        // Two demos whose names differ only in letter case, in either order in the archive.
        const std::string make_namesakes = "cd '" + site_dir_->string() +
                                           "' && mkdir namesakes && head -c 5000 /dev/urandom > namesakes/Match.dem"
                                           " && head -c 5000 /dev/urandom > namesakes/match.dem && cd namesakes"
                                           " && 7z a -t7z -bd ../namesakes-upper-first.7z Match.dem >/dev/null"
                                           " && 7z a -t7z -bd ../namesakes-upper-first.7z match.dem >/dev/null"
                                           " && 7z a -t7z -bd ../namesakes-lower-first.7z match.dem >/dev/null"
                                           " && 7z a -t7z -bd ../namesakes-lower-first.7z Match.dem >/dev/null";
        ASSERT_EQ(std::system(make_namesakes.c_str()), 0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*site_dir_);
        delete site_dir_;
    }

    void SetUp() override {
        // A new site per test starts its request counts at zero. Every route is added before
        // start.
        site_ = std::make_unique<HttpsSite>(*site_dir_);
        auto* server = &site_->server();
        archive_ = read_file(*site_dir_ / "demos.7z");
        server->Get("/demos.7z", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(archive_, "application/x-7z-compressed");
        });
        server->Get("/none.7z", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(read_file(*site_dir_ / "none.7z"), "application/x-7z-compressed");
        });
        // The route's path without its leading "/" names the archive file in site_dir_.
        server->Get(R"(/(pair-new-first|pair-old-first|namesakes-upper-first|namesakes-lower-first)\.7z)",
                    [&](const httplib::Request& req, httplib::Response& res) {
                        res.set_content(read_file(*site_dir_ / req.path.substr(1)), "application/x-7z-compressed");
                    });
        // Sends its headers, then nothing until the server stops.
        server->Get("/stalls.7z", [&](const httplib::Request&, httplib::Response& res) {
            // The declared length sends a Content-Length header, but the provider writes nothing
            // and returns true, so it is called again every 10 ms; stalled_ shows that the headers
            // have gone out.
            res.set_content_provider(archive_.size(), "application/x-7z-compressed",
                                     [&](std::size_t, std::size_t, httplib::DataSink&) {
                                         stalled_ = true;
                                         std::this_thread::sleep_for(10ms);
                                         return true;
                                     });
        });
        server->Get("/corrupt.7z", [&](const httplib::Request&, httplib::Response& res) {
            // Only the first third of the archive, so 7z extraction fails on it.
            res.set_content(archive_.substr(0, archive_.size() / 3), "application/x-7z-compressed");
        });
        server->Get("/chunked.7z", [&](const httplib::Request&, httplib::Response& res) {
            // Sends 64 KiB chunks with no Content-Length, so the client cannot know the total
            // size.
            res.set_chunked_content_provider(
                "application/x-7z-compressed", [&](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= archive_.size()) {
                        sink.done();
                        return true;
                    }
                    return sink.write(archive_.data() + offset, std::min<std::size_t>(65536, archive_.size() - offset));
                });
        });
        server->Get("/to-https",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(url("/demos.7z")); });
        server->Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
            // Points at the plain server, whose request count must stay at zero.
            res.set_redirect("http://s3.localhost:" + std::to_string(plain_port_) + "/demos.7z");
        });
        server->Get("/to-relative",
                    [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("/to-https"); });
        // The certificate holds 127.0.0.1 too, which is not on the storage domain.
        server->Get("/to-other-host", [&](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(site_->url("127.0.0.1", "/other.7z"));
        });
        server->Get("/other.7z", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(archive_, "application/x-7z-compressed");
        });
        site_->start();
        plain_.Get("/demos.7z", [&](const httplib::Request&, httplib::Response& res) {
            ++plain_requests_;
            res.set_content(archive_, "application/x-7z-compressed");
        });
        // bind_to_any_port picks a free port. The listener runs on its own thread until
        // stop_and_join in TearDown.
        plain_port_ = plain_.bind_to_any_port("127.0.0.1");
        plain_thread_ = std::thread([&] { plain_.listen_after_bind(); });
        // The demos folder sits inside the scratch folder, while the fetch record sits beside it,
        // so a listing shows only demo files.
        fs::create_directories(demos_ / "Demos");
    }
    void TearDown() override {
        site_->stop();
        stop_and_join(plain_, plain_thread_);
    }

    // s3.localhost is a subdomain of the storage domain "localhost" used in fetch.
    std::string url(const std::string& path) const { return site_->url("s3.localhost", path); }

    // The item defaults to map_id 42, and the link goes in as demo_link. fetched_, cancel_ and the
    // record file persist across calls in a test, so later fetches see the earlier ones.
    std::expected<fs::path, std::string> fetch(const std::string& link, nlohmann::json item = {{"map_id", 42}}) {
        item["demo_link"] = link;
        const DirectDownloadSettings settings{.demos_dir = demos_ / "Demos",
                                              .storage_domain = "localhost",
                                              .total_timeout = total_timeout_,
                                              .stall_timeout = stall_timeout_,
                                              .ca_file = *site_dir_ / "cert.pem",
                                              .fetch_record = demos_ / "fetched-demos.json",
                                              .max_archive_bytes = max_archive_bytes_};
        return download_direct_demo(settings, fetched_, cancel_, item, [&](int percent, const std::string& message) {
            events_.emplace_back(percent, message);
            // Sets the cancel flag from inside the progress callback once the percentage reaches
            // cancel_at_.
            if (cancel_at_ && percent >= *cancel_at_) cancel_ = true;
        });
    }
    std::vector<std::string> demos_listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(demos_ / "Demos")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A name beginning ".download-" in the demos folder marks a download in progress.
    bool archive_open() const {
        return std::ranges::any_of(demos_listing(),
                                   [](const std::string& name) { return name.starts_with(".download-"); });
    }

    static fs::path* site_dir_;
    std::unique_ptr<HttpsSite> site_;
    httplib::Server plain_;
    std::thread plain_thread_;
    int plain_port_ = 0;
    std::atomic<int> plain_requests_{0};
    std::string archive_;
    ScratchDir demos_;
    FetchedDemos fetched_;
    std::atomic<bool> cancel_{false};
    std::vector<std::pair<int, std::string>> events_;
    std::optional<int> cancel_at_;
    // 4 << 30 bytes, so 4 GiB by default.
    std::uint64_t max_archive_bytes_ = std::uint64_t{4} << 30;
    std::chrono::milliseconds total_timeout_ = 20s;
    std::chrono::seconds stall_timeout_ = 60s;
    std::atomic<bool> stalled_{false};
};
fs::path* DirectDownload::site_dir_ = nullptr;

TEST_F(DirectDownload, DownloadsUnpacksAndReportsProgress) {
    const auto demo = fetch(url("/demos.7z"));
    ASSERT_TRUE(demo) << demo.error();
    EXPECT_EQ(*demo, demos_ / "Demos/42.dem");
    // match.dem at the archive's root is chosen over sub/other.dem, although sub comes first in
    // the archive.
    EXPECT_EQ(read_file(*demo), read_file(*site_dir_ / "in/match.dem"));  // the root demo before sub/
    EXPECT_EQ(demos_listing(), std::vector<std::string>{"42.dem"});
    EXPECT_EQ(fetched_.downloaded_files.with_lock([](auto& files) { return files; }),
              std::vector<fs::path>{demos_ / "Demos/42.dem"});

    ASSERT_GE(events_.size(), 5u);
    // Every event except the last two reports downloading with a strictly rising percentage.
    for (std::size_t i = 0; i + 2 < events_.size(); ++i) {
        EXPECT_EQ(events_[i].second, "Downloading demo...");
        if (i > 0) {
            EXPECT_GT(events_[i].first, events_[i - 1].first);
        }
    }
    EXPECT_EQ(events_[events_.size() - 3].first, 90);
    EXPECT_EQ(events_[events_.size() - 2], std::make_pair(92, std::string("Extracting demo...")));
    EXPECT_EQ(events_.back(), std::make_pair(100, std::string("Demo downloaded")));
    // Strictly rising whole percentages from 0 up to 90 give at most 91 download events, plus 2
    // more, for 93.
    EXPECT_LE(events_.size(), 93u);
}

TEST_F(DirectDownload, WithoutALengthOnlyExtractionAndEndAreReported) {
    ASSERT_TRUE(fetch(url("/chunked.7z")));
    // With no length, no download percentage can be computed, so only the last two events appear.
    EXPECT_EQ(events_,
              (std::vector<std::pair<int, std::string>>{{92, "Extracting demo..."}, {100, "Demo downloaded"}}));
}

TEST_F(DirectDownload, FollowsRedirectsOnlyOverHttpsOnTheStorageDomain) {
    // Both redirect hops are followed, and /demos.7z is asked only once.
    const auto relative = fetch(url("/to-relative"));
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(site_->requests("/demos.7z"), 1);

    // map_id 43 keeps this file name apart from the first fetch's; the http redirect fails before
    // the plain server is reached.
    const auto plain = fetch(url("/to-http"), {{"map_id", 43}});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().starts_with("descarga: ")) << plain.error();
    EXPECT_EQ(plain_requests_, 0);

    const auto elsewhere = fetch(url("/to-other-host"), {{"map_id", 44}});
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(),
              "descarga: redirección fuera del almacenamiento: " + site_->url("127.0.0.1", "/other.7z"));
    EXPECT_EQ(site_->requests("/other.7z"), 0);
    EXPECT_EQ(demos_listing(), std::vector<std::string>{"42.dem"});
}

TEST_F(DirectDownload, RefusesABodyOverTheCap) {
    // Both the answer with a Content-Length and the chunked one hit the same error, and no file is
    // left.
    max_archive_bytes_ = 1'000'000;  // the archive is about 3 MB
    for (const char* path : {"/demos.7z", "/chunked.7z"}) {
        const auto result = fetch(url(path));
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error(), "descarga: el archivo pasa de 1000000 bytes");
        EXPECT_TRUE(demos_listing().empty()) << path;
    }
}

TEST_F(DirectDownload, ALinkFetchedAgainReusesItsUnchangedDemo) {
    const auto first = fetch(url("/demos.7z"));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, demos_ / "Demos/42.dem");

    // A later job (its own list) with the same link, even under another name: no download.
    fetched_.downloaded_files.with_lock([](auto& files) { files.clear(); });
    events_.clear();
    EXPECT_EQ(fetch(url("/demos.7z"), {{"map_id", 7}}), *first);
    // No events and no new request: the demo comes straight from the record.
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(site_->requests("/demos.7z"), 1);
    EXPECT_EQ(fetched_.downloaded_files.with_lock([](auto& files) { return files; }), std::vector<fs::path>{*first});
    EXPECT_EQ(fetch(url("/demos.7z")), *first);
    // Asking again in the same job does not add the path to the list twice.
    EXPECT_EQ(fetched_.downloaded_files.with_lock([](auto& files) { return files.size(); }), 1u);

    // The user put a file of their own there: it is neither taken nor replaced.
    write_file(*first, "the user's own demo");
    // The changed content no longer matches the record, so a fresh download goes to the next free
    // name.
    const auto fresh = fetch(url("/demos.7z"));
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(*fresh, demos_ / "Demos/42 (2).dem");
    EXPECT_EQ(read_file(*first), "the user's own demo");

    // Once a job's end removed its demo, the next fetch places one again where it was.
    fs::remove(*fresh);
    // The freed name is taken again by a download, and the fetch after it is served from the
    // record: 1 + 1 + 1 = 3 requests.
    EXPECT_EQ(fetch(url("/demos.7z")), *fresh);
    EXPECT_EQ(fetch(url("/demos.7z")), *fresh);
    EXPECT_EQ(site_->requests("/demos.7z"), 3);
    EXPECT_EQ(demos_listing(), (std::vector<std::string>{"42 (2).dem", "42.dem"}));
}

TEST_F(DirectDownload, ABadNameFailsBeforeAnyRequest) {
    for (const auto& [item, shown] : refused_names()) {
        const auto result = fetch(url("/demos.7z"), item);
        ASSERT_FALSE(result) << item.dump();
        EXPECT_EQ(result.error(), "nombre de demo no válido: " + shown);
    }
    // Every refused name fails before any request, and none leaves a file.
    EXPECT_EQ(site_->requests("/demos.7z"), 0);
    EXPECT_TRUE(demos_listing().empty());
}

// Each item gets the demo it names, whatever the archive's order; the record hands each
// its own back; an item naming neither gets the same one from either archive.
TEST_F(DirectDownload, AnArchiveWithTwoDemosGivesEachItsOwn) {
    const std::string ancient = read_file(*site_dir_ / "pair/m1-ancient.dem");
    const std::string old = read_file(*site_dir_ / "pair/m1-ancient-old.dem");
    std::optional<std::string> unnamed;
    for (const char* path : {"/pair-new-first.7z", "/pair-old-first.7z"}) {
        SCOPED_TRACE(path);
        for (int round = 0; round < 2; ++round) {
            // The backslash path reduces to m1-ancient.dem.
            const auto first = fetch(url(path), {{"demo_file", "C:\\demos\\m1-ancient.dem"}});
            ASSERT_TRUE(first) << first.error();
            EXPECT_EQ(read_file(*first), ancient);
            const auto second = fetch(url(path), {{"demo_file", "m1-ancient-old.dem"}});
            ASSERT_TRUE(second) << second.error();
            EXPECT_EQ(read_file(*second), old);
        }
        // Four fetches over two rounds make only two requests, so the record serves the rest.
        EXPECT_EQ(site_->requests(path), 2);
        // map_id 5 names neither demo; whichever one it gets must be the same from both archives.
        const auto by_id = fetch(url(path), {{"map_id", 5}});
        ASSERT_TRUE(by_id) << by_id.error();
        if (!unnamed) unnamed = read_file(*by_id);
        EXPECT_EQ(read_file(*by_id), *unnamed);
        // Emptying the demos folder gives the second archive a clean start; the record file
        // outside it is kept.
        fs::remove_all(demos_ / "Demos");
        fs::create_directories(demos_ / "Demos");
    }
}

// Of two demos whose names differ only in letter case, each item gets the one it names
// exactly, whatever the archive's order.
TEST_F(DirectDownload, TheExactNameWinsOverACaseOnlyNamesake) {
    const std::string upper = read_file(*site_dir_ / "namesakes/Match.dem");
    const std::string lower = read_file(*site_dir_ / "namesakes/match.dem");
    for (const char* path : {"/namesakes-upper-first.7z", "/namesakes-lower-first.7z"}) {
        SCOPED_TRACE(path);
        const auto asked_lower = fetch(url(path), {{"demo_file", "match.dem"}});
        ASSERT_TRUE(asked_lower) << asked_lower.error();
        EXPECT_EQ(read_file(*asked_lower), lower);
        const auto asked_upper = fetch(url(path), {{"demo_file", "Match.dem"}});
        ASSERT_TRUE(asked_upper) << asked_upper.error();
        EXPECT_EQ(read_file(*asked_upper), upper);
        fs::remove_all(demos_ / "Demos");
        fs::create_directories(demos_ / "Demos");
    }
}

// A file of other content in the demo's place, with its size and time: downloaded again.
// So is a demo of a record written before digests.
TEST_F(DirectDownload, TheRecordRefusesASameSizeSameTimeFileOfOtherContent) {
    const auto first = fetch(url("/demos.7z"));
    ASSERT_TRUE(first) << first.error();
    const auto modified = fs::last_write_time(*first);
    // One bit flipped in the middle and the old time put back leave size and time unchanged, so
    // only the content tells the files apart.
    std::string other = read_file(*first);
    other[other.size() / 2] ^= 1;
    write_file(*first, other);
    fs::last_write_time(*first, modified);
    const auto fresh = fetch(url("/demos.7z"));
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(*fresh, demos_ / "Demos/42 (2).dem");
    EXPECT_EQ(read_file(*first), other);
    EXPECT_EQ(fetch(url("/demos.7z")), *fresh);
    EXPECT_EQ(site_->requests("/demos.7z"), 2);

    // The form written before digests: no error, the demo is fetched again.
    const auto link = url("/demos.7z");
    // The record is keyed by link, and its entry lacks a digest. It replaces the whole file and
    // points at "42 (2).dem", which is not reused, so the download goes to "(3)".
    nlohmann::json record = nlohmann::json::object();
    record[link] = nlohmann::json::array({{{"archive_name", "match.dem"},
                                           {"file", "42 (2).dem"},
                                           {"size", fs::file_size(*fresh)},
                                           {"modified", fs::last_write_time(*fresh).time_since_epoch().count()}}});
    write_file(demos_ / "fetched-demos.json", record.dump());
    const auto again = fetch(link);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, demos_ / "Demos/42 (3).dem");
    EXPECT_EQ(site_->requests("/demos.7z"), 3);
}

TEST_F(DirectDownload, ACancelEndsAStalledDownload) {
    // The 120 s total and the 60 s default stall limit both stay far away, so only the cancel can
    // end this test.
    total_timeout_ = 120s;  // neither limit ends it in this test
    std::atomic<bool> returned{false};
    // Cancels once the server stalls and the download file exists; `returned` ends the wait if
    // fetch returns first.
    std::thread canceller([&] {
        // The server stalls and the answer's headers are in (the archive is open).
        while (!returned && !(stalled_ && archive_open())) std::this_thread::sleep_for(5ms);
        cancel_ = true;
    });
    const auto result = fetch(url("/stalls.7z"));
    returned = true;
    canceller.join();
    ASSERT_FALSE(result);
    // Neither limit can have ended it: only the cancel, seen while no byte came.
    EXPECT_EQ(result.error(), "cancelado");
    EXPECT_TRUE(demos_listing().empty());
}

TEST_F(DirectDownload, AStalledServerFailsAtTheStallLimit) {
    total_timeout_ = 120s;
    // With a 2 s stall limit the error reports the rate, while the total limit stays out of reach.
    stall_timeout_ = 2s;
    const auto result = fetch(url("/stalls.7z"));
    ASSERT_FALSE(result);
    EXPECT_TRUE(stalled_);
    EXPECT_TRUE(result.error().starts_with("leyendo descarga: ")) << result.error();
    EXPECT_TRUE(result.error().ends_with(": stalled: less than a byte a second for 2 s")) << result.error();
    EXPECT_TRUE(demos_listing().empty());
}

TEST_F(DirectDownload, RefusesLinksOffTheStorageDomain) {
    // Plain http and hosts off the domain are not direct storage links, so they get the
    // unsupported-download answer, not a download error.
    for (const std::string& link :
         {"http://s3.localhost:" + std::to_string(plain_port_) + "/demos.7z",
          std::string("https://evil-s3.example/demos.7z"), std::string("https://s3.example.attacker/demos.7z"),
          std::string("https://localhost.attacker.test/demos.7z")}) {
        const auto result = fetch(link);
        ASSERT_FALSE(result) << link;
        EXPECT_EQ(result.error(), "Descarga de HLTV todavía no soportada");
    }
    EXPECT_EQ(plain_requests_, 0);
    EXPECT_TRUE(demos_listing().empty());
}

TEST_F(DirectDownload, CancelInTheMiddleLeavesNoFile) {
    // The callback sets the cancel flag at 20%, well before the 90% that ends the download phase.
    cancel_at_ = 20;
    const auto result = fetch(url("/demos.7z"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelado");
    EXPECT_LT(events_.back().first, 90);
    EXPECT_TRUE(demos_listing().empty());
}

TEST_F(DirectDownload, FailuresLeaveNoFileBehind) {
    // A 404, an archive with no .dem in it and a truncated archive, each checked by the start of
    // its error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/missing.7z", "descarga: HTTP 404 Not Found"},
        {"/none.7z", "no se encontró .dem en el archivo"},
        {"/corrupt.7z", "extraer 7z: "},
    };
    for (const auto& [path, error] : cases) {
        const auto result = fetch(url(path));
        ASSERT_FALSE(result) << path;
        EXPECT_TRUE(result.error().starts_with(error)) << result.error();
        EXPECT_TRUE(demos_listing().empty()) << path;
    }
    // An untrusted certificate is a transport error.
    auto item = nlohmann::json{{"map_id", 1}, {"demo_link", url("/demos.7z")}};
    // With no ca_file, the site's self-made certificate fails verification, so the error comes
    // from the transport.
    const auto untrusted = download_direct_demo({.demos_dir = demos_ / "Demos", .storage_domain = "localhost"},
                                                fetched_, cancel_, item, [](int, const std::string&) {});
    ASSERT_FALSE(untrusted);
    EXPECT_TRUE(untrusted.error().starts_with("descarga: ")) << untrusted.error();
}

TEST_F(DirectDownload, NeverReplacesADemoOfTheSameName) {
    write_file(demos_ / "Demos/42.dem", "the user's own demo");
    write_file(demos_ / "Demos/42 (2).dem", "another");
    const auto demo = fetch(url("/demos.7z"));
    ASSERT_TRUE(demo) << demo.error();
    // "42.dem" and "42 (2).dem" are both taken, so the demo goes to "(3)", and only that path
    // joins the job's list.
    EXPECT_EQ(*demo, demos_ / "Demos/42 (3).dem");
    EXPECT_EQ(read_file(demos_ / "Demos/42.dem"), "the user's own demo");
    EXPECT_EQ(read_file(demos_ / "Demos/42 (2).dem"), "another");
    EXPECT_EQ(fetched_.downloaded_files.with_lock([](auto& files) { return files; }), std::vector<fs::path>{*demo});
}

}  // namespace
}  // namespace reelvane::downloads
