/*
 * Tests how a wanted demo name is matched against the demo paths found, and how .dem files are
 * gathered from a folder. The matching tests run exact, case-only and partial stem matches, and
 * check each tie-break in both list orders. The two folder walks differ: find_dem_files lists a
 * folder's own files before its subfolders, while collect_dem_files keeps a single name order
 * across the tree. Both skip symbolic links, honour a depth limit and give an empty list for a
 * missing folder.
 */
#include "downloads/demo_choice.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "scratch_dir.h"

namespace reelvane::downloads {
namespace {
namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

TEST(MatchWantedDemo, ExactNameThenLongStemParts) {
    const std::vector<fs::path> demos = {"/d/alpha-vs-beta-m1-ancient.dem", "/d/alpha-vs-beta-m2-Mirage.dem",
                                         "/d/final.DEM"};
    struct Case {
        const char* wanted;
        std::optional<fs::path> match;
    };
    // "FINAL.dem" matches final.DEM by its whole name in any letter case. In "one-two_mirage.dem",
    // only mirage is longer than three bytes, and it finds "Mirage" whatever the case. In the
    // third case the directory is ignored and one and two are three bytes each.
    const std::vector<Case> cases = {
        {"FINAL.dem", demos[2]},
        {"one-two_mirage.dem", demos[1]},
        {"/some/where/one_two.dem", std::nullopt},  // parts of three bytes or less do not count
        {"ancient_or_mirage.dem", demos[0]},
        {"nothing.dem", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(match_wanted_demo(c.wanted, demos), c.match) << c.wanted;
}

// Several names hold a part of the wanted one: the one holding more of it, then the one
// with less beside it, then the earlier, in either order of the list.
TEST(MatchWantedDemo, TheCloserOfLooseMatches) {
    struct Case {
        const char* wanted;
        fs::path first;
        fs::path second;
        fs::path match;
    };
    const std::vector<Case> cases = {
        {"alpha-vs-beta-m1-ancient.dem", "/d/m1-ancient-old.dem", "/d/m1-ancient.dem", "/d/m1-ancient.dem"},
        {"alpha-vs-beta-m2-mirage.dem", "/d/mirage.dem", "/d/beta-mirage-long-name.dem",
         "/d/beta-mirage-long-name.dem"},
        {"m1-ancient-old.dem", "/d/m1-ancient.dem", "/d/m1-ANCIENT-old.dem", "/d/m1-ANCIENT-old.dem"},
    };
    // Each case runs on both list orders, so list position cannot decide it. In the first case,
    // ancient is the only long part either name holds (m1 has 2 bytes), and m1-ancient has less
    // beside it. The third case matches m1-ANCIENT-old by its whole name in any letter case, since
    // old, at 3 bytes, does not count as a part.
    for (const auto& c : cases) {
        EXPECT_EQ(match_wanted_demo(c.wanted, {c.first, c.second}), c.match) << c.wanted;
        EXPECT_EQ(match_wanted_demo(c.wanted, {c.second, c.first}), c.match) << c.wanted << " (other order)";
    }
    // Alike in every way: the earlier.
    EXPECT_EQ(match_wanted_demo("final_ancient.dem", {"/d/x-ancient.dem", "/d/y-ancient.dem"}), "/d/x-ancient.dem");
    // When nothing matches, choose_demo takes the first path listed, not the first by name.
    EXPECT_EQ(choose_demo("other.dem", {"/d/b.dem", "/d/a.dem"}), fs::path("/d/b.dem"));
}

// A namesake that differs only in letter case never wins over the exact name, whatever
// the order; without the exact name, the first namesake in any letter case is taken.
TEST(MatchWantedDemo, TheExactNameBeforeACaseOnlyNamesake) {
    const fs::path upper = "/d/Match.dem";
    const fs::path lower = "/d/match.dem";
    for (const auto& demos : {std::vector<fs::path>{upper, lower}, std::vector<fs::path>{lower, upper}}) {
        EXPECT_EQ(match_wanted_demo("match.dem", demos), lower);
        EXPECT_EQ(match_wanted_demo("Match.dem", demos), upper);
        // Only the file name of the wanted path is compared.
        EXPECT_EQ(match_wanted_demo("/x/match.dem", demos), lower);
        // With no exact name, both paths match in another letter case, and the one listed first
        // wins.
        EXPECT_EQ(match_wanted_demo("MATCH.dem", demos), demos.front());
    }
}

TEST(FindDemFiles, FilesBeforeSubFoldersByNameNoLinksDepthLimited) {
    ScratchDir dir;
    write_file(dir / "a/a-sub/inner.dem", "x");
    write_file(dir / "a/notes.txt", "x");
    write_file(dir / "a/root.Dem", "x");
    write_file(dir / "a/b-sub/later.dem", "x");
    write_file(dir / "a/m1-ancient.dem", "x");
    write_file(dir / "a/m1-ancient-old.dem", "x");
    // "m1-ancient-old.dem" sorts before "m1-ancient.dem" because '-' (0x2D) comes before '.'
    // (0x2E). ".Dem" is accepted in any case and notes.txt is skipped. Both subfolders come after
    // every file of the folder.
    EXPECT_EQ(find_dem_files(dir / "a"),
              (std::vector<fs::path>{dir / "a/m1-ancient-old.dem", dir / "a/m1-ancient.dem", dir / "a/root.Dem",
                                     dir / "a/a-sub/inner.dem", dir / "a/b-sub/later.dem"}));

    write_file(dir / "b/elsewhere/far.dem", "x");
    fs::create_directories(dir / "b/only");
    fs::create_directory_symlink(dir / "b/elsewhere", dir / "b/only/link");
    fs::create_symlink(dir / "b/elsewhere/far.dem", dir / "b/only/file.dem");
    // Neither the directory link nor the file link is followed or listed.
    EXPECT_TRUE(find_dem_files(dir / "b/only").empty());

    write_file(dir / "c/1/2/3/deep.dem", "x");
    // deep.dem is three folders below c, so a limit of 2 leaves it out and a limit of 3 takes it.
    EXPECT_TRUE(find_dem_files(dir / "c", 2).empty());
    EXPECT_EQ(find_dem_files(dir / "c", 3), std::vector<fs::path>{dir / "c/1/2/3/deep.dem"});
    EXPECT_TRUE(find_dem_files(dir / "missing").empty());
}

TEST(CollectDemFiles, InNameOrderWithoutLinksDepthLimited) {
    ScratchDir dir;
    write_file(dir / "a/x.dem", "x");
    write_file(dir / "a/sub/y.DEM", "y");
    write_file(dir / "a/notes.txt", "n");
    write_file(dir / "a/b.dem", "b");
    write_file(dir / "elsewhere/far.dem", "f");
    fs::create_directory_symlink(dir / "elsewhere", dir / "a/link");
    fs::create_symlink(dir / "elsewhere/far.dem", dir / "a/file.dem");
    // Unlike find_dem_files, sub/y.DEM sorts between b.dem and x.dem because the whole relative
    // paths are ordered together.
    EXPECT_EQ(collect_dem_files(dir / "a"),
              (std::vector<fs::path>{dir / "a/b.dem", dir / "a/sub/y.DEM", dir / "a/x.dem"}));
    // Depth 0 keeps only the folder's own files.
    EXPECT_EQ(collect_dem_files(dir / "a", 0), (std::vector<fs::path>{dir / "a/b.dem", dir / "a/x.dem"}));
    EXPECT_TRUE(collect_dem_files(dir / "missing").empty());
}

}  // namespace
}  // namespace reelvane::downloads
