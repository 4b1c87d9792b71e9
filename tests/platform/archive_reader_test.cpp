#include "platform/archive_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "rar_store.h"
#include "scratch_dir.h"

namespace reelvane::platform {
namespace {
namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

struct Entry {
    std::string name;
    std::string content;  // a file's bytes, or a link's target
    bool link = false;
    std::size_t zeros = 0;  // a file of this many zero bytes in place of `content`
};

// A 7z archive with exactly these entry names, written by libarchive (the 7z program
// would clean hostile names up).
void write_7z(const fs::path& file, const std::vector<Entry>& entries) {
    archive* writer = archive_write_new();
    ASSERT_EQ(archive_write_set_format_7zip(writer), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(writer, file.c_str()), ARCHIVE_OK);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, 0644);
        if (e.link) {
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
        } else {
            const std::string bytes = e.zeros ? std::string(e.zeros, '\0') : e.content;
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
            ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
            ASSERT_EQ(archive_write_data(writer, bytes.data(), bytes.size()), static_cast<la_ssize_t>(bytes.size()));
            archive_entry_free(entry);
            continue;
        }
        ASSERT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
        archive_entry_free(entry);
    }
    ASSERT_EQ(archive_write_close(writer), ARCHIVE_OK);
    archive_write_free(writer);
}

// Every path below `folder`, relative to it.
std::vector<std::string> tree(const fs::path& folder) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        paths.push_back(fs::relative(entry.path(), folder).string());
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(Extract7z, UnpacksWhatThe7zProgramMade) {
    ScratchDir dir;
    write_file(dir / "in/root.dem", "root demo");
    write_file(dir / "in/sub/inner.dem", std::string(300'000, 'x'));
    for (const char* method : {"-m0=LZMA2", "-m0=LZMA", "-m0=BZip2", "-m0=Deflate", "-m0=Copy", "-m0=PPMd"}) {
        SCOPED_TRACE(method);
        fs::remove_all(dir / "out");
        fs::remove(dir / "demos.7z");
        const std::string command = "cd '" + (dir / "in").string() + "' && 7z a -t7z -bd -bso0 " + method +
                                    " ../demos.7z root.dem sub >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        ASSERT_TRUE(extract_archive(ArchiveFormat::SevenZip, dir / "demos.7z", dir / "out")) << method;
        EXPECT_EQ(read_file(dir / "out/root.dem"), "root demo");
        EXPECT_EQ(read_file(dir / "out/sub/inner.dem"), std::string(300'000, 'x'));
    }
}

TEST(Extract7z, RefusesHostileEntriesAndWritesNothingOutside) {
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"climbing out", {{"ok.dem", "a"}, {"../escaped.dem", "b"}}, "outside the destination"},
        {"deep climb", {{"sub/../../escaped.dem", "b"}}, "outside the destination"},
        {"absolute", {{"/tmp/reelvane-absolute.dem", "b"}}, "outside the destination"},
        {"link", {{"link", "../", true}}, "link entry"},
        {"link inside", {{"ok.dem", "a"}, {"b.dem", "ok.dem", true}}, "link entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_7z(dir / "hostile.7z", c.entries);
        const auto result = extract_archive(ArchiveFormat::SevenZip, dir / "hostile.7z", dir / "out/dest");
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        EXPECT_FALSE(fs::exists(dir / "out/escaped.dem"));
        EXPECT_FALSE(fs::exists("/tmp/reelvane-absolute.dem"));
        for (const auto& path : tree(dir / "out/dest")) EXPECT_EQ(path, "ok.dem");
    }
}

TEST(Extract7z, StopsAtTheCaps) {
    ScratchDir dir;
    // 64 MiB of zeros packs into a few kilobytes.
    write_7z(dir / "bomb.7z", {{"bomb.dem", "", false, std::size_t{64} << 20}});
    EXPECT_LT(fs::file_size(dir / "bomb.7z"), 100'000u);
    write_7z(dir / "late-bomb.7z", {{"first.dem", "small"}, {"bomb.dem", "", false, std::size_t{16} << 20}});
    for (const char* name : {"bomb.7z", "late-bomb.7z"}) {
        SCOPED_TRACE(name);
        const auto bomb = extract_archive(ArchiveFormat::SevenZip, dir / name, dir / "bomb" / name,
                                          {.max_total_bytes = 8 << 20, .max_entries = 10});
        ASSERT_FALSE(bomb);
        EXPECT_NE(bomb.error().find("more than 8388608 bytes"), std::string::npos) << bomb.error();
        // The declared sizes are checked first: not a byte is written.
        EXPECT_TRUE(tree(dir / "bomb" / name).empty());
    }

    write_7z(dir / "many.7z", {{"1", "a"}, {"2", "b"}, {"3", "c"}, {"4", "d"}});
    const auto many = extract_archive(ArchiveFormat::SevenZip, dir / "many.7z", dir / "many",
                                      {.max_total_bytes = 1 << 20, .max_entries = 3});
    ASSERT_FALSE(many);
    EXPECT_NE(many.error().find("more than 3 entries"), std::string::npos) << many.error();
}

TEST(Extract7z, StoredEntriesWithDamagedDataFail) {
    ScratchDir dir;
    write_file(dir / "in/first.dem", std::string(100'000, 'a'));
    write_file(dir / "in/second.dem", std::string(100'000, 'b'));
    const std::string command = "cd '" + (dir / "in").string() +
                                "' && 7z a -t7z -bd -bso0 -m0=Copy ../stored.7z first.dem second.dem >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string bytes = read_file(dir / "stored.7z");
    // The data follows the 32-byte signature header: one byte of each entry is flipped.
    for (const std::size_t at : {std::size_t{32 + 50'000}, std::size_t{32 + 150'000}}) {
        SCOPED_TRACE(at);
        std::string damaged = bytes;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x01);
        write_file(dir / "damaged.7z", damaged);
        fs::remove_all(dir / "out");
        const auto result = extract_archive(ArchiveFormat::SevenZip, dir / "damaged.7z", dir / "out");
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("CRC"), std::string::npos) << result.error();
    }
}

TEST(Extract7z, ACancelStopsTheExtraction) {
    ScratchDir dir;
    write_7z(dir / "demos.7z", {{"a.dem", "a"}});
    const std::atomic<bool> cancel{true};
    const auto result = extract_archive(ArchiveFormat::SevenZip, dir / "demos.7z", dir / "out", {}, &cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kExtractionCancelled);
    EXPECT_TRUE(tree(dir / "out").empty());
}

TEST(Extract7z, CorruptOrForeignArchivesFailWithAnError) {
    ScratchDir dir;
    write_7z(dir / "good.7z", {{"a.dem", std::string(200'000, 'q')}});
    std::string bytes = read_file(dir / "good.7z");
    write_file(dir / "truncated.7z", bytes.substr(0, bytes.size() / 2));
    std::string flipped = bytes;
    for (std::size_t i = 40; i < flipped.size() - 40; i += 97) flipped[i] = static_cast<char>(~flipped[i]);
    write_file(dir / "flipped.7z", flipped);
    write_file(dir / "text.7z", "this is no archive at all");
    for (const char* name : {"truncated.7z", "flipped.7z", "text.7z", "missing.7z"}) {
        SCOPED_TRACE(name);
        const auto result = extract_archive(ArchiveFormat::SevenZip, dir / name, dir / "out" / name);
        ASSERT_FALSE(result);
        EXPECT_FALSE(result.error().empty());
    }
}

// RAR 4 and RAR 5 archives of stored entries, written by the fixture writer (no RAR
// packer is packaged for Debian), so these cover the two layouts and the entry rules,
// not RAR's compression.
class ExtractRar : public ::testing::TestWithParam<rar_store::Version> {
protected:
    using Kind = rar_store::Entry::Kind;
    void write_rar(const fs::path& file, const std::vector<rar_store::Entry>& entries) {
        ASSERT_TRUE(rar_store::write_archive(file, GetParam(), entries));
    }
};

TEST_P(ExtractRar, UnpacksFoldersAndFiles) {
    ScratchDir dir;
    write_rar(dir / "demos.rar",
              {{"sub", "", Kind::Folder}, {"sub/inner.dem", std::string(300'000, 'x')}, {"root.dem", "root demo"}});
    ASSERT_TRUE(extract_archive(ArchiveFormat::Rar, dir / "demos.rar", dir / "out"));
    EXPECT_EQ(tree(dir / "out"), (std::vector<std::string>{"root.dem", "sub", "sub/inner.dem"}));
    EXPECT_EQ(read_file(dir / "out/root.dem"), "root demo");
    EXPECT_EQ(read_file(dir / "out/sub/inner.dem"), std::string(300'000, 'x'));
}

TEST_P(ExtractRar, RefusesHostileEntriesCapsAndBrokenArchives) {
    struct Case {
        const char* what;
        std::vector<rar_store::Entry> entries;
        const char* error;
        ExtractLimits limits;
    };
    const std::vector<Case> cases = {
        {"climbing out", {{"ok.dem", "a"}, {"../escaped.dem", "b"}}, "outside the destination", {}},
        {"absolute", {{"/tmp/reelvane-absolute.dem", "b"}}, "outside the destination", {}},
        {"link", {{"ok.dem", "a"}, {"b.dem", "../escaped.dem", Kind::Symlink}}, "link entry", {}},
        {"too large",
         {{"ok.dem", "a"}, {"big.dem", std::string(5000, 'z')}},
         "more than 4096 bytes",
         {.max_total_bytes = 4096, .max_entries = 10}},
        {"too many",
         {{"ok.dem", "a"}, {"2", "b"}, {"3", "c"}},
         "more than 2 entries",
         {.max_total_bytes = 4096, .max_entries = 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        write_rar(dir / "hostile.rar", c.entries);
        const auto result = extract_archive(ArchiveFormat::Rar, dir / "hostile.rar", dir / "out/dest", c.limits);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        EXPECT_FALSE(fs::exists(dir / "out/escaped.dem"));
        EXPECT_FALSE(fs::exists("/tmp/reelvane-absolute.dem"));
        for (const auto& path : tree(dir / "out/dest"))
            EXPECT_TRUE(path == "ok.dem" || path == "big.dem" || path == "2") << path;
    }

    ScratchDir dir;
    write_rar(dir / "good.rar", {{"a.dem", std::string(200'000, 'q')}});
    const std::string bytes = read_file(dir / "good.rar");
    write_file(dir / "truncated.rar", bytes.substr(0, bytes.size() / 2));
    // Headers carry checksums that libarchive checks; the data of a stored entry is not
    // checked by it, so the damage goes into the file header.
    std::string flipped = bytes;
    for (std::size_t i = 24; i < 40; i += 3) flipped[i] = static_cast<char>(~flipped[i]);
    write_file(dir / "flipped.rar", flipped);
    write_file(dir / "text.rar", "this is no archive at all");
    for (const char* name : {"truncated.rar", "flipped.rar", "text.rar", "missing.rar"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(extract_archive(ArchiveFormat::Rar, dir / name, dir / "out" / name));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExtractRar, ::testing::Values(rar_store::Version::Rar4, rar_store::Version::Rar5),
                         [](const auto& info) { return info.param == rar_store::Version::Rar4 ? "Rar4" : "Rar5"; });

}  // namespace
}  // namespace reelvane::platform
