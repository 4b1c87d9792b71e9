#include "common/file_replace.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "scratch_dir.h"

namespace fs = std::filesystem;
using namespace reelvane;
using namespace reelvane::testing_support;

namespace {

// What a test needs to tell that a special file was left as it was.
struct Identity {
    mode_t type;
    dev_t device;
    ino_t inode;
    bool operator==(const Identity&) const = default;
};

Identity identity(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {status.st_mode & S_IFMT, status.st_rdev, status.st_ino};
}

// Neither `special` nor a link to it is read or replaced, and both stay as they were.
void expect_left_alone(const fs::path& special) {
    SCOPED_TRACE(special.filename().string());
    const fs::path link = special.string() + ".link";
    fs::create_symlink(special.filename(), link);
    const Identity before = identity(special);
    for (const fs::path& named : {special, link}) {
        // A FIFO without a writer would block an ordinary open for good.
        auto read = read_regular_file(named);
        ASSERT_FALSE(read) << named;
        EXPECT_EQ(read.error(), FileReadFailure::NotRegular) << named;
        auto replaced = replace_file(named, "{}", 0600);
        ASSERT_FALSE(replaced) << named;
        EXPECT_EQ(replaced.error(), "no es un archivo regular") << named;
        EXPECT_EQ(identity(special), before) << named;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    // Only the file and its link: no temporary or moved file is left beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(special.parent_path()), fs::directory_iterator()), 2);
}

TEST(RegularFile, FifoFolderAndSocketAreLeftAlone) {
    ScratchDir dir;
    for (const char* kind : {"fifo", "folder", "socket"}) fs::create_directory(dir / kind);
    ASSERT_EQ(::mkfifo((dir / "fifo/f").c_str(), 0600), 0);
    expect_left_alone(dir / "fifo/f");
    fs::create_directory(dir / "folder/d");
    expect_left_alone(dir / "folder/d");
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (dir / "socket/s").string();
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socket_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    expect_left_alone(dir / "socket/s");
    ::close(sock);
}

TEST(RegularFile, CharacterDeviceIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    ScratchDir dir;
    // The numbers of /dev/zero, in the scratch folder.
    ASSERT_EQ(::mknod((dir / "zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
    expect_left_alone(dir / "zero");
}

TEST(RegularFile, RegularFilesAreReadAndReplacedThroughTheirLinks) {
    ScratchDir dir;
    write_file(dir / "real/settings.json", "old");
    fs::create_symlink("real/settings.json", dir / "linked.json");
    EXPECT_EQ(read_regular_file(dir / "linked.json"), "old");
    ASSERT_TRUE(replace_file(dir / "linked.json", "new", 0600));
    EXPECT_TRUE(fs::is_symlink(dir / "linked.json"));
    EXPECT_EQ(read_file(dir / "real/settings.json"), "new");

    // A link to a file not there yet creates it; a missing file is created too.
    fs::create_symlink("real/later.json", dir / "dangling.json");
    EXPECT_EQ(read_regular_file(dir / "dangling.json").error(), FileReadFailure::Missing);
    ASSERT_TRUE(replace_file(dir / "dangling.json", "later", 0600));
    EXPECT_EQ(read_file(dir / "real/later.json"), "later");
    EXPECT_EQ(read_regular_file(dir / "missing.json").error(), FileReadFailure::Missing);
    ASSERT_TRUE(replace_file(dir / "missing.json", "made", 0640));
    EXPECT_EQ(fs::status(dir / "missing.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(RegularFile, ReadingStopsOneBytePastTheCap) {
    ScratchDir dir;
    write_file(dir / "file", "12345");
    EXPECT_EQ(read_regular_file(dir / "file", 5), "12345");
    EXPECT_EQ(read_regular_file(dir / "file", 4).error(), FileReadFailure::TooLarge);
    EXPECT_EQ(read_regular_file(dir / "file", 0).error(), FileReadFailure::TooLarge);
}

}  // namespace
