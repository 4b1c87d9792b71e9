#include "webview/memory_shell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace reelvane::webview {
namespace {

using namespace std::chrono_literals;

WindowConfig window_labelled(std::string label) {
    WindowConfig config;
    config.label = std::move(label);
    return config;
}

TEST(MemoryShell, KeepsWindowsAndChildWebviewsByLabel) {
    MemoryShell shell(PermissionSet{"reelvane.example"});
    ASSERT_TRUE(shell.create_window(window_labelled("main"), {}));
    EXPECT_FALSE(shell.create_window(window_labelled("main"), {}));
    EXPECT_EQ(shell.current_url("main"), "reelvane://localhost/index.html");

    ASSERT_TRUE(shell.add_child("main", "tab_1", "https://eu.reelvane.example/x", "init();", {0, 80, 1280, 720}, {}));
    EXPECT_FALSE(shell.add_child("main", "tab_1", "https://x.test/", "", {}, {}));
    EXPECT_FALSE(shell.add_child("nowhere", "tab_2", "https://x.test/", "", {}, {}));
    ASSERT_TRUE(shell.set_child_bounds("tab_1", {0, 80, 640, 400}));
    ASSERT_TRUE(shell.hide_child("tab_1"));
    auto child = shell.child("tab_1");
    ASSERT_TRUE(child);
    EXPECT_EQ(child->parent, "main");
    EXPECT_EQ(child->init_script, "init();");
    EXPECT_EQ(child->bounds.width, 640);
    EXPECT_EQ(child->state, MemoryShell::ChildState::Hidden);

    ASSERT_TRUE(shell.show_child("tab_1"));
    ASSERT_TRUE(shell.focus_child("tab_1"));
    EXPECT_TRUE(shell.child("tab_1")->focused);
    ASSERT_TRUE(shell.close_child("tab_1"));
    EXPECT_FALSE(shell.has_child("tab_1"));
    EXPECT_EQ(shell.child("tab_1")->state, MemoryShell::ChildState::Closed);
    EXPECT_FALSE(shell.show_child("tab_1"));
}

TEST(MemoryShell, RecordsEmitsAndWaitsForThemInOrder) {
    MemoryShell shell(PermissionSet{});
    EXPECT_FALSE(shell.emit("bad name", nullptr));
    std::jthread later([&] {
        std::this_thread::sleep_for(20ms);
        (void)shell.emit("tabs:state", {{"n", 1}});
        (void)shell.emit("tabs:state", {{"n", 2}});
    });
    auto first = shell.wait_for_event("tabs:state", 5s);
    auto second = shell.wait_for_event("tabs:state", 5s);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->payload["n"], 1);
    EXPECT_EQ(second->payload["n"], 2);
    EXPECT_FALSE(shell.wait_for_event("tabs:state", 10ms));
}

TEST(MemoryShell, DeliversOnlyPermittedPageEvents) {
    MemoryShell shell(PermissionSet{"reelvane.example"});
    std::vector<std::string> payloads;
    shell.listen("recording:call", [&](const std::string& payload) { payloads.push_back(payload); });
    EXPECT_TRUE(shell.deliver_page_event("main", "reelvane://localhost", "recording:call", R"({"id":"1"})"));
    EXPECT_TRUE(shell.deliver_page_event("tab_3", "https://eu.reelvane.example", "recording:call", "2"));
    EXPECT_FALSE(shell.deliver_page_event("other", "reelvane://localhost", "recording:call", "3"));
    EXPECT_FALSE(shell.deliver_page_event("main", "https://evil.example", "recording:call", "4"));
    EXPECT_TRUE(shell.deliver_page_event("main", "http://127.0.0.1:5", "tabs:call", "5"));
    EXPECT_EQ(payloads, (std::vector<std::string>{R"({"id":"1"})", "2"}));
}

TEST(MemoryShell, RunEndsWhenTheLastWindowIsDestroyed) {
    MemoryShell shell(PermissionSet{});
    std::vector<std::pair<std::string, WindowEvent>> events;
    shell.on_window_event([&](const std::string& label, WindowEvent event) { events.emplace_back(label, event); });
    std::jthread closer;
    auto result = shell.run([&]() -> std::expected<void, std::string> {
        if (auto r = shell.create_window(window_labelled("main"), {}); !r) return r;
        if (auto r = shell.add_child("main", "tab_1", "https://x.test/", "", {}, {}); !r) return r;
        closer = std::jthread([&] {
            shell.fire_window_event("main", WindowEvent::Resized);
            (void)shell.close_window("main");
        });
        return {};
    });
    ASSERT_TRUE(result);
    EXPECT_FALSE(shell.has_window("main"));
    EXPECT_FALSE(shell.has_child("tab_1"));
    EXPECT_EQ(events, (std::vector<std::pair<std::string, WindowEvent>>{{"main", WindowEvent::Resized},
                                                                        {"main", WindowEvent::Destroyed}}));

    MemoryShell failing(PermissionSet{});
    EXPECT_EQ(failing.run([] { return std::expected<void, std::string>(std::unexpected("no window")); }).error(),
              "no window");
}

TEST(MemoryShell, AnswersDialogsFromTheQueueThenCancels) {
    MemoryShell shell(PermissionSet{});
    shell.queue_dialog_answer("/tmp/clip.mp4");
    shell.queue_dialog_answer(std::nullopt);
    EXPECT_EQ(shell.save_file_dialog({"descarga", "/home/u/Downloads", "main"}), "/tmp/clip.mp4");
    EXPECT_FALSE(shell.folder_dialog({"Demos", std::nullopt, std::nullopt}));
    EXPECT_FALSE(shell.folder_dialog({}));
    auto dialogs = shell.dialogs();
    ASSERT_EQ(dialogs.size(), 3u);
    EXPECT_EQ(std::get<SaveDialog>(dialogs[0]).suggested_name, "descarga");
    EXPECT_EQ(std::get<FolderDialog>(dialogs[1]).title, "Demos");
}

TEST(MemoryShell, SimulatedDownloadsGoThroughTheWebviewsHandler) {
    MemoryShell shell(PermissionSet{});
    std::vector<DownloadEvent> seen;
    ASSERT_TRUE(shell.create_window(window_labelled("main"), [&](DownloadEvent& event) {
        seen.push_back(event);
        if (event.kind == DownloadEvent::Kind::Requested) event.destination = "/chosen/file.zip";
        return event.url != "https://refused.test/";
    }));
    EXPECT_EQ(shell.simulate_download("main", "https://x.test/a.zip", "/proposed/a.zip", true), "/chosen/file.zip");
    EXPECT_FALSE(shell.simulate_download("main", "https://refused.test/", "/proposed/b", true));
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].kind, DownloadEvent::Kind::Finished);
    EXPECT_EQ(seen[1].destination, "/chosen/file.zip");
    EXPECT_TRUE(seen[1].success);
}

}  // namespace
}  // namespace reelvane::webview
