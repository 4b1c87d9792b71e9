// The recording method dispatcher: method names, payload reading and the regional
// server methods with their loopback servers.

#include "shell/dispatcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "call_harness.h"
#include "obs_test_support.h"
#include "ping_site.h"

namespace reelvane {
namespace {

using nlohmann::json;
using testing::CallHarness;
using testing::PingSite;

// Every unknown name is answered with this prefix followed by the name exactly as given.
constexpr std::string_view kUnknownPrefix = "método de grabación desconocido: ";

// Every method the page may call. "launchObsConfig" is left out here because its
// operation ends every OBS process on the machine.
const std::vector<std::string> kKnownMethods = {
    "isAdmin",
    "closeOBS",
    "launchOBS",
    "getConfig",
    "listDemos",
    "analyzeDemo",
    "stopPreview",
    "getOBSStatus",
    "startPreview",
    "closeBackend",
    "startBackend",
    "stopRecording",
    "getServerInfo",
    "setServerMode",
    "startRecording",
    "getDemoFolders",
    "setDemoFolders",
    "getPreloadPath",
    "getPreviewFrame",
    "listAudioDevices",
    "selectDemoFolder",
    "getTestRecording",
    "startPovRecording",
    "getRecordSettings",
    "setRecordSettings",
    "stopTestRecording",
    "getRecordingConfig",
    "selectSteamLibrary",
    "startTestRecording",
    "saveRecordingConfig",
    "startRoundRecording",
    "deleteTestRecording",
    "cancelRoundRecording",
    "selectVideoOutputFolder",
    "checkHardwareCapabilities",
    "startDeathAnalysisRecording",
};

// Region addresses where nothing listens, so measurements end at once without latency.
BuildSettings unreachable_regions() {
    // Only the region and main site addresses are set; the other build settings keep their
    // defaults.
    BuildSettings build;
    build.region_br_url = "http://127.0.0.1:1";
    build.region_na_url = "http://127.0.0.1:1";
    build.region_eu_url = "http://127.0.0.1:1";
    // .invalid is a reserved top-level domain that never resolves, so nothing here reaches a real
    // site.
    build.main_site_url = "https://main.reelvane.invalid";
    return build;
}

TEST(RecordingDispatcher, KnowsEveryMethodByItsExactName) {
    // "closeOBS" and "closeBackend" end OBS and the HUD by image name.
    obs::testing::ObsProcessLock obs_lock;
    CallHarness harness(unreachable_regions());
    for (const auto& name : kKnownMethods) {
        // A known method may still fail on a null payload or on this machine; the test only
        // requires that its error is not the unknown-method one.
        auto result = run_recording_method(harness.app(), harness.app().obs_state(), name, nullptr);
        if (!result) {
            EXPECT_FALSE(result.error().starts_with(kUnknownPrefix)) << name << ": " << result.error();
        }
    }
}

TEST(RecordingDispatcher, RejectsEveryOtherSpelling) {
    CallHarness harness;
    // Near misses: other case, a space on either side, empty, one letter more or less, and a
    // longer known name cut short.
    for (std::string name : {"isadmin", "isAdmin ", " isAdmin", "", "ISADMIN", "getconfig", "startPreviewX",
                             "startPrevie", "launchObsconfig", "0123456789", "getServerInfos",
                             "selectVideoOutputFolders", "startDeathAnalysisRecordingX"}) {
        auto result = run_recording_method(harness.app(), harness.app().obs_state(), name, nullptr);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), std::string(kUnknownPrefix) + name);
    }
    // Eight bytes with a trailing NUL: the name is compared over its whole length, so this is
    // unknown and echoed back with the NUL.
    std::string with_nul("isAdmin\0", 8);
    auto result = run_recording_method(harness.app(), harness.app().obs_state(), with_nul, nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string(kUnknownPrefix) + with_nul);
}

TEST(RecordingDispatcher, SetServerModeReadsTheModeOrDefaultsToAuto) {
    PingSite br;
    BuildSettings build = unreachable_regions();
    build.region_br_url = br.url();
    CallHarness harness(build);

    struct Case {
        json payload;
        std::string reply;
    };
    // Only br listens, so auto settles on br: a null payload, a non-text mode and an array payload
    // all fall back to auto; an explicit na is taken though nothing answers there, and BR is
    // refused because modes are case-sensitive. Keys come out sorted, hence error before ok.
    const std::vector<Case> cases = {
        {nullptr, R"({"ok":true,"value":{"url":")" + br.url() + R"("}})"},
        {json{{"mode", 3}}, R"({"ok":true,"value":{"url":")" + br.url() + R"("}})"},
        {json::array({"na"}), R"({"ok":true,"value":{"url":")" + br.url() + R"("}})"},
        {json{{"mode", "na"}}, R"({"ok":true,"value":{"url":"http://127.0.0.1:1"}})"},
        {json{{"mode", "BR"}}, R"({"error":"servidor desconocido: BR","ok":false})"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(harness.call("mode-" + std::to_string(i), "setServerMode", cases[i].payload), cases[i].reply)
            << cases[i].payload.dump();
}

TEST(RecordingDispatcher, GetServerInfoCarriesTheMainWindowOrigin) {
    struct Case {
        std::optional<std::string> url;  // nothing: no main window
        json current;
    };
    // current is the origin of the main window's page: path and query dropped, https's default
    // port 443 left out, the text null for about:blank's opaque origin, and JSON null with no main
    // window.
    const std::vector<Case> cases = {
        {std::nullopt, nullptr},
        {"http://127.0.0.1:5173/2d?tab=1", "http://127.0.0.1:5173"},
        {"https://www.reelvane.invalid:443/2d", "https://www.reelvane.invalid"},
        {"about:blank", "null"},
    };
    for (const auto& c : cases) {
        // A fresh harness per case, so a window made in one case is gone in the next.
        CallHarness harness(unreachable_regions());
        if (c.url) {
            webview::WindowConfig config{.label = "main", .url = c.url};
            ASSERT_TRUE(harness.shell().create_window(config, nullptr));
        }
        auto reply = harness.call("info", "getServerInfo");
        ASSERT_TRUE(reply);
        auto value = json::parse(*reply);
        EXPECT_EQ(value["value"]["current"], c.current) << c.url.value_or("no window");
        EXPECT_EQ(value["value"]["mode"], "auto");
        EXPECT_EQ(value["value"]["servers"].size(), 3u);
    }
}

TEST(RecordingDispatcher, SetDemoFoldersKeepsOnlyTheTextItemsOfAnArray) {
    // Named after the process id so parallel runs of the test binary do not share a resources
    // folder.
    const auto resources = std::filesystem::temp_directory_path() / ("reelvane-dispatch-" + std::to_string(::getpid()));
    std::filesystem::create_directories(resources);
    struct Case {
        json payload;
        json stored;
    };
    // Only text items of a folders array are kept: a lone string, an object, a top-level array and
    // null each store an empty list.
    const std::vector<Case> cases = {
        {json{{"folders", {"a", 1, "b"}}}, {"a", "b"}},
        {json{{"folders", "a"}}, json::array()},
        {json{{"folders", {{"x", "a"}}}}, json::array()},
        {json::array({json::array({"a"})}), json::array()},
        {nullptr, json::array()},
    };
    {
        // The harness lives in this block so it is destroyed before its resources folder is
        // removed.
        CallHarness harness({}, resources);
        for (const auto& c : cases) {
            auto result = run_recording_method(harness.app(), harness.app().obs_state(), "setDemoFolders", c.payload);
            ASSERT_TRUE(result) << result.error();
            // Each call replaces the stored list, so every case is checked against its own payload
            // alone.
            EXPECT_EQ(harness.app().settings().load_config()["demo_folders"], c.stored) << c.payload.dump();
        }
    }
    std::filesystem::remove_all(resources);
}

TEST(RecordingDispatcher, CheckHardwareCapabilitiesAnswersTwoFlags) {
    CallHarness harness;
    auto result = run_recording_method(harness.app(), harness.app().obs_state(), "checkHardwareCapabilities", nullptr);
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(result->is_object());
    std::vector<std::string> keys;
    for (const auto& [key, value] : result->items()) keys.push_back(key);
    // nlohmann's object keeps its keys sorted, so this checks that exactly these three keys are
    // present.
    EXPECT_EQ(keys, (std::vector<std::string>{"hasAmf", "hasNvenc", "success"}));
    EXPECT_TRUE((*result)["hasAmf"].is_boolean());
    EXPECT_TRUE((*result)["hasNvenc"].is_boolean());
    EXPECT_EQ((*result)["success"], true);
}

}  // namespace
}  // namespace reelvane
