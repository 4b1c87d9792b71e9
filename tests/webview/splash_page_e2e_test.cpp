// The embedded splash page in a real window: its content, and the status line following
// "provision-status" events sent through the shell's real event path.
#include <gtest/gtest.h>

#include "page_probe.h"
#include "shell/main_window_description.h"
#include "webview/gtk_shell.h"

namespace reelvane::webview {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

OrderedJson provision_status(Json message) {
    OrderedJson status;
    status["phase"] = "obs";
    status["message"] = std::move(message);
    status["percent"] = 10;
    return status;
}

class SplashPage : public ::testing::Test {
protected:
    void SetUp() override {
        auto shell = create_gtk_shell({PermissionSet{"reelvane.example"}});
        if (!shell && !std::getenv("DISPLAY")) GTEST_SKIP() << "no display: " << shell.error();
        ASSERT_TRUE(shell) << shell.error();
        shell_ = std::move(*shell);
    }

    // Runs `scenario` on a worker thread beside the shell's loop, then closes the window.
    void run_with_main_window(const std::function<void(testing::PageProbe&)>& scenario) {
        testing::PageProbe probe(*shell_);
        std::jthread worker;
        auto result = shell_->run([&]() -> std::expected<void, std::string> {
            auto config = window_config_from_json(reelvane::main_window_description());
            if (!config) return std::unexpected(config.error());
            if (auto created = shell_->create_window(*config, {}); !created) return created;
            worker = std::jthread([&] {
                scenario(probe);
                (void)shell_->close_window("main");
            });
            return {};
        });
        EXPECT_TRUE(result) << result.error();
    }

    // Emits `status` until the status line shows `expected` (the page starts listening
    // within 50 ms of its load).
    bool emit_until_shown(testing::PageProbe& probe, const OrderedJson& status, const std::string& expected) {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!shell_->emit("provision-status", Json::parse(status.dump()))) return false;
            auto text = probe.read("main", "document.getElementById('status').textContent");
            if (text && *text == expected) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::unique_ptr<Shell> shell_;
};

TEST_F(SplashPage, ShowsTheTitleBarButtonsAndStartingStatus) {
    run_with_main_window([&](testing::PageProbe& probe) {
        ASSERT_TRUE(probe.wait_loaded("main", "reelvane://localhost/index.html", 20s));
        auto page = probe.read("main", R"({
            lang: document.documentElement.lang,
            title: document.title,
            label: window.__REELVANE__.window.label,
            status: document.getElementById('status').textContent,
            dragRegionHeight: document.querySelector('[data-reelvane-drag-region]').getBoundingClientRect().height,
            buttons: Array.from(document.querySelectorAll('[data-reelvane-drag-region] button'))
                         .map(b => b.getAttribute('aria-label')),
            scrolls: document.documentElement.scrollHeight > window.innerHeight
        })");
        ASSERT_TRUE(page);
        EXPECT_EQ((*page)["lang"], "es");
        EXPECT_EQ((*page)["title"], "Reelvane");
        EXPECT_EQ((*page)["label"], "main");
        EXPECT_EQ((*page)["status"], "Starting Reelvane…");
        EXPECT_EQ((*page)["dragRegionHeight"], 40);
        EXPECT_EQ((*page)["buttons"], Json::parse(R"(["Minimizar", "Maximizar", "Cerrar"])"));
        EXPECT_EQ((*page)["scrolls"], false);
    });
}

TEST_F(SplashPage, StatusLineFollowsNonEmptyProvisionMessages) {
    run_with_main_window([&](testing::PageProbe& probe) {
        ASSERT_TRUE(probe.wait_loaded("main", "reelvane://localhost/index.html", 20s));
        ASSERT_TRUE(emit_until_shown(probe, provision_status("Descargando OBS…"), "Descargando OBS…"));

        // Emits reach the page in order, so a read after them sees their effect.
        for (const Json& message : {Json(""), Json(nullptr), Json(5), Json::array({"x"})}) {
            ASSERT_TRUE(shell_->emit("provision-status", Json::parse(provision_status(message).dump())));
            EXPECT_EQ(probe.read("main", "document.getElementById('status').textContent"), "Descargando OBS…")
                << message.dump();
        }
        ASSERT_TRUE(shell_->emit("provision-status", Json{{"phase", "ffmpeg"}}));
        EXPECT_EQ(probe.read("main", "document.getElementById('status').textContent"), "Descargando OBS…");

        ASSERT_TRUE(shell_->emit("provision-status", Json::parse(provision_status("Listo").dump())));
        EXPECT_EQ(probe.read("main", "document.getElementById('status').textContent"), "Listo");
    });
}

}  // namespace
}  // namespace reelvane::webview
