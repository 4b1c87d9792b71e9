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
using testing_support::HttpsSite;
using testing_support::make_localhost_certificate;
using testing_support::read_file;
using testing_support::stop_and_join;
using testing_support::ScratchDir;
using testing_support::write_file;

TEST(DirectStorageUrl, OnlyHttpsOnTheDomainOrItsSubdomains) {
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
    EXPECT_FALSE(is_direct_storage_url("https://s3.example/a.7z", ""));
}

TEST(DemoTargetName, FromMapIdOrTheDemoFileName) {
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
    for (const auto& [item, name] : cases) EXPECT_EQ(demo_target_name(item), name) << item.dump();

    // A NUL or another control character anywhere in the text: no such file name exists.
    const std::vector<std::pair<nlohmann::json, std::string>> refused = {
        {{{"demo_file", std::string("final\0.dem", 10)}}, "final\\u0000.dem"},
        {{{"demo_file", std::string("\0", 1)}}, "\\u0000"},
        {{{"demo_file", "dir\n/final.dem"}}, "dir\\n/final.dem"},
        {{{"demo", "final\x7f.dem"}}, "final\\u007f.dem"},
    };
    for (const auto& [item, shown] : refused) {
        const auto name = demo_target_name(item);
        ASSERT_FALSE(name) << item.dump();
        EXPECT_EQ(name.error(), "nombre de demo no válido: " + shown);
    }
}

TEST(FreeDemoPath, TheNextFreeNumberUntilACancel) {
    ScratchDir dir;
    std::atomic<bool> cancel{false};
    write_file(dir / "a.dem", "x");
    fs::create_symlink(dir / "gone.dem", dir / "a (2).dem");
    EXPECT_EQ(free_demo_path(dir.path(), "a.dem", cancel), dir / "a (3).dem");
    EXPECT_EQ(free_demo_path(dir.path(), "b.dem", cancel), dir / "b.dem");
    cancel = true;
    EXPECT_EQ(free_demo_path(dir.path(), "b.dem", cancel), std::unexpected(std::string(kCancelled)));
}

TEST(FindFirstDem, FilesBeforeSubFoldersNoLinksDepthLimited) {
    ScratchDir dir;
    write_file(dir / "a/sub/inner.dem", "x");
    write_file(dir / "a/notes.txt", "x");
    write_file(dir / "a/root.Dem", "x");
    EXPECT_EQ(find_first_dem(dir / "a"), dir / "a/root.Dem");

    write_file(dir / "b/elsewhere/far.dem", "x");
    fs::create_directories(dir / "b/only");
    fs::create_directory_symlink(dir / "b/elsewhere", dir / "b/only/link");
    fs::create_symlink(dir / "b/elsewhere/far.dem", dir / "b/only/file.dem");
    EXPECT_EQ(find_first_dem(dir / "b/only"), std::nullopt);

    write_file(dir / "c/1/2/3/deep.dem", "x");
    EXPECT_EQ(find_first_dem(dir / "c", 2), std::nullopt);
    EXPECT_EQ(find_first_dem(dir / "c", 3), dir / "c/1/2/3/deep.dem");
    EXPECT_EQ(find_first_dem(dir / "missing"), std::nullopt);
}

// The loopback https site serving 7z archives made by the 7z program, beside a plain
// http server that must never be asked.
class DirectDownload : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        site_dir_ = new fs::path(fs::temp_directory_path() / ("direct_download_" + std::to_string(::getpid())));
        ASSERT_TRUE(make_localhost_certificate(*site_dir_));
        // Random bytes so the archive stays large enough for many pieces.
        const std::string make_archives =
            "cd '" + site_dir_->string() +
            "' && mkdir -p in/sub && head -c 3000000 /dev/urandom > in/match.dem && echo inner > in/sub/other.dem"
            " && echo notes > in/readme.txt && cd in && 7z a -t7z -bd -m0=Copy ../demos.7z readme.txt sub match.dem"
            " >/dev/null && 7z a -t7z -bd ../none.7z readme.txt >/dev/null";
        ASSERT_EQ(std::system(make_archives.c_str()), 0);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*site_dir_);
        delete site_dir_;
    }

    void SetUp() override {
        site_ = std::make_unique<HttpsSite>(*site_dir_);
        auto* server = &site_->server();
        archive_ = read_file(*site_dir_ / "demos.7z");
        server->Get("/demos.7z", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(archive_, "application/x-7z-compressed");
        });
        server->Get("/none.7z", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(read_file(*site_dir_ / "none.7z"), "application/x-7z-compressed");
        });
        server->Get("/corrupt.7z", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(archive_.substr(0, archive_.size() / 3), "application/x-7z-compressed");
        });
        server->Get("/chunked.7z", [&](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/x-7z-compressed", [&](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= archive_.size()) {
                    sink.done();
                    return true;
                }
                return sink.write(archive_.data() + offset, std::min<std::size_t>(65536, archive_.size() - offset));
            });
        });
        server->Get("/to-https", [&](const httplib::Request&, httplib::Response& res) {
            res.set_redirect(url("/demos.7z"));
        });
        server->Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("http://s3.localhost:" + std::to_string(plain_port_) + "/demos.7z");
        });
        server->Get("/to-relative", [&](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("/to-https");
        });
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
        plain_port_ = plain_.bind_to_any_port("127.0.0.1");
        plain_thread_ = std::thread([&] { plain_.listen_after_bind(); });
        fs::create_directories(demos_ / "Demos");
    }
    void TearDown() override {
        site_->stop();
        stop_and_join(plain_, plain_thread_);
    }

    std::string url(const std::string& path) const { return site_->url("s3.localhost", path); }

    std::expected<fs::path, std::string> fetch(const std::string& link, nlohmann::json item = {{"map_id", 42}}) {
        item["demo_link"] = link;
        const DirectDownloadSettings settings{.demos_dir = demos_ / "Demos",
                                              .storage_domain = "localhost",
                                              .total_timeout = std::chrono::seconds(20),
                                              .ca_file = *site_dir_ / "cert.pem",
                                              .fetch_record = demos_ / "fetched-demos.json",
                                              .max_archive_bytes = max_archive_bytes_};
        return download_direct_demo(settings, fetched_, cancel_, item, [&](int percent, const std::string& message) {
            events_.emplace_back(percent, message);
            if (cancel_at_ && percent >= *cancel_at_) cancel_ = true;
        });
    }
    std::vector<std::string> demos_listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(demos_ / "Demos")) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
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
    std::uint64_t max_archive_bytes_ = std::uint64_t{4} << 30;
};
fs::path* DirectDownload::site_dir_ = nullptr;

TEST_F(DirectDownload, DownloadsUnpacksAndReportsProgress) {
    const auto demo = fetch(url("/demos.7z"));
    ASSERT_TRUE(demo) << demo.error();
    EXPECT_EQ(*demo, demos_ / "Demos/42.dem");
    EXPECT_EQ(read_file(*demo), read_file(*site_dir_ / "in/match.dem"));  // the root demo before sub/
    EXPECT_EQ(demos_listing(), std::vector<std::string>{"42.dem"});
    EXPECT_EQ(fetched_.downloaded_files.with_lock([](auto& files) { return files; }),
              std::vector<fs::path>{demos_ / "Demos/42.dem"});

    ASSERT_GE(events_.size(), 5u);
    for (std::size_t i = 0; i + 2 < events_.size(); ++i) {
        EXPECT_EQ(events_[i].second, "Downloading demo...");
        if (i > 0) {
            EXPECT_GT(events_[i].first, events_[i - 1].first);
        }
    }
    EXPECT_EQ(events_[events_.size() - 3].first, 90);
    EXPECT_EQ(events_[events_.size() - 2], std::make_pair(92, std::string("Extracting demo...")));
    EXPECT_EQ(events_.back(), std::make_pair(100, std::string("Demo downloaded")));
    EXPECT_LE(events_.size(), 93u);
}

TEST_F(DirectDownload, WithoutALengthOnlyExtractionAndEndAreReported) {
    ASSERT_TRUE(fetch(url("/chunked.7z")));
    EXPECT_EQ(events_, (std::vector<std::pair<int, std::string>>{{92, "Extracting demo..."}, {100, "Demo downloaded"}}));
}

TEST_F(DirectDownload, FollowsRedirectsOnlyOverHttpsOnTheStorageDomain) {
    const auto relative = fetch(url("/to-relative"));
    ASSERT_TRUE(relative) << relative.error();
    EXPECT_EQ(site_->requests("/demos.7z"), 1);

    const auto plain = fetch(url("/to-http"), {{"map_id", 43}});
    ASSERT_FALSE(plain);
    EXPECT_TRUE(plain.error().starts_with("descarga: ")) << plain.error();
    EXPECT_EQ(plain_requests_, 0);

    const auto elsewhere = fetch(url("/to-other-host"), {{"map_id", 44}});
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), "descarga: redirección fuera del almacenamiento: " +
                                     site_->url("127.0.0.1", "/other.7z"));
    EXPECT_EQ(site_->requests("/other.7z"), 0);
    EXPECT_EQ(demos_listing(), std::vector<std::string>{"42.dem"});
}

TEST_F(DirectDownload, RefusesABodyOverTheCap) {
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
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(site_->requests("/demos.7z"), 1);
    EXPECT_EQ(fetched_.downloaded_files.with_lock([](auto& files) { return files; }), std::vector<fs::path>{*first});
    EXPECT_EQ(fetch(url("/demos.7z")), *first);
    EXPECT_EQ(fetched_.downloaded_files.with_lock([](auto& files) { return files.size(); }), 1u);

    // The user put a file of their own there: it is neither taken nor replaced.
    write_file(*first, "the user's own demo");
    const auto fresh = fetch(url("/demos.7z"));
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(*fresh, demos_ / "Demos/42 (2).dem");
    EXPECT_EQ(read_file(*first), "the user's own demo");

    // Once a job's end removed its demo, the next fetch places one again where it was.
    fs::remove(*fresh);
    EXPECT_EQ(fetch(url("/demos.7z")), *fresh);
    EXPECT_EQ(fetch(url("/demos.7z")), *fresh);
    EXPECT_EQ(site_->requests("/demos.7z"), 3);
    EXPECT_EQ(demos_listing(), (std::vector<std::string>{"42 (2).dem", "42.dem"}));
}

TEST_F(DirectDownload, ANameWithANulFailsBeforeAnyRequest) {
    const auto result = fetch(url("/demos.7z"), {{"demo_file", std::string("final\0.dem", 10)}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "nombre de demo no válido: final\\u0000.dem");
    EXPECT_EQ(site_->requests("/demos.7z"), 0);
}

TEST_F(DirectDownload, RefusesLinksOffTheStorageDomain) {
    for (const std::string& link : {"http://s3.localhost:" + std::to_string(plain_port_) + "/demos.7z",
                                   std::string("https://evil-s3.example/demos.7z"),
                                   std::string("https://s3.example.attacker/demos.7z"),
                                   std::string("https://localhost.attacker.test/demos.7z")}) {
        const auto result = fetch(link);
        ASSERT_FALSE(result) << link;
        EXPECT_EQ(result.error(), "Descarga de HLTV todavía no soportada");
    }
    EXPECT_EQ(plain_requests_, 0);
    EXPECT_TRUE(demos_listing().empty());
}

TEST_F(DirectDownload, CancelInTheMiddleLeavesNoFile) {
    cancel_at_ = 20;
    const auto result = fetch(url("/demos.7z"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelado");
    EXPECT_LT(events_.back().first, 90);
    EXPECT_TRUE(demos_listing().empty());
}

TEST_F(DirectDownload, FailuresLeaveNoFileBehind) {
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
    EXPECT_EQ(*demo, demos_ / "Demos/42 (3).dem");
    EXPECT_EQ(read_file(demos_ / "Demos/42.dem"), "the user's own demo");
    EXPECT_EQ(read_file(demos_ / "Demos/42 (2).dem"), "another");
    EXPECT_EQ(fetched_.downloaded_files.with_lock([](auto& files) { return files; }), std::vector<fs::path>{*demo});
}

}  // namespace
}  // namespace reelvane::downloads
