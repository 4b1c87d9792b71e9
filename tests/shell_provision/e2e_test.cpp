// The whole start of the program built against the stand-in site, under a display:
// downloads, server choice and the web application's first answered call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support.h"

namespace reelvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// FullStart copies the built program and its module files into a fresh `app` folder under a
// temporary root, then starts the site process. Each test then launches the program and reads what
// happened from the site's request log.
class FullStart : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests skip rather than fail when no display is set.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
        fs::create_directories(app_dir());
        fs::copy_file(REELVANE_DEVSITE_APP, program());
        // Each module file is copied beside the program under its own file name.
        for (const fs::path file : {REELVANE_DEVSITE_MODULE, REELVANE_WINDOW_MODULE, STDERR_DRAIN})
            fs::copy_file(file, app_dir() / file.filename());
        // Every test begins with a site started with no extra flags. A test that needs flags
        // restarts the site through start_site.
        start_site({});
    }

    void start_site(std::vector<std::string> extra) {
        // Before a new site is spawned, the running one is killed and reaped, so the two never run
        // at once.
        if (site_) {
            site_->kill();
            site_->wait();
        }
        // The site writes every request it serves to log(). The tests count and search that file's
        // text.
        std::vector<std::string> argv = {DEVSITE_BIN, "--site", DEVSITE_SITE_DIR, "--log", log().string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        auto site = platform::ChildProcess::spawn(
            {.argv = std::move(argv), .out = platform::Stdio::Null, .err = platform::Stdio::Null});
        ASSERT_TRUE(site) << site.error();
        site_ = std::move(*site);
        // The site logs nothing before its first request; ready once it answers, however
        // long its start takes; it ends at once when its ports are taken.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The wait ends at the first of three events: the site exits, it answers, or 60 seconds
        // pass. It polls every 50 ms.
        while (site_->running() && !site_answers() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // A site that exited during the wait is read as busy ports, so the test is skipped, not
        // failed.
        if (!site_->running()) GTEST_SKIP() << "the stand-in site's ports are taken (is ./dev run active?)";
        ASSERT_TRUE(site_answers()) << "the stand-in site did not answer";
    }

    bool site_answers() {
        httplib::Client client("127.0.0.1", 47611);
        // The manifest query carries the build's version. Any HTTP response, whatever its status,
        // makes the result true; only a failed connection gives false.
        return static_cast<bool>(client.Get("/__devsite/manifest?version=" REELVANE_VERSION));
    }
    fs::path app_dir() const { return root.path() / "app"; }
    fs::path program() const { return app_dir() / "reelvane-devsite"; }
    fs::path log() const { return root.path() / "requests.log"; }

    // Starts the program and waits until its page reports the answer of its first call,
    // and then until `also` holds (when given).
    void start_and_wait(int answers_before, std::function<bool()> also = {}) {
        auto started = platform::ChildProcess::spawn({.argv = {program().string()}});
        ASSERT_TRUE(started) << started.error();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        // The loop polls until the count of answered lines rises above answers_before. It also
        // stops when 90 seconds pass or the program exits. A second start passes 1, because the
        // first start already left one such line.
        while (count_of(read_file(log()), "eu GET /2d/answered?ok=true") == answers_before &&
               std::chrono::steady_clock::now() < deadline && (*started)->running())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Exactly one new answered line is expected, so a start that answered twice also fails.
        // The whole log is printed on failure.
        EXPECT_EQ(count_of(read_file(log()), "eu GET /2d/answered?ok=true"), answers_before + 1) << read_file(log());
        // The wait for `also` shares the same 90-second deadline, so time spent on the first
        // answer shrinks its budget.
        while (also && !also() && std::chrono::steady_clock::now() < deadline && (*started)->running())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        (*started)->kill();
        (*started)->wait();
    }

    TempDir root;
    std::unique_ptr<platform::ChildProcess> site_;
};

TEST_F(FullStart, FirstStartInstallsEverythingAndSecondDownloadsNothing) {
    start_and_wait(0);
    const std::string first = read_file(log());
    for (const char* download :
         {"installers GET /overdeck.exe 200", "installers GET /OBS.zip 200", "installers GET /ffmpeg-7.1.5.zip 200"})
        EXPECT_THAT(first, HasSubstr(download));
    EXPECT_THAT(first, HasSubstr("eu GET /2d 200"));
    EXPECT_TRUE(fs::is_regular_file(app_dir() / "overdeck"));
    EXPECT_TRUE(fs::is_regular_file(app_dir() / "OBS/bin/64bit/obs"));
    EXPECT_TRUE(fs::is_regular_file(app_dir() / "ffmpeg/ffmpeg"));
    EXPECT_EQ(read_file(app_dir() / "ffmpeg/version.txt"), "7.1.5");
    const auto config = nlohmann::json::parse(read_file(app_dir() / "config.json"));
    EXPECT_EQ(config["server"]["last_auto"], "eu");

    // The log's size after the first start marks where the second start's lines begin.
    const auto before = first.size();
    start_and_wait(1);
    const std::string second = read_file(log()).substr(before);
    // The second start must fetch no installer and no zip with a 200. It still asks for
    // latest.json and loads the page.
    EXPECT_THAT(second, Not(HasSubstr(".exe")));
    EXPECT_THAT(second, Not(HasSubstr(".zip 200")));
    EXPECT_THAT(second, HasSubstr("installers GET /latest.json 200"));
    EXPECT_THAT(second, HasSubstr("eu GET /2d 200"));
}

// The stand-in web application is a console of the page methods: given the demos, it
// points the demo library at them by itself.
TEST_F(FullStart, ConsolePointsTheDemoLibraryAtTheGivenDemos) {
    // The folder name contains a space, so the path reaches the program with it intact.
    const fs::path demos = root.path() / "shared demos";
    fs::create_directories(demos);
    write_file(demos / "match.dem", "x");
    start_site({"--demos", demos.string()});
    auto demo_folders = [this] {
        // Parsing without exceptions turns a missing or half-written config.json into a discarded
        // value. The lambda then returns null instead of throwing while the program is still
        // writing.
        auto config = nlohmann::json::parse(read_file(app_dir() / "config.json"), nullptr, false);
        return config.is_object() && config.contains("demo_folders") ? config["demo_folders"] : nlohmann::json();
    };
    // The wait goes on until demo_folders is exactly a one-element array holding the demos path.
    start_and_wait(0, [&] { return demo_folders() == nlohmann::json::array({demos.string()}); });
    EXPECT_EQ(demo_folders(), nlohmann::json::array({demos.string()}));
    EXPECT_THAT(read_file(log()), HasSubstr("eu GET /2d/devsite.json 200"));
}

}  // namespace
}  // namespace reelvane::test
