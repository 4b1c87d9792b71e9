/*
 * Checks that free_demo_path keeps a free name, numbers a taken one in parentheses, and returns
 * the cancel error once the flag is set.
 */
#include "downloads/demos_folder.h"

#include "common/cancelled.h"

#include <gtest/gtest.h>

#include "scratch_dir.h"

namespace reelvane::downloads {
namespace {
namespace fs = std::filesystem;
using testing_support::ScratchDir;
using testing_support::write_file;

TEST(FreeDemoPath, TheNextFreeNumberUntilACancel) {
    ScratchDir dir;
    std::atomic<bool> cancel{false};
    write_file(dir / "a.dem", "x");
    fs::create_symlink(dir / "gone.dem", dir / "a (2).dem");
    // "a.dem" exists and the dangling link "a (2).dem" still occupies its name, so the next free
    // name is "(3)".
    EXPECT_EQ(free_demo_path(dir.path(), "a.dem", cancel), dir / "a (3).dem");
    EXPECT_EQ(free_demo_path(dir.path(), "b.dem", cancel), dir / "b.dem");
    cancel = true;
    EXPECT_EQ(free_demo_path(dir.path(), "b.dem", cancel), std::unexpected(std::string(kCancelled)));
}

}  // namespace
}  // namespace reelvane::downloads
