// Every reader of JSON that comes from a file or a peer, fed a document with one member
// nested a given number of levels deep: within the depth cap the document reads as it
// always did; far past it (100,000 levels, the depth that ended the program in a
// recursive copy) the reader treats the document as it treats any broken one, and
// nothing crashes.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/settings_store.h"
#include "downloads/fetch_record.h"
#include "obs/obs_client.h"
#include "obs/obs_folders.h"
#include "obs/obs_scene_collection.h"
#include "obs/obs_session.h"
#include "obs_test_support.h"
#include "recorder/demo_analysis.h"
#include "scratch_dir.h"
#include "shell/page_calls.h"
#include "shell/update_check.h"

namespace reelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// A member "nested" whose value is lists nested `levels` deep, to open a JSON object with.
std::string nested_member(int levels) {
    return R"("nested": )" + std::string(levels, '[') + std::string(levels, ']') + ", ";
}

// The resource folder of the program and the files its readers read.
class JsonReaders : public ::testing::Test {
protected:
    // What the reader made of the document: "read", or how it refused it.
    using Reader = std::function<std::string(int levels)>;

    std::string settings_store(int levels) {
        write_file(app_ / "config.json", "{" + nested_member(levels) + R"("use_hud": true})");
        return store_.load_config().contains("use_hud") ? "read" : "empty settings";
    }

    std::string fetch_record(int levels) {
        const fs::path demos = scratch_ / "Demos";
        const fs::path file = scratch_ / "fetched-demos.json";
        write_file(demos / "m.dem", "demo");
        const downloads::FetchRecord record(file, demos);
        record.remember("link", {{"m.dem", demos / "m.dem"}}, {"m.dem"});
        write_file(file, "{" + nested_member(levels) + read_file(file).substr(1));
        return record.demos_of("link").intact.size() == 1 ? "read" : "nothing recorded";
    }

    std::string scene_collection(int levels) {
        const auto path = obs::reelvane_scene_collection(app_ / "OBS");
        const std::string text = "{" + nested_member(levels) + R"("sources": [{"name": "Mic", "settings": {}}]})";
        write_file(path, text);
        ::testing::internal::CaptureStderr();
        obs::set_scene_microphone(store_, "mic-1");
        const std::string log = ::testing::internal::GetCapturedStderr();
        const std::string after = read_file(path);
        if (after.find(R"("device_id": "mic-1")") != std::string::npos) return "read";
        return after == text ? log : "changed: " + after.substr(0, 100);
    }

    std::string websocket_config(int levels) {
        write_file(obs::obs_config_dir(app_ / "OBS") / "plugin_config/obs-websocket/config.json",
                   "{" + nested_member(levels) + R"("server_port": 4470})");
        const auto port = obs::obs_connection_settings(app_ / "OBS", json::object()).port;
        return port == 4470 ? "read" : fmt::format("port {}", port);
    }

    static std::string websocket_hello(int levels) {
        obs::testing::FakeObsServer server({"--nested", fmt::format("Hello={}", levels)});
        auto client = obs::ObsClient::create("localhost", server.port(), std::nullopt, 5s);
        return client ? "read" : client.error();
    }

    static std::string websocket_answer(int levels) {
        obs::testing::FakeObsServer server({"--nested", fmt::format("GetStreamStatus={}", levels)});
        auto client = obs::ObsClient::create("localhost", server.port(), std::nullopt, 5s);
        if (!client) return client.error();
        auto answer = (*client)->request("GetStreamStatus", nullptr, 1s);
        if (!answer) return answer.error();
        return answer->contains("nested") ? "read" : "an answer without its member";
    }

    static std::string update_manifest(int levels) {
        httplib::Server site;
        const std::string manifest = "{" + nested_member(levels) + R"("version": "0.1.20"})";
        site.Get("/latest.json", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(manifest, "application/json");
        });
        const int port = site.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { site.listen_after_bind(); });
        UpdaterConfig config;
        config.endpoint = fmt::format("http://127.0.0.1:{}/latest.json", port);
        config.current_version = "0.1.20";
        config.target = update_target();
        config.manifest_timeout = 5s;
        ::testing::internal::CaptureStderr();
        const auto checked = check_for_updates(config, [](auto, auto, auto) {});
        const std::string log = ::testing::internal::GetCapturedStderr();
        site.stop();
        serving.join();
        if (!checked) return checked.error();
        return log.empty() ? "read" : log;
    }

    std::string tickscribe_output(int levels) {
        write_file(scratch_ / "analysis.json",
                   "{" + nested_member(levels) + R"("players_info": [], "round_data": {}})");
        const fs::path program = app_ / "resources/tickscribe";
        write_file(program, "#!/bin/sh\ncp '" + (scratch_ / "analysis.json").string() + "' \"$3\"\n");
        fs::permissions(program, fs::perms::owner_all);
        write_file(scratch_ / "m.dem", "demo");
        fs::create_directories(scratch_ / "tmp");
        const json reply = recorder::analyze_demo(store_, app_, scratch_ / "tmp", (scratch_ / "m.dem").string(), 10s);
        return reply["success"] == true ? "read" : reply["error_message"].get<std::string>();
    }

    static std::string page_call(int levels) {
        const auto request = parse_call_request(R"({"id": "1", "method": "getConfig", "payload": {)" +
                                                nested_member(levels) + "\"a\": 1}}");
        return request.method == "getConfig" ? "read" : "no method";
    }

    ScratchDir scratch_;
    const fs::path app_ = scratch_ / "app";
    SettingsStore store_{app_};
};

TEST_F(JsonReaders, ReadWithinTheDepthCapAndRefuseDeeper) {
    struct Case {
        const char* reader;
        Reader read;
        std::string refusal;  // what a too-deep document gives (found in the outcome)
    };
    const std::vector<Case> cases = {
        {"settings store", [&](int levels) { return settings_store(levels); }, "empty settings"},
        {"fetch record", [&](int levels) { return fetch_record(levels); }, "nothing recorded"},
        {"OBS scene collection", [&](int levels) { return scene_collection(levels); },
         "REELVANE_Recording.json: no es JSON válido; se deja sin cambios"},
        {"obs-websocket config", [&](int levels) { return websocket_config(levels); }, "port 4455"},
        {"obs-websocket Hello", websocket_hello, "the Hello is not valid JSON: nested deeper than 64 levels"},
        // An answer that cannot be read cannot be matched to its request either: it breaks
        // the session.
        {"obs-websocket answer", websocket_answer,
         "OBS sent a message that cannot be read (nested deeper than 64 levels)"},
        {"update manifest", update_manifest,
         "[reelvane] updater check error: the update manifest is not JSON: nested deeper than 64 "
         "levels"},
        {"tickscribe output", [&](int levels) { return tickscribe_output(levels); },
         "JSON inválido del parser: nested deeper than 64 levels"},
        {"page call", page_call, "no method"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reader);
        // The member sits inside the document's object, one level down.
        EXPECT_EQ(c.read(60), "read");
        const std::string refused = c.read(100'000);
        EXPECT_NE(refused.find(c.refusal), std::string::npos) << refused;
    }
}

}  // namespace
}  // namespace reelvane
