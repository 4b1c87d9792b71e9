// Webview downloads on the in-memory webview: arming through the save dialog, the
// download handler of the main window and the tabs, replies and standard-error lines.

#include "shell/downloads.h"

#include <gtest/gtest.h>

#include <thread>

#include "call_harness.h"
#include "platform/paths.h"
#include "shell/tabs.h"
#include "stderr_file.h"

namespace reelvane {
namespace {

using nlohmann::json;
using testing::CallHarness;
using testing::StderrFile;
namespace fs = std::filesystem;

class Downloads : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts with a main window that uses the program's own download handler.
        ASSERT_TRUE(shell().create_window({.label = "main"}, webview_download_handler(harness_.app())));
    }
    webview::MemoryShell& shell() { return harness_.shell(); }

    // One "downloads:call" from the main page; its reply as written JSON text.
    std::optional<std::string> call(const std::string& id, const std::string& method, const json& payload = nullptr) {
        // The reply comes back as the event downloads:result:<id>; the request id ties it to this
        // call.
        harness_.send_call("downloads:call", id, method, payload);
        return harness_.next_event("downloads:result:" + id);
    }

    CallHarness harness_;
};

TEST_F(Downloads, ChooseDestSuggestsTheFileNameInTheDownloadsFolder) {
    // Only a non-empty text filename is suggested; no payload, a bare string, an empty name or a
    // number all fall back to descarga.
    const std::vector<std::pair<json, std::string>> cases = {
        {nullptr, "descarga"},
        {"clip.mp4", "descarga"},
        {json{{"filename", ""}}, "descarga"},
        {json{{"filename", 7}}, "descarga"},
        {json{{"filename", "clip.mp4"}}, "clip.mp4"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(call("s" + std::to_string(i), "choose_dest", cases[i].first), R"({"path":null})");
    auto dialogs = shell().dialogs();
    ASSERT_EQ(dialogs.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& dialog = std::get<webview::SaveDialog>(dialogs[i]);
        EXPECT_EQ(dialog.suggested_name, cases[i].second) << cases[i].first;
        EXPECT_EQ(dialog.owner_label, "main");
        // Each save dialog belongs to the main window and opens in the Downloads folder.
        EXPECT_EQ(dialog.start_folder, platform::downloads_dir());
    }
}

TEST_F(Downloads, AnArmingGoesToTheNextDownloadOfAnyWebviewOnly) {
    handle_tabs_call(harness_.app(), "open", {{"url", "http://127.0.0.1/tab"}});
    ASSERT_TRUE(shell().has_child("tab_1"));

    StderrFile err;
    // A path with a quote and a backslash, to check the escaping both in the JSON reply and in the
    // log lines.
    shell().queue_dialog_answer(fs::path("/data/my \"clips\"\\a.mp4"));
    EXPECT_EQ(call("arm", "choose_dest", json{{"filename", "a.mp4"}}), R"({"path":"/data/my \"clips\"\\a.mp4"})");
    // The tab's download takes the arming the main page made; the next one keeps the
    // webview's proposal.
    EXPECT_EQ(shell().simulate_download("tab_1", "http://127.0.0.1/f.bin", "/dl/f.bin", true),
              fs::path("/data/my \"clips\"\\a.mp4"));
    // The arming was used up by the tab's download, so this one keeps the proposed /dl/g.bin; the
    // false flag is reported as a failed download.
    EXPECT_EQ(shell().simulate_download("main", "http://127.0.0.1/g.bin", "/dl/g.bin", false), fs::path("/dl/g.bin"));

    // Each download logs a requested and a finished line on standard error; the armed path is
    // shown quoted, with its quote and backslash escaped.
    EXPECT_EQ(err.text(),
              "[reelvane] download requested: webview=tab_1 url=http://127.0.0.1/f.bin "
              "armed=Some(\"/data/my \\\"clips\\\"\\\\a.mp4\")\n"
              "[reelvane] download finished: webview=tab_1 url=http://127.0.0.1/f.bin success=true\n"
              "[reelvane] download requested: webview=main url=http://127.0.0.1/g.bin armed=None\n"
              "[reelvane] download finished: webview=main url=http://127.0.0.1/g.bin success=false\n");
    EXPECT_EQ(harness_.next_event("downloads:finished"), R"({"success":true,"url":"http://127.0.0.1/f.bin"})");
    EXPECT_EQ(harness_.next_event("downloads:finished"), R"({"success":false,"url":"http://127.0.0.1/g.bin"})");
}

TEST_F(Downloads, CancelAndDisarmClearTheArming) {
    shell().queue_dialog_answer(fs::path("/data/a.mp4"));
    EXPECT_EQ(call("one", "choose_dest"), R"({"path":"/data/a.mp4"})");
    // A cancelled dialog clears the earlier arming too, so the next download keeps its proposed
    // path.
    shell().queue_dialog_answer(std::nullopt);
    EXPECT_EQ(call("two", "choose_dest"), R"({"path":null})");
    EXPECT_EQ(shell().simulate_download("main", "http://127.0.0.1/f", "/dl/f", true), fs::path("/dl/f"));

    shell().queue_dialog_answer(fs::path("/data/b.mp4"));
    EXPECT_EQ(call("three", "choose_dest"), R"({"path":"/data/b.mp4"})");
    // Disarming is repeatable: the second call still answers null and nothing stays armed.
    EXPECT_EQ(call("four", "disarm"), R"({"path":null})");
    EXPECT_EQ(call("five", "disarm"), R"({"path":null})");
    EXPECT_EQ(shell().simulate_download("main", "http://127.0.0.1/f", "/dl/f", true), fs::path("/dl/f"));
}

TEST_F(Downloads, UnknownMethodsAndBadIdsGetNoReply) {
    // Method names are case-sensitive and must not be empty; none of these is answered.
    for (std::string method : {"chooseDest", "Disarm", ""}) {
        harness_.send_call("downloads:call", "u", method);
    }
    // An id with a space is refused with no reply.
    harness_.send_call("downloads:call", "bad id", "disarm");
    harness_.send_call("downloads:call", "last", "disarm");
    EXPECT_EQ(harness_.next_event("downloads:result:last"), R"({"path":null})");
    // Each call runs on its own thread; give the others their time before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Only the last call's result may have been emitted; any other event fails here.
    for (const auto& event : shell().emitted()) EXPECT_EQ(event.name, "downloads:result:last");
}

TEST(ArmedNotation, WritesNoneOrTheQuotedPath) {
    EXPECT_EQ(armed_notation(std::nullopt), "None");
    EXPECT_EQ(armed_notation(fs::path("/a/b.mp4")), R"(Some("/a/b.mp4"))");
    EXPECT_EQ(armed_notation(fs::path("C:\\Users\\x.mp4")), R"(Some("C:\\Users\\x.mp4"))");
    // Quote and newline are escaped, while the control byte 0x01 is written through as it is.
    EXPECT_EQ(armed_notation(fs::path("a\"b\nc\x01")), std::string(R"(Some("a\"b\nc)") + "\x01\")");
}

}  // namespace
}  // namespace reelvane
