// Webview downloads in the real webview: the main page and a tab download from a loopback
// server, the main page arms destinations through the real GTK save dialog, which the
// test answers as a user would.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "file_chooser_user.h"
#include "gtk_app_harness.h"
#include "page_site.h"
#include "shell/tabs.h"
#include "stderr_file.h"

namespace reelvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kMainPage = R"(<!doctype html><meta charset="utf-8"><script>
function start() {
  const api = window.__REELVANE__;
  if (!api) { setTimeout(start, 20); return; }
  api.event.listen('downloads:finished', (e) => fetch('/report/finished', {method: 'POST', body: JSON.stringify(e.payload)}));
  window.call = (event, id, method, payload) => {
    api.event.listen(event.replace(':call', ':result:') + id,
                     (e) => fetch('/report/' + id, {method: 'POST', body: JSON.stringify(e.payload)}));
    api.event.emit(event, {id: id, method: method, payload: payload});
  };
  fetch('/report/hello', {method: 'POST', body: 'main'});
}
start();
</script>)";

constexpr const char* kTabPage = R"(<!doctype html><script>
fetch('/report/tab', {method: 'POST', body: window.__REELVANE_TAB_LABEL__});</script>)";

void attachment(httplib::Server& server, const std::string& path, const std::string& name) {
    server.Get(path, [name](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
        response.set_content("file bytes", "application/octet-stream");
    });
}

void routes(httplib::Server& server) {
    attachment(server, "/file.bin", "file.bin");
    attachment(server, "/evil.bin", "../../evil.bin");
    // Announces a megabyte, sends a little and hangs up.
    server.Get("/broken.bin", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Disposition", "attachment; filename=\"broken.bin\"");
        response.set_content_provider(1 << 20, "application/octet-stream",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0) return false;
                                          std::string piece(1000, 'x');
                                          sink.write(piece.data(), piece.size());
                                          return true;
                                      });
    });
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WebviewDownloads : public ::testing::Test {
protected:
    WebviewDownloads() : site_("127.0.0.1", {{"/", kMainPage}, {"/tab", kTabPage}}, routes) {}

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        char pattern[] = "/tmp/reelvane-downloads-XXXXXX";
        root_ = ::mkdtemp(pattern);
        // A home of its own: the Downloads folder, and what GTK keeps of recent files.
        home_ = root_ / "home";
        fs::create_directories(home_);
        fs::create_directories(root_ / "chosen");
        ::setenv("HOME", home_.c_str(), 1);
        // The file chooser keeps its settings; here they stay in memory.
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
        for (auto [name, sub] :
             {std::pair{"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"}, {"XDG_CACHE_HOME", ".cache"}})
            ::setenv(name, (home_ / sub).c_str(), 1);
    }
    void TearDown() override {
        std::error_code ec;
        if (!root_.empty()) fs::remove_all(root_, ec);
    }

    void call(const std::string& id, const std::string& method, const nlohmann::json& payload = nullptr) {
        ASSERT_TRUE(
            harness_.shell().eval("main", fmt::format("call('downloads:call',{},{},{})", nlohmann::json(id).dump(),
                                                      nlohmann::json(method).dump(), payload.dump())));
    }
    std::string reply(const std::string& id) {
        if (!site_.wait_reports(id, 1, 20s)) return "no reply";
        return site_.reports(id)[0];
    }
    // Starts a download of `path` in webview `label` and waits for its "downloads:finished".
    std::string download(const std::string& label, const std::string& path) {
        ++finished_;
        if (!harness_.shell().eval(label, fmt::format("location.href = {}", nlohmann::json(path).dump())))
            return "no webview";
        if (!site_.wait_reports("finished", finished_, 20s)) return "not finished";
        return site_.reports("finished")[finished_ - 1];
    }
    std::string finished(const std::string& path, bool success) {
        return fmt::format(R"({{"success":{},"url":"{}"}})", success, site_.url(path));
    }

    testing::PageSite site_;
    testing::GtkAppHarness harness_;
    fs::path root_, home_;
    std::size_t finished_ = 0;
};

TEST_F(WebviewDownloads, ArmedAndProposedDestinations) {
    testing::StderrFile err;
    harness_.run(site_.url("/"), 800, 600, [&] {
        ASSERT_TRUE(site_.wait_reports("hello", 1, 20s));
        const fs::path downloads = home_ / "Downloads";

        // Not armed: the Downloads folder with the server's name.
        EXPECT_EQ(download("main", "/file.bin"), finished("/file.bin", true));
        EXPECT_EQ(read_file(downloads / "file.bin"), "file bytes");
        EXPECT_TRUE(err.wait_for(
            fmt::format("[reelvane] download requested: webview=main url={} armed=None\n", site_.url("/file.bin")), 5s))
            << err.text();
        EXPECT_TRUE(err.wait_for(
            fmt::format("[reelvane] download finished: webview=main url={} success=true\n", site_.url("/file.bin")),
            5s));

        // The main page arms a destination; a tab's download takes it.
        handle_tabs_call(harness_.app(), "open", {{"url", site_.url("/tab")}});
        ASSERT_TRUE(site_.wait_reports("tab", 1, 20s));
        const fs::path chosen = root_ / "chosen" / "chosen.bin";
        call("arm", "choose_dest", {{"filename", "clip.bin"}});
        auto suggestion = testing::answer_file_chooser(testing::ChooserChoice{chosen.parent_path(), "chosen.bin"});
        ASSERT_TRUE(suggestion) << "no save dialog";
        EXPECT_EQ(suggestion->name, "clip.bin");
        EXPECT_EQ(suggestion->folder, downloads.string());
        EXPECT_EQ(reply("arm"), (nlohmann::json{{"path", chosen.string()}}.dump()));

        EXPECT_EQ(download("tab_1", "/file.bin"), finished("/file.bin", true));
        EXPECT_EQ(read_file(chosen), "file bytes");
        EXPECT_TRUE(err.wait_for(fmt::format("[reelvane] download requested: webview=tab_1 url={} armed=Some(\"{}\")\n",
                                             site_.url("/file.bin"), chosen.string()),
                                 5s))
            << err.text();

        // The next download goes to the proposed place again, which never overwrites a
        // file. WebKit hands on a server's name already reduced to a plain file name, so
        // the shell's own reduction is tested on its own (download_destination_test).
        std::ofstream(downloads / "file.bin") << "kept";
        EXPECT_EQ(download("main", "/file.bin"), finished("/file.bin", true));
        EXPECT_EQ(read_file(downloads / "file.bin"), "kept");
        EXPECT_EQ(read_file(downloads / "file (1).bin"), "file bytes");
        EXPECT_EQ(download("main", "/evil.bin"), finished("/evil.bin", true));
        std::vector<fs::path> evil;
        for (const auto& entry : fs::recursive_directory_iterator(root_))
            if (entry.path().filename().string().find("evil") != std::string::npos) evil.push_back(entry.path());
        ASSERT_EQ(evil.size(), 1u);
        EXPECT_EQ(evil[0].parent_path(), downloads);
        EXPECT_EQ(read_file(evil[0]), "file bytes");
        EXPECT_FALSE(fs::exists("/tmp/evil.bin"));

        // A cancelled dialog leaves nothing armed; a failed download reports false.
        call("cancel", "choose_dest");
        suggestion = testing::answer_file_chooser(std::nullopt);
        ASSERT_TRUE(suggestion) << "no save dialog";
        EXPECT_EQ(suggestion->name, "descarga");
        EXPECT_EQ(reply("cancel"), R"({"path":null})");
        EXPECT_EQ(download("main", "/broken.bin"), finished("/broken.bin", false));
        EXPECT_TRUE(err.wait_for(fmt::format("[reelvane] download requested: webview=main url={} armed=None\n"
                                             "[reelvane] download finished: webview=main url={} success=false\n",
                                             site_.url("/broken.bin"), site_.url("/broken.bin")),
                                 5s))
            << err.text();
        call("disarm", "disarm");
        EXPECT_EQ(reply("disarm"), R"({"path":null})");
    });
}

// A dangling link in the Downloads folder whose name the server suggests stays as it
// is: the download takes the next free name.
TEST_F(WebviewDownloads, ADanglingLinkOfTheSuggestedNameIsKept) {
    harness_.run(site_.url("/"), 800, 600, [&] {
        ASSERT_TRUE(site_.wait_reports("hello", 1, 20s));
        const fs::path downloads = home_ / "Downloads";
        fs::create_directories(downloads);
        fs::create_symlink(root_ / "gone" / "file.bin", downloads / "file.bin");
        EXPECT_EQ(download("main", "/file.bin"), finished("/file.bin", true));
        EXPECT_TRUE(fs::is_symlink(downloads / "file.bin"));
        EXPECT_EQ(fs::read_symlink(downloads / "file.bin"), root_ / "gone" / "file.bin");
        EXPECT_FALSE(fs::exists(root_ / "gone"));
        EXPECT_EQ(read_file(downloads / "file (1).bin"), "file bytes");
    });
}

}  // namespace
}  // namespace reelvane
