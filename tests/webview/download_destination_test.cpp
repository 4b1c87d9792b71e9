#include "webview/download_destination.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace reelvane::webview {
namespace {

namespace fs = std::filesystem;

class ProposedDownloadPath : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/reelvane-download-name-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        folder_ = pattern;
    }
    void TearDown() override { fs::remove_all(folder_); }
    fs::path folder_;
};

// The server's name never names a place outside the folder, whatever WebKit passed on.
TEST_F(ProposedDownloadPath, ServerNamesAreReducedToAPlainFileName) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../evil.bin", "evil.bin"},
        {"/etc/passwd", "passwd"},
        {"a/b/c.tar.gz", "c.tar.gz"},
        {"", "download"},
        {".", "download"},
        {"..", "download"},
        {"folder/", "download"},
        {"a/..", "download"},
        {"name with spaces", "name with spaces"},
    };
    for (auto [suggested, expected] : cases)
        EXPECT_EQ(proposed_download_path(folder_, suggested), folder_ / expected) << suggested;
}

// Files, folders and links of the name are all taken, dangling links too: none of them is
// followed, so a download never writes through or replaces one.
TEST_F(ProposedDownloadPath, EveryEntryOfTheNameIsTakenLinksUnfollowed) {
    std::ofstream(folder_ / "file.bin") << "x";
    std::ofstream(folder_ / "file (1).bin") << "x";
    fs::create_directory(folder_ / "folder.bin");
    fs::create_symlink(folder_ / "missing", folder_ / "dangling.bin");
    fs::create_symlink("file.bin", folder_ / "linked.bin");
    EXPECT_EQ(proposed_download_path(folder_, "file.bin"), folder_ / "file (2).bin");
    EXPECT_EQ(proposed_download_path(folder_, "folder.bin"), folder_ / "folder (1).bin");
    EXPECT_EQ(proposed_download_path(folder_, "dangling.bin"), folder_ / "dangling (1).bin");
    EXPECT_EQ(proposed_download_path(folder_, "linked.bin"), folder_ / "linked (1).bin");
    EXPECT_EQ(proposed_download_path(folder_, "../file.bin"), folder_ / "file (2).bin");
    EXPECT_EQ(proposed_download_path(folder_, "free.bin"), folder_ / "free.bin");
}

}  // namespace
}  // namespace reelvane::webview
