#include "recorder/record_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "method_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace reelvane;
using namespace reelvane::testing_support;

namespace {

using RecordSettings = RecordingMethods;

const std::string kGameFolder = "/.steam/steam/steamapps/common/Counter-Strike Global Offensive/game/csgo";

TEST_F(RecordSettings, EachKeyGivesItsValueOnlyWhenWellTypedAndItsDefaultOtherwise) {
    const std::string home = home_.string();
    const json absent = json::value_t::discarded;
    struct Case {
        const char* key;
        json stored;    // `absent`: the key is not in the file
        json read;      // what the reader gives
        json reported;  // what getRecordSettings reports
    };
    const Case cases[] = {
        {"video_output_path", absent, home + "/Videos", home + "/Videos"},
        {"video_output_path", "", home + "/Videos", home + "/Videos"},
        {"video_output_path", 5, home + "/Videos", home + "/Videos"},
        {"video_output_path", "/srv/videos", "/srv/videos", "/srv/videos"},
        {"resolution", absent, "1920x1080", "1920x1080"},
        {"resolution", "", "1920x1080", "1920x1080"},
        {"resolution", 5, "1920x1080", "1920x1080"},
        {"resolution", "1280x720", "1280x720", "1280x720"},
        {"use_hud", absent, true, true},
        {"use_hud", "false", true, true},
        {"use_hud", 0, true, true},
        {"use_hud", nullptr, true, true},
        {"use_hud", false, false, false},
        {"use_hud", true, true, true},
        {"cs2_fps", absent, 60, 60},
        {"cs2_fps", 144.5, 60, 60},
        {"cs2_fps", -1, 60, 60},
        {"cs2_fps", "144", 60, 60},
        {"cs2_fps", 144, 144, 144},
        {"cs2_fps", 0, 0, 0},
        {"cs2_fps", 4294967296ull + 30, 30, 30},
        {"pre_round_record_time", absent, 0.0, 0.0},
        {"pre_round_record_time", 3, 3.0, 3.0},
        {"pre_round_record_time", -1.5, -1.5, -1.5},
        {"pre_round_record_time", "3", 0.0, 0.0},
        {"pre_round_record_time", true, 0.0, 0.0},
        {"steam_library_path", absent, home + "/.steam/steam", nullptr},
        {"steam_library_path", "", home + "/.steam/steam", ""},
        {"steam_library_path", 5, home + "/.steam/steam", 5},
        {"steam_library_path", "/games/Steam", "/games/Steam", "/games/Steam"},
    };
    const SettingsStore& store = app_.settings();
    const std::map<std::string, std::function<json()>> readers = {
        {"video_output_path", [&] { return json(recorder::record_video_output_path(store)); }},
        {"resolution", [&] { return json(recorder::record_resolution(store)); }},
        {"use_hud", [&] { return json(recorder::record_use_hud(store)); }},
        {"cs2_fps", [&] { return json(recorder::record_cs2_fps(store)); }},
        {"pre_round_record_time", [&] { return json(recorder::record_pre_round_time(store)); }},
        {"steam_library_path", [&] { return json(recorder::record_steam_root(store)); }},
    };
    for (const auto& c : cases) {
        json document = {{"unrelated", 1}};
        if (!c.stored.is_discarded()) document[c.key] = c.stored;
        write_config(document);
        const std::string what = std::string(c.key) + " = " + (c.stored.is_discarded() ? "absent" : c.stored.dump());
        // Dumps compare kinds too: 3.0 and 3 differ.
        EXPECT_EQ(readers.at(c.key)().dump(), c.read.dump()) << what;
        const json settings = call("getRecordSettings")["settings"];
        EXPECT_EQ(settings.at(c.key).dump(), c.reported.dump()) << what;
    }
}

TEST_F(RecordSettings, EmptyOrForeignDocumentsGiveEveryDefault) {
    const std::string home = home_.string();
    const json defaults = {
        {"success", true},
        {"settings",
         {{"video_output_path", home + "/Videos"},
          {"resolution", "1920x1080"},
          {"use_hud", true},
          {"cs2_fps", 60},
          {"pre_round_record_time", 0.0},
          {"steam_library_path", nullptr},
          {"demo_folders", {home + kGameFolder}}}},
    };
    EXPECT_EQ(call("getRecordSettings").dump(), defaults.dump()) << "no file";
    for (const char* text : {"{}", "[1, 2]", "\"text\"", "{broken"}) {
        write_file(resources_ / "config.json", text);
        EXPECT_EQ(call("getRecordSettings").dump(), defaults.dump()) << text;
    }
}

TEST_F(RecordSettings, VideosDefaultFollowsTheUsersVideosFolder) {
    write_file(home_ / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
    EXPECT_EQ(call("getRecordSettings")["settings"]["video_output_path"], (home_ / "Filme").string());
}

TEST_F(RecordSettings, SetStoresTheSixKeysAsGivenAndLeavesEverythingElse) {
    write_config({{"server", {{"mode", "eu"}}}, {"resolution", "1280x720"}, {"cs2_fps", 144}});
    EXPECT_EQ(call("setRecordSettings", {{"resolution", nullptr},
                                         {"use_hud", false},
                                         {"steam_library_path", 7},
                                         {"pre_round_record_time", 2.5},
                                         {"other", 1},
                                         {"demo_folders", {"x"}}}),
              json({{"success", true}}));
    EXPECT_EQ(config(), json({{"server", {{"mode", "eu"}}},
                              {"resolution", nullptr},
                              {"use_hud", false},
                              {"cs2_fps", 144},
                              {"pre_round_record_time", 2.5},
                              {"steam_library_path", 7}}));

    call("setRecordSettings", {{"resolution", 5}});
    EXPECT_EQ(config()["resolution"], 5);
    EXPECT_EQ(call("getRecordSettings")["settings"]["resolution"], "1920x1080");
    EXPECT_EQ(call("getRecordSettings")["settings"]["steam_library_path"], 7);

    const std::string before = read_file(resources_ / "config.json");
    for (const json& payload : {json::array({1}), json("resolution"), json(nullptr), json(3)}) {
        EXPECT_EQ(call("setRecordSettings", payload), json({{"success", true}})) << payload;
        EXPECT_EQ(read_file(resources_ / "config.json"), before) << payload;
    }
}

// A FIFO in config.json's place is never opened for a blocking read nor replaced: the
// readers give their defaults, and what the page sets is kept for the rest of the run.
TEST_F(RecordSettings, AFifoConfigGivesDefaultsAndKeepsWritesInMemory) {
    ASSERT_EQ(::mkfifo((resources_ / "config.json").c_str(), 0600), 0);
    EXPECT_EQ(call("getRecordSettings")["settings"]["resolution"], "1920x1080");
    EXPECT_EQ(call("setRecordSettings", {{"resolution", "1280x720"}}), json({{"success", true}}));
    EXPECT_EQ(call("setDemoFolders", {{"folders", {"/demos"}}}), json({{"success", true}}));
    const json settings = call("getRecordSettings")["settings"];
    EXPECT_EQ(settings["resolution"], "1280x720");
    EXPECT_EQ(settings["demo_folders"], json({"/demos"}));
    EXPECT_EQ(fs::symlink_status(resources_ / "config.json").type(), fs::file_type::fifo);
}

TEST_F(RecordSettings, DemoFoldersKeepTheirTextItemsAndFallBackToTheGameFolder) {
    const json game_folder = {{"success", true}, {"folders", {home_.string() + kGameFolder}}};
    struct Case {
        json payload;
        json stored;
        json listed;
    };
    const Case cases[] = {
        {{{"folders", {"a", 1, "b", nullptr, {{"c", 1}}}}}, {"a", "b"}, {{"success", true}, {"folders", {"a", "b"}}}},
        {{{"folders", "a"}}, json::array(), game_folder},
        {{{"folders", json::array()}}, json::array(), game_folder},
        {json::object(), json::array(), game_folder},
        {json::array({"a"}), json::array(), game_folder},
    };
    for (const auto& c : cases) {
        write_config({{"server", 1}, {"demo_folders", {"old"}}});
        EXPECT_EQ(call("setDemoFolders", c.payload), json({{"success", true}})) << c.payload;
        EXPECT_EQ(config(), json({{"server", 1}, {"demo_folders", c.stored}})) << c.payload;
        EXPECT_EQ(call("getDemoFolders"), c.listed) << c.payload;
    }

    for (const json& stored : {json({"x", 2, "y"}), json("x"), json({1, 2})}) {
        write_config({{"demo_folders", stored}});
        const json expected = stored.is_array() && stored[0].is_string() ? json({"x", "y"}) : game_folder["folders"];
        EXPECT_EQ(call("getDemoFolders")["folders"], expected) << stored;
        EXPECT_EQ(call("getRecordSettings")["settings"]["demo_folders"], expected) << stored;
    }
}

TEST_F(RecordSettings, ConcurrentWritersKeepEachOthersKeys) {
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([&, i] {
            if (i % 2)
                call("setDemoFolders", {{"folders", {std::to_string(i)}}});
            else
                call("setRecordSettings", {{i % 4 ? "resolution" : "cs2_fps", i % 4 ? json("800x600") : json(i)}});
        });
    for (auto& writer : writers) writer.join();
    const json document = config();
    EXPECT_TRUE(document.contains("demo_folders") && document.contains("resolution") && document.contains("cs2_fps"))
        << document;
}

}  // namespace
