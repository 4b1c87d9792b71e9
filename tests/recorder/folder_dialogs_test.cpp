/*
 * Checks the three folder-picking methods through the fixture's shell, which records each dialog
 * request and answers with queued paths, or nullopt for a cancel. selectDemoFolder only returns
 * the chosen folder, and selectVideoOutputFolder stores it as video_output_path.
 * selectSteamLibrary stores the choice only when the game's entry exists under steamapps/common,
 * and then also returns the game's demo folder. Cancelling any of them leaves config.json byte for
 * byte as it was.
 */
#include "recorder/folder_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <variant>

#include "method_fixture.h"
#include "platform/user_folders.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace reelvane;
using namespace reelvane::testing_support;

namespace {

class FolderDialogs : public RecordingMethods {
protected:
    // A Steam library folder that holds the game.
    fs::path library(const char* name) {
        fs::path root = scratch_ / name;
        // Creates the entry whose existence makes the folder pass as a library.
        fs::create_directories(root / "steamapps" / "common" / "Counter-Strike Global Offensive");
        return root;
    }
};

const char* const kDialogMethods[] = {"selectDemoFolder", "selectVideoOutputFolder", "selectSteamLibrary"};

TEST_F(FolderDialogs, CancelAnswersCancelledAndStoresNothing) {
    write_config({{"video_output_path", "/old"}, {"steam_library_path", "/old"}});
    const std::string before = read_file(resources_ / "config.json");
    for (const char* method : kDialogMethods) {
        // nullopt stands for the user cancelling the picker.
        shell_.queue_dialog_answer(std::nullopt);
        EXPECT_EQ(call(method).dump(), R"({"cancelled":true,"success":false})") << method;
        EXPECT_EQ(read_file(resources_ / "config.json"), before) << method;
    }
}

TEST_F(FolderDialogs, PickerHasNoTitleStartFolderOrOwner) {
    // No answers are queued; only the three recorded requests are inspected.
    for (const char* method : kDialogMethods) call(method);
    const auto requests = shell_.dialogs();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        // Each request must be a FolderDialog with every optional field unset.
        const auto* folder = std::get_if<webview::FolderDialog>(&request);
        ASSERT_TRUE(folder);
        EXPECT_FALSE(folder->title || folder->start_folder || folder->owner_label);
    }
}

TEST_F(FolderDialogs, DemoFolderIsOnlyReturned) {
    shell_.queue_dialog_answer(fs::path("/data/demos"));
    EXPECT_EQ(call("selectDemoFolder").dump(), R"({"path":"/data/demos","success":true})");
    // Returning the demo folder writes no config file at all.
    EXPECT_FALSE(fs::exists(resources_ / "config.json"));
}

TEST_F(FolderDialogs, VideoOutputFolderIsStored) {
    write_config({{"server", {{"mode", "eu"}}}});
    shell_.queue_dialog_answer(fs::path("/data/videos"));
    EXPECT_EQ(call("selectVideoOutputFolder").dump(), R"({"path":"/data/videos","success":true})");
    // Storing keeps the other settings and adds only video_output_path.
    EXPECT_EQ(config(), json({{"server", {{"mode", "eu"}}}, {"video_output_path", "/data/videos"}}));
}

TEST_F(FolderDialogs, SteamLibraryWithTheGameIsStoredWithItsDemoFolder) {
    const fs::path root = library("SteamLibrary");
    // With or without a trailing slash, the path is stored exactly as chosen, while demoFolderPath
    // is built from root with no doubled separator.
    for (const std::string& chosen : {root.string(), root.string() + "/"}) {
        shell_.queue_dialog_answer(fs::path(chosen));
        EXPECT_EQ(
            call("selectSteamLibrary"),
            json({{"success", true},
                  {"valid", true},
                  {"path", chosen},
                  {"demoFolderPath", root.string() + "/steamapps/common/Counter-Strike Global Offensive/game/csgo"}}));
        EXPECT_EQ(config()["steam_library_path"], chosen);
        // getRecordSettings must read back the same value, so later calls see the stored setting.
        EXPECT_EQ(call("getRecordSettings")["settings"]["steam_library_path"], chosen);
    }
}

TEST_F(FolderDialogs, SteamLibraryWhoseGameEntryIsAFileStillPasses) {
    const fs::path root = scratch_ / "Odd";
    // An empty file in place of the game folder passes, so only the entry's existence is checked.
    write_file(root / "steamapps" / "common" / "Counter-Strike Global Offensive", "");
    shell_.queue_dialog_answer(root);
    EXPECT_EQ(call("selectSteamLibrary")["valid"], true);
}

TEST_F(FolderDialogs, SteamLibraryWithoutTheGameIsRefusedAndNotStored) {
    write_config({{"steam_library_path", "/old"}});
    fs::create_directories(scratch_ / "Empty" / "steamapps" / "common");
    // A library without the game entry and a folder that does not exist both answer valid false
    // with no demoFolderPath, and the config stays as written.
    for (const fs::path& chosen : {scratch_ / "Empty", scratch_ / "missing"}) {
        shell_.queue_dialog_answer(chosen);
        EXPECT_EQ(call("selectSteamLibrary"), json({{"success", true}, {"valid", false}, {"path", chosen.string()}}));
        EXPECT_EQ(config(), json({{"steam_library_path", "/old"}}));
    }
}

TEST_F(FolderDialogs, RootFolderGetsNoDoubledSeparator) {
    // Joining onto "/" gives a single leading separator.
    EXPECT_EQ(platform::cs2_demo_folder("/").string(), "/steamapps/common/Counter-Strike Global Offensive/game/csgo");
    EXPECT_EQ(platform::cs2_install_folder("/").string(), "/steamapps/common/Counter-Strike Global Offensive");
    shell_.queue_dialog_answer(fs::path("/"));
    const json reply = call("selectSteamLibrary");
    // This machine has no game at the root, so only the check's outcome differs.
    EXPECT_EQ(reply, json({{"success", true}, {"valid", false}, {"path", "/"}}));
}

}  // namespace
