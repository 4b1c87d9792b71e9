// listDemos and analyzeDemo as the page calls them, with the real tickscribe.
#include <gtest/gtest.h>

#include <filesystem>

#include "method_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace reelvane::testing_support;

namespace {

using DemoMethods = RecordingMethods;

TEST_F(DemoMethods, ListDemosListsTheConfiguredFolders) {
    write_file(scratch_ / "demos" / "m.dem", "12345");
    write_config({{"demo_folders", {(scratch_ / "demos").string()}}});
    // Calls the method as the page would. The size checked below is the byte count of the
    // five-character file.
    const json reply = call("listDemos");
    ASSERT_EQ(reply["demos"].size(), 1u) << reply;
    EXPECT_EQ(reply["demos"][0]["path"], (scratch_ / "demos" / "m.dem").string());
    EXPECT_EQ(reply["demos"][0]["size"], 5);
}

TEST_F(DemoMethods, AnalyzeDemoRunsTickscribeFromTheResourceFolder) {
    write_file(scratch_ / "demos" / "broken.dem", "not a demo");
    write_config({{"demo_folders", {(scratch_ / "demos").string()}}});
    // Before the symlink exists, no tickscribe is found below resources_.
    EXPECT_EQ(call("analyzeDemo", {{"demoFile", "broken.dem"}}),
              json({{"success", false}, {"error_message", "tickscribe no encontrado"}}));

    fs::create_directories(resources_ / "resources");
    fs::create_symlink(TICKSCRIBE_PATH, resources_ / "resources" / "tickscribe");
    const json reply = call("analyzeDemo", {{"demoFile", "broken.dem"}});
    EXPECT_EQ(reply["success"], false);
    EXPECT_FALSE(reply["error_message"].get<std::string>().empty());
    // The error must come from tickscribe's own analysis, not the empty-output message.
    EXPECT_NE(reply["error_message"], "El parser no generó salida");
    EXPECT_TRUE(fs::is_empty(temp_));

    // A non-string demoFile fails the call itself with an error, instead of producing a reply
    // object.
    auto missing = run_recording_method(app_, app_.obs_state(), "analyzeDemo", {{"demoFile", 5}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "demoFile requerido");
}

}  // namespace
