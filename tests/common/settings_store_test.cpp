#include "common/settings_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "common/json_parse.h"
#include "private_tmpfs.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace reelvane;
using reelvane::testing_support::PrivateTmpfs;

namespace {

class Store : public testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("settings_test_" + std::to_string(::getpid()) + "_" +
                                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    void write_raw(const std::string& text) { std::ofstream(dir_ / "config.json", std::ios::binary) << text; }
    std::string read_raw(const std::string& name = "config.json") {
        std::ifstream in(dir_ / name, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_;
    SettingsStore store_{dir_};
};

TEST_F(Store, MissingFileReadsEmptyAndFirstWriterCreatesItsKeysOnly) {
    SettingsStore store(dir_);
    EXPECT_EQ(store.load_config(), json::object());
    store.update_config([](json& doc) { doc["use_hud"] = true; });
    EXPECT_EQ(read_raw(), "{\n  \"use_hud\": true\n}");
    EXPECT_EQ(fs::status(dir_ / "config.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Store, WritesKeysInByteOrderAndKeepsUnknownKeys) {
    write_raw(R"({"zeta": {"b": 1, "a": [], "B": {}}, "Alpha": "x", "server": {"mode": "eu"}})");
    SettingsStore store(dir_);
    store.update_config([](json& doc) { doc["server"]["last_auto"] = "br"; });
    EXPECT_EQ(read_raw(),
              "{\n"
              "  \"Alpha\": \"x\",\n"
              "  \"server\": {\n"
              "    \"last_auto\": \"br\",\n"
              "    \"mode\": \"eu\"\n"
              "  },\n"
              "  \"zeta\": {\n"
              "    \"B\": {},\n"
              "    \"a\": [],\n"
              "    \"b\": 1\n"
              "  }\n"
              "}");
}

TEST_F(Store, UnreadableDocumentsReadAsEmptyObjects) {
    SettingsStore store(dir_);
    for (std::string text : {std::string("\xEF\xBB\xBF{\"a\":1}"), std::string("{\"a\":"),
                             std::string("{\"a\":\"\xff\"}"), std::string("{} x"), std::string("")}) {
        write_raw(text);
        EXPECT_EQ(store.load_config(), json::object()) << text;
    }
    write_raw(" \t\r\n{\"a\":1}\n ");
    EXPECT_EQ(store.load_config(), json({{"a", 1}}));
}

TEST_F(Store, UnparsableFileIsKeptAsBadBeforeItIsReplaced) {
    const std::string broken = "\xEF\xBB\xBF{\"obs_port\": 4455}";
    write_raw(broken);
    SettingsStore store(dir_);
    store.update_config([](json& doc) { doc["cs2_fps"] = 120; });
    EXPECT_EQ(read_raw("config.json.bad"), broken);
    EXPECT_EQ(read_raw(), "{\n  \"cs2_fps\": 120\n}");
}

// A file past the size or depth cap reads as unparsable (kept as .bad by the next
// writer), however large: a huge file must not cost its size in memory or time.
TEST_F(Store, FilesPastTheCapsReadAsUnparsable) {
    const std::string opening = R"({"pad": ")";
    const std::string closing = R"("})";
    const auto padded = [&](std::size_t total) {
        return opening + std::string(total - opening.size() - closing.size(), 'x') + closing;
    };
    const auto nested = [](int levels) {
        return R"({"a": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    SettingsStore store(dir_);

    write_raw(padded(kMaxSettingsBytes));
    EXPECT_EQ(store.load_config()["pad"].get<std::string>().size(),
              kMaxSettingsBytes - opening.size() - closing.size());
    write_raw(nested(kMaxJsonDepth));
    EXPECT_TRUE(store.load_config().contains("a"));

    for (const std::string& text : {padded(kMaxSettingsBytes + 1), nested(kMaxJsonDepth + 1),
                                    std::string(kMaxSettingsBytes, '['), std::string(64 << 20, '[')}) {
        write_raw(text);
        EXPECT_EQ(store.load_config(), json::object()) << text.size() << " bytes";
    }
    store.update_config([](json& doc) { doc["cs2_fps"] = 120; });
    EXPECT_EQ(fs::file_size(dir_ / "config.json.bad"), std::size_t{64} << 20);
    EXPECT_EQ(read_raw(), "{\n  \"cs2_fps\": 120\n}");
}

TEST_F(Store, NonObjectDocumentIsReturnedAsItIsAndLeftUnchanged) {
    write_raw("[1, 2]");
    SettingsStore store(dir_);
    EXPECT_EQ(store.load_config(), json::array({1, 2}));
    store.update_config([](json& doc) { doc["x"] = 1; });
    EXPECT_EQ(read_raw(), "[1, 2]");
}

TEST_F(Store, ConcurrentWritersLoseNothing) {
    SettingsStore store(dir_);
    std::vector<std::thread> writers;
    for (int t = 0; t < 16; ++t)
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 20; ++i)
                store.update_config([&](json& doc) { doc["k" + std::to_string(t) + "_" + std::to_string(i)] = i; });
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(store.load_config().size(), 16u * 20u);
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename(), "config.json") << "left behind: " << entry.path();
}

TEST_F(Store, CrashMidWriteLeavesTheOldFile) {
    write_raw(R"({"video_output_path": "/videos"})");
    const std::string before = read_raw();
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SettingsStore store(dir_);
        // A large document keeps the write going long enough to be cut short.
        store.update_config([](json& doc) {
            for (int i = 0; i < 400000; ++i) doc["k" + std::to_string(i)] = std::string(100, 'v');
        });
        ::_exit(0);
    }
    // Kill the writer as soon as its new file shows up, before it can finish; however
    // long it takes to build the document (a loaded sanitizer run is slow), the watch
    // lasts until the writer has ended.
    bool killed = false;
    int status = 0;
    while (!killed && ::waitpid(child, &status, WNOHANG) == 0) {
        for (const auto& entry : fs::directory_iterator(dir_))
            if (entry.path().filename() != "config.json" && entry.file_size() > 0) {
                ::kill(child, SIGKILL);
                killed = true;
                break;
            }
        if (!killed) ::usleep(500);
    }
    if (killed) ::waitpid(child, &status, 0);
    ASSERT_TRUE(killed) << "the writer finished before it could be interrupted";
    EXPECT_EQ(read_raw(), before);
}

TEST_F(Store, StaleTemporaryFilesOfEndedWritersAreRemovedAtLoad) {
    pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    ::waitpid(ended, nullptr, 0);
    const std::string stale = "config.json.tmp-" + std::to_string(ended) + "-0";
    const std::string running = "config.json.tmp-" + std::to_string(::getppid()) + "-3";
    for (const std::string& name : {stale, running, std::string("config.json.tmp-notes")})
        std::ofstream(dir_ / name) << "{";
    SettingsStore store(dir_);
    EXPECT_FALSE(fs::exists(dir_ / stale));
    EXPECT_TRUE(fs::exists(dir_ / running));                  // its writer may still finish
    EXPECT_TRUE(fs::exists(dir_ / "config.json.tmp-notes"));  // not a name this program makes
}

TEST_F(Store, LinkedFileIsWrittenThroughItsLink) {
    fs::create_directories(dir_ / "real");
    std::ofstream(dir_ / "real/settings.json") << R"({"use_hud": false})";
    fs::create_symlink("real/settings.json", dir_ / "config.json");
    SettingsStore store(dir_);
    store.update_config([](json& doc) { doc["cs2_fps"] = 120; });
    EXPECT_TRUE(fs::is_symlink(dir_ / "config.json"));
    EXPECT_EQ(read_raw("real/settings.json"), "{\n  \"cs2_fps\": 120,\n  \"use_hud\": false\n}");
    EXPECT_EQ(store.load_config(), json({{"cs2_fps", 120}, {"use_hud", false}}));
}

// A config.json that is no regular file (a FIFO, or a link to a device as a dotfile
// manager might make by mistake) reads as empty without blocking and is never renamed or
// replaced; what the writers set is held by the store instead. `target` is what
// config.json is or names.
void expect_special_config_left_alone(const fs::path& dir, const fs::path& target) {
    struct stat before {};
    ASSERT_EQ(::lstat(target.c_str(), &before), 0);
    SettingsStore store(dir);
    EXPECT_EQ(store.load_config(), json::object());
    testing::internal::CaptureStderr();
    store.update_config([](json& doc) { doc["cs2_fps"] = 120; });
    store.update_config([](json& doc) { doc["use_hud"] = false; });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("no es un archivo regular"), std::string::npos) << log;
    EXPECT_EQ(store.load_config(), json({{"cs2_fps", 120}, {"use_hud", false}}));

    struct stat after {};
    ASSERT_EQ(::lstat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_rdev, before.st_rdev);
    for (const auto& entry : fs::directory_iterator(dir))
        EXPECT_TRUE(entry.path().filename() == "config.json" || entry.path() == target)
            << "left behind: " << entry.path();

    // Once the user puts a file in its place, the file is what counts again.
    fs::remove(dir / "config.json");
    std::ofstream(dir / "config.json") << R"({"resolution": "1280x720"})";
    EXPECT_EQ(store.load_config(), json({{"resolution", "1280x720"}}));
}

TEST_F(Store, FifoIsNeverReplacedAndWritesAreHeldInMemory) {
    ASSERT_EQ(::mkfifo((dir_ / "config.json").c_str(), 0600), 0);
    expect_special_config_left_alone(dir_, dir_ / "config.json");
}

TEST_F(Store, LinkToADeviceIsNeverReplacedAndWritesAreHeldInMemory) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
    // The numbers of /dev/zero, in the scratch folder.
    ASSERT_EQ(::mknod((dir_ / "zero").c_str(), S_IFCHR | 0666, ::makedev(1, 5)), 0);
    fs::create_symlink("zero", dir_ / "config.json");
    expect_special_config_left_alone(dir_, dir_ / "zero");
}

// A config.json linked into a folder that does not exist cannot be created; what the
// writers set is held for the run instead of being lost, and reaches the file once it
// can be written.
TEST_F(Store, LinkIntoAMissingFolderHoldsWritesInMemory) {
    fs::create_symlink("gone/settings.json", dir_ / "config.json");
    SettingsStore store(dir_);
    testing::internal::CaptureStderr();
    store.update_config([](json& doc) { doc["cs2_fps"] = 120; });
    store.update_config([](json& doc) { doc["use_hud"] = false; });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("no se pudo escribir el archivo temporal; se mantienen en memoria"), std::string::npos) << log;
    EXPECT_EQ(store.load_config(), json({{"cs2_fps", 120}, {"use_hud", false}}));
    EXPECT_TRUE(fs::is_symlink(dir_ / "config.json"));

    fs::create_directories(dir_ / "gone");
    EXPECT_EQ(store.load_config(), json({{"cs2_fps", 120}, {"use_hud", false}}));
    store.update_config([](json& doc) { doc["resolution"] = "1280x720"; });
    EXPECT_EQ(read_raw("gone/settings.json"),
              "{\n  \"cs2_fps\": 120,\n  \"resolution\": \"1280x720\",\n  \"use_hud\": false\n}");
    // The file counts from then on: a user's edit is what loads.
    std::ofstream(dir_ / "gone/settings.json") << R"({"use_hud": true})";
    EXPECT_EQ(store.load_config(), json({{"use_hud", true}}));
}

// Where a config.json cannot be written for a while, and how it can be written again.
struct BlockedWrites {
    fs::path folder;  // holds config.json
    std::function<void()> block, unblock;
    std::vector<std::string> own_files;  // what the case itself keeps in the folder
};

// Files in `folder`, by name.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// A change whose write fails is held for the run and answers every read; the log says so
// once; the next write that succeeds puts every held change in the file.
void expect_failed_writes_held_until_one_succeeds(const BlockedWrites& blocked) {
    const fs::path config = blocked.folder / "config.json";
    const std::string before = "{\n  \"cs2_fps\": 60,\n  \"use_hud\": true,\n  \"zz_unknown\": \"kept\"\n}";
    std::ofstream(config, std::ios::binary) << before;
    ASSERT_TRUE(std::ifstream(config).good());
    SettingsStore store(blocked.folder);
    blocked.block();

    testing::internal::CaptureStderr();
    store.update_config([](json& doc) { doc["cs2_fps"] = 144; });
    store.update_config([](json& doc) { doc["use_hud"] = false; });
    const json held = store.load_config();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(held, json({{"cs2_fps", 144}, {"use_hud", false}, {"zz_unknown", "kept"}}));
    EXPECT_EQ(count_of(log, "] [app] ajustes "), 1u) << log;
    EXPECT_EQ(count_of(log, ": no se pudo escribir: "), 1u) << log;
    EXPECT_EQ(count_of(log, "; se mantienen en memoria\n"), 1u) << log;
    std::ifstream in(config, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), before);
    auto expected_names = blocked.own_files;
    expected_names.push_back("config.json");
    std::ranges::sort(expected_names);
    EXPECT_EQ(names_in(blocked.folder), expected_names);

    blocked.unblock();
    testing::internal::CaptureStderr();
    store.update_config([](json& doc) { doc["resolution"] = "1280x720"; });
    log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count_of(log, "] [app] ajustes "), 1u) << log;
    EXPECT_EQ(count_of(log, ": guardados los ajustes que se mantenían en memoria\n"), 1u) << log;
    std::ifstream written(config, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}),
              "{\n  \"cs2_fps\": 144,\n  \"resolution\": \"1280x720\",\n  \"use_hud\": false,\n"
              "  \"zz_unknown\": \"kept\"\n}");
    EXPECT_EQ(SettingsStore(blocked.folder).load_config(), store.load_config());
}

// A 256 KiB file system that the test fills to the last page.
TEST_F(Store, ChangesToAFullFileSystemAreHeldUntilAWriteSucceeds) {
    fs::create_directories(dir_ / "mnt");
    auto tmpfs = PrivateTmpfs::create(dir_ / "mnt", 256 * 1024);
    if (!tmpfs) GTEST_SKIP() << "no tmpfs of the test's own: " << tmpfs.error();
    const fs::path folder = (*tmpfs)->path();
    const fs::path filler = folder / "filler";
    BlockedWrites blocked{folder,
                          [&] {
                              const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                              ASSERT_GE(fd, 0) << std::strerror(errno);
                              const std::string page(4096, 'f');
                              // Pages while they fit, then single bytes to the end of the last one.
                              for (std::size_t size : {page.size(), std::size_t{1}})
                                  while (::write(fd, page.data(), size) == static_cast<ssize_t>(size)) {
                                  }
                              const int error = errno;
                              ::close(fd);
                              ASSERT_EQ(error, ENOSPC) << std::strerror(error);
                          },
                          [&] { fs::remove(filler); },
                          {"filler"}};
    expect_failed_writes_held_until_one_succeeds(blocked);
}

TEST_F(Store, ChangesToAReadOnlyFileSystemAreHeldUntilAWriteSucceeds) {
    fs::create_directories(dir_ / "mnt");
    auto tmpfs = PrivateTmpfs::create(dir_ / "mnt", 256 * 1024);
    if (!tmpfs) GTEST_SKIP() << "no tmpfs of the test's own: " << tmpfs.error();
    BlockedWrites blocked{(*tmpfs)->path(),
                          [&] {
                              auto made = (*tmpfs)->set_read_only(true);
                              ASSERT_TRUE(made) << made.error();
                          },
                          [&] {
                              auto made = (*tmpfs)->set_read_only(false);
                              ASSERT_TRUE(made) << made.error();
                          },
                          {}};
    expect_failed_writes_held_until_one_succeeds(blocked);
}

// Whether a file can be made in `folder` by this thread.
bool can_create_in(const fs::path& folder) {
    const fs::path probe = folder / "probe";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    fs::remove(probe);
    return true;
}

// Runs this thread's file system accesses as `uid` (setfsuid is per thread on Linux);
// whether that took.
bool access_files_as(uid_t uid) {
    ::setfsuid(uid);
    return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid;
}

// A folder the program's user may not write to. Root ignores permission bits; then this
// thread's file accesses run as another user while the folder is blocked.
TEST_F(Store, ChangesToAFolderThatMayNotBeWrittenAreHeldUntilAWriteSucceeds) {
    const uid_t own = ::setfsuid(static_cast<uid_t>(-1));
    constexpr uid_t kNobody = 65534;
    const auto read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                           fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(dir_, read_only);
    bool as_another_user = false;
    if (can_create_in(dir_)) {
        as_another_user = access_files_as(kNobody) && !can_create_in(dir_);
        access_files_as(own);
        if (!as_another_user) {
            fs::permissions(dir_, fs::perms::owner_all);
            GTEST_SKIP() << "this user may write to any folder and cannot act as another one";
        }
    }
    fs::permissions(dir_, fs::perms::owner_all);
    BlockedWrites blocked{dir_,
                          [&] {
                              fs::permissions(dir_, read_only);
                              if (as_another_user) {
                                  ASSERT_TRUE(access_files_as(kNobody));
                              }
                          },
                          [&] {
                              if (as_another_user) {
                                  ASSERT_TRUE(access_files_as(own));
                              }
                              fs::permissions(dir_, fs::perms::owner_all);
                          },
                          {}};
    expect_failed_writes_held_until_one_succeeds(blocked);
    // Whatever failed above, the folder is this test's again for its removal.
    blocked.unblock();
}

// A user's edit of the file while changes are held is what counts from then on.
TEST_F(Store, AFileChangedWhileChangesAreHeldCountsAgain) {
    fs::create_directories(dir_ / "mnt");
    auto tmpfs = PrivateTmpfs::create(dir_ / "mnt", 256 * 1024);
    if (!tmpfs) GTEST_SKIP() << "no tmpfs of the test's own: " << tmpfs.error();
    const fs::path folder = (*tmpfs)->path();
    std::ofstream(folder / "config.json") << R"({"cs2_fps": 60})";
    SettingsStore store(folder);
    ASSERT_TRUE((*tmpfs)->set_read_only(true));
    testing::internal::CaptureStderr();
    store.update_config([](json& doc) { doc["cs2_fps"] = 144; });
    EXPECT_EQ(store.load_config(), json({{"cs2_fps", 144}}));
    ASSERT_TRUE((*tmpfs)->set_read_only(false));
    std::ofstream(folder / "config.json") << R"({"cs2_fps": 90})";
    EXPECT_EQ(store.load_config(), json({{"cs2_fps", 90}}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("el archivo cambió; se descartan los ajustes que se mantenían en memoria"), std::string::npos)
        << log;
    store.update_config([](json& doc) { doc["use_hud"] = false; });
    EXPECT_EQ(store.load_config(), json({{"cs2_fps", 90}, {"use_hud", false}}));
}

TEST_F(Store, EveryUnparsableFileIsKept) {
    SettingsStore store(dir_);
    for (std::string broken : {"{first", "{second", "{third"}) {
        write_raw(broken);
        store.update_config([](json& doc) { doc["cs2_fps"] = 120; });
    }
    EXPECT_EQ(read_raw("config.json.bad"), "{third");
    EXPECT_EQ(read_raw("config.json.bad.1"), "{first");
    EXPECT_EQ(read_raw("config.json.bad.2"), "{second");
}

TEST_F(Store, NoResourceFolderMeansEmptyReadsAndNoWrites) {
    SettingsStore store(std::nullopt);
    EXPECT_FALSE(store.config_path());
    EXPECT_EQ(store.load_config(), json::object());
    store.update_config([](json& doc) { doc["a"] = 1; });
}

TEST(JsonHelpers, StringListKeepsTextsInOrder) {
    EXPECT_EQ(json_string_list(json::array({"a", 1, nullptr, "b"})), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(json_string_list(json("a")).empty());
    EXPECT_EQ(json_string_item(json("x")), "x");
    EXPECT_FALSE(json_string_item(json(5)));
}

TEST(ReplaceByte, ReplacesEveryOccurrence) {
    EXPECT_EQ(replace_byte("C:\\Games\\cs2.exe", '\\', '/'), "C:/Games/cs2.exe");
    EXPECT_EQ(replace_byte("plain/path", '\\', '/'), "plain/path");
    EXPECT_EQ(replace_byte("", '\\', '/'), "");
}

}  // namespace
