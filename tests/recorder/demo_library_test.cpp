/*
 * Checks list_demos, which reads demo_folders from the settings store. It answers success with a
 * demos array: each entry found directly in those folders whose name ends in .dem, in any case,
 * with its name, joined path, size and whole-second modification time. The fixture writes demo
 * files of chosen sizes, stamps their times with utimensat, and writes config.json into the
 * scratch folder the store reads.
 */
#include "recorder/demo_library.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/settings_store.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;
using reelvane::SettingsStore;
using reelvane::recorder::list_demos;
using namespace reelvane::testing_support;

namespace {

class DemoLibrary : public testing::Test {
protected:
    // A demo file of `size` bytes last written at Unix second `modified`.
    void demo(const fs::path& path, std::size_t size, std::int64_t modified) {
        write_file(path, std::string(size, 'x'));
        stamp(path, modified);
    }
    static void stamp(const fs::path& path, std::int64_t modified) {
        // The modification time gets an extra half second, so the expected whole-second value
        // shows the listing truncates. AT_SYMLINK_NOFOLLOW stamps a link itself, not its target.
        const timespec times[2] = {{modified, 0}, {modified, 500'000'000}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    void configure(const std::vector<std::string>& folders) {
        write_file(scratch_ / "config.json", json{{"demo_folders", folders}}.dump());
    }
    json demos() {
        json reply = list_demos(store_);
        EXPECT_EQ(reply["success"], true);
        return reply["demos"];
    }
    // The "path" of each listed demo, in order.
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const auto& entry : demos()) out.push_back(entry["path"]);
        return out;
    }

    ScratchDir scratch_;
    SettingsStore store_{scratch_.path()};
};

TEST_F(DemoLibrary, ListsOnlyNamesWithTheDemExtensionInAnyCase) {
    const fs::path folder = scratch_ / "demos";
    // "..dem" counts because other characters precede ".dem", while ".dem" alone does not.
    for (const char* name : {"A.DEM", "b.Dem", "c.dem", "..dem"}) demo(folder / name, 3, 1000);
    for (const char* name : {"a.dem.txt", "a.dem.part", ".dem", "dem", "a.dem2", "a.de", "a.dem.", "a"})
        demo(folder / name, 3, 2000);
    demo(folder / "sub" / "inner.dem", 3, 2000);
    // A folder named x.dem is listed, while sub/inner.dem is not: only entries directly in a
    // configured folder are looked at.
    fs::create_directories(folder / "x.dem");
    stamp(folder / "x.dem", 500);
    configure({folder.string()});

    std::vector<std::string> listed;
    for (const auto& entry : demos()) listed.push_back(entry["name"]);
    std::ranges::sort(listed);
    EXPECT_EQ(listed, (std::vector<std::string>{"..dem", "A.DEM", "b.Dem", "c.dem", "x.dem"}));
}

TEST_F(DemoLibrary, EntryCarriesNameJoinedPathSizeAndWholeSeconds) {
    const fs::path folder = scratch_ / "demos";
    demo(folder / "match1.dem", 1234, 1'700'000'123);
    // A trailing slash on the configured folder produces no doubled separator in the joined path.
    configure({folder.string() + "/"});
    EXPECT_EQ(demos(), json::parse(R"([{"modified": 1700000123, "name": "match1.dem", "path": ")" + folder.string() +
                                   R"(/match1.dem", "size": 1234}])"));
}

TEST_F(DemoLibrary, NewestFirstAndEqualSecondsKeepFolderOrder) {
    const fs::path first = scratch_ / "first", second = scratch_ / "second";
    demo(first / "old.dem", 1, 100);
    demo(first / "same.dem", 1, 5000);
    demo(second / "same.dem", 1, 5000);
    demo(second / "new.dem", 1, 9000);
    demo(second / "early.dem", 1, -86400);
    configure({second.string(), (scratch_ / "missing").string(), first.string()});

    // Sorted by modified time, newest first. The two same.dem files at 5000 keep configured folder
    // order, second before first, and the missing folder between them is skipped.
    EXPECT_EQ(paths(), (std::vector<std::string>{(second / "new.dem").string(), (second / "same.dem").string(),
                                                 (first / "same.dem").string(), (first / "old.dem").string(),
                                                 (second / "early.dem").string()}));
    EXPECT_EQ(demos().back()["modified"], 0) << "times before 1970 count as 0";
}

TEST_F(DemoLibrary, SameFolderConfiguredTwiceListsItsDemosTwice) {
    const fs::path folder = scratch_ / "demos";
    demo(folder / "m.dem", 1, 100);
    configure({folder.string(), folder.string()});
    EXPECT_EQ(paths(), (std::vector<std::string>{(folder / "m.dem").string(), (folder / "m.dem").string()}));
}

TEST_F(DemoLibrary, UnreadableEntriesAndNonUtf8NamesAreLeftOutSilently) {
    const fs::path folder = scratch_ / "demos";
    demo(folder / "good.dem", 1, 100);
    demo(folder / "bad\xff.dem", 1, 100);
    fs::create_symlink(folder / "gone.dem", folder / "dangling.dem");
    write_file(scratch_ / "plain.dem", "not a folder");
    // Only the first folder yields anything. A plain file, an empty string and a name with an
    // embedded NUL are skipped without failing the call. Inside the first folder, the non-UTF-8
    // name and the dangling link are dropped.
    configure({folder.string(), (scratch_ / "plain.dem").string(), "", std::string("a\0b", 3)});
    EXPECT_EQ(paths(), (std::vector<std::string>{(folder / "good.dem").string()}));
}

TEST_F(DemoLibrary, NothingConfiguredOrNothingFoundGivesAnEmptyList) {
    // The default folder lies below the user's Steam library, which this home lacks.
    ASSERT_EQ(::setenv("HOME", scratch_.path().c_str(), 1), 0);
    // With HOME moved to the scratch folder, the default folder cannot exist. The reply is just
    // success and an empty demos array.
    EXPECT_EQ(list_demos(store_), json::parse(R"({"demos": [], "success": true})"));
    configure({(scratch_ / "missing").string()});
    EXPECT_EQ(list_demos(store_), json::parse(R"({"demos": [], "success": true})"));
}

}  // namespace
