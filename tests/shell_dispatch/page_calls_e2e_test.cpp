// Page calls through the real webview: pages served from loopback origins call
// "recording:call" through the page-side interface.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "own_image_names.h"
#include "page_site.h"
#include "shell/app.h"
#include "shell/page_calls.h"
#include "stderr_file.h"
#include "webview/gtk_shell.h"

namespace reelvane {
namespace {

using namespace std::chrono_literals;
using testing::PageSite;
using testing::StderrFile;

// Sends every call of `calls` once the page interface is there and posts each reply's
// payload, as the page received it, to "/report/<id>".
std::string calls_page(const std::string& calls) {
    // The script polls every 20 ms until window.__REELVANE__ exists, because the interface may not
    // be there when the script first runs. Each listener is registered before its emit, so a quick
    // reply is not missed. `calls` is pasted in as raw JavaScript source, so it must be a valid JS
    // array expression.
    return R"(<!doctype html><meta charset="utf-8"><title>calls</title><script>
const calls = )" +
           calls + R"(;
function start() {
  const api = window.__REELVANE__;
  if (!api) { setTimeout(start, 20); return; }
  for (const call of calls) {
    api.event.listen('recording:result:' + call.id, (e) => {
      fetch('/report/' + call.id, {method: 'POST', body: JSON.stringify(e.payload)});
    });
    api.event.emit('recording:call', call);
  }
}
start();
</script>)";
}

// One expected outcome: `reply` is the exact text the page posts back for the call with `id`.
struct E2eCase {
    std::string id;
    std::string reply;
};

class PageCallsE2E : public ::testing::Test {
protected:
    // Runs the shell's event loop with the main window on `url` until `done` returns,
    // then closes the window.
    void run_main_window(const std::string& url, std::function<void()> done) {
        auto shell = webview::create_gtk_shell({.permissions = {.apex_domain = "reelvane.invalid"}});
        ASSERT_TRUE(shell) << shell.error();
        App app(**shell, build_, {std::nullopt, std::filesystem::temp_directory_path()});
        std::thread watcher;
        // The watcher starts only after the window exists and runs `done` off the loop thread, so
        // the waits inside `done` do not block the webview.
        auto ran = (*shell)->run([&]() -> std::expected<void, std::string> {
            subscribe_page_calls(app);
            webview::WindowConfig config{.label = "main", .title = "calls", .url = url};
            // On failure the error is returned from the callback and the watcher never starts, so
            // joinable() below is false.
            if (auto created = (*shell)->create_window(config, nullptr); !created) return created;
            watcher = std::thread([&] {
                done();
                (void)(*shell)->close_window("main");
            });
            return {};
        });
        // The join comes before the ASSERT, because an ASSERT failure returns early and destroying
        // a joinable std::thread calls std::terminate.
        if (watcher.joinable()) watcher.join();
        ASSERT_TRUE(ran) << ran.error();
    }

    BuildSettings build_{.image_names = testing_support::own_image_names()};
};

TEST_F(PageCallsE2E, GrantedPageReceivesExactReplies) {
    const std::vector<E2eCase> cases = {
        {"e2e-preview", R"({"ok":true,"value":{"message":"Preview is shown in OBS window","success":true}})"},
        {"e2e-preload", R"({"ok":true,"value":""})"},
        {"e2e-unknown", R"({"error":"método de grabación desconocido: isadmin","ok":false})"},
        {"e2e-required", R"({"error":"demoFile requerido","ok":false})"},
    };
    // The calls cover a success with a payload and one with no payload member. They also cover a
    // name differing from "isAdmin" only in case, and a demoFile that is a number instead of a
    // string.
    PageSite site("127.0.0.1", {{"/", calls_page(R"([
        {id: 'e2e-preview', method: 'startPreview', payload: null},
        {id: 'e2e-preload', method: 'getPreloadPath'},
        {id: 'e2e-unknown', method: 'isadmin'},
        {id: 'e2e-required', method: 'analyzeDemo', payload: {demoFile: 5}}])")}});

    run_main_window(site.url("/"), [&] {
        // The result of each 20 s wait is ignored. A missing report shows up in the EXPECT below.
        for (const auto& c : cases) site.wait_reports(c.id, 1, 20s);
    });

    // Comparing to a one-element vector also catches a call that was answered twice.
    for (const auto& c : cases) EXPECT_EQ(site.reports(c.id), std::vector<std::string>{c.reply}) << c.id;
}

TEST_F(PageCallsE2E, PageOfOtherOriginIsRefusedAndGetsNoReply) {
    // 127.0.0.2 is loopback too, but only "localhost" and "127.0.0.1" are granted.
    PageSite site("127.0.0.2", {{"/", calls_page("[{id: 'e2e-refused', method: 'isAdmin'}]")}});
    // Capture starts before the window exists, so the refusal logged while the page loads lands in
    // the file.
    StderrFile err;
    const std::string refusal =
        "page message refused: webview=main origin=http://127.0.0.2:" + std::to_string(site.port());

    bool refused = false;
    run_main_window(site.url("/"), [&] { refused = err.wait_for(refusal, 20s); });

    EXPECT_TRUE(refused) << err.text();
    // No report means the refused message produced no reply event on the page.
    EXPECT_TRUE(site.reports("e2e-refused").empty());
    // The refused message must never reach the dispatcher, so no "[dispatch]" line may appear.
    EXPECT_EQ(err.text().find("[dispatch]"), std::string::npos) << err.text();
}

}  // namespace
}  // namespace reelvane
