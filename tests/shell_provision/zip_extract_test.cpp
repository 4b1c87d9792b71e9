/*
 * Tests extract_zip, extract_zip_folder and ZipArchive::extract_all against fixture archives. One
 * parametrised suite extracts the same folder and payload packed with each compression method.
 * Others feed archives that must be refused, and check the stage prefix of the error and that
 * nothing lands outside the destination. Further tests cover links inside and outside the
 * destination, caps the caller sets, checksum failures, and the folder variant that keeps only
 * entries under a named top folder. Error texts pair Spanish stage prefixes with English details,
 * and the tests match them exactly.
 */
#include <gtest/gtest.h>

#include "platform/zip_reader.h"
#include "shell/provision.h"
#include "support.h"

namespace reelvane::test {
namespace {

// The parameter is the fixture's base name. Each archive holds dir/empty and dir/payload.bin.
class ZipMethod : public ::testing::TestWithParam<std::string> {};

TEST_P(ZipMethod, ExtractsFolderAndPayloadIntact) {
    const auto archive = fixture(GetParam() + ".zip");
    // Some fixtures are built only when their tools were present, so a missing archive skips
    // rather than fails.
    if (!fs::exists(archive)) GTEST_SKIP() << archive << " was not made (7z or zstd missing when building)";
    TempDir dest;
    auto result = extract_zip(archive, dest.path() / "out");
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::is_directory(dest.path() / "out/dir/empty"));
    EXPECT_EQ(read_file(dest.path() / "out/dir/payload.bin"), read_file(fixture("payload.bin")));
}

INSTANTIATE_TEST_SUITE_P(EveryMethod, ZipMethod,
                         ::testing::Values("stored", "deflate", "deflate64", "bzip2", "lzma", "lzma_7z", "zstd", "xz"));

// A refused archive, paired with a piece of text its error must contain.
struct Refused {
    std::string archive;
    std::string error_part;
};

class ZipRefused : public ::testing::TestWithParam<Refused> {};

// The destination sits two levels below root, so names that climb one or two levels would land in
// root/a or root, and both are checked. A fixed absolute path under /tmp and the sibling "outside"
// folder are checked as well.
TEST_P(ZipRefused, FailsWithoutWritingOutsideTheDestination) {
    TempDir root;
    const auto dest = root.path() / "a" / "b";
    fs::create_directories(root.path() / "outside");
    auto result = extract_zip(fixture(GetParam().archive), dest);
    ASSERT_FALSE(result);
    // Every refusal is wrapped in the "extrayendo zip: " prefix of the extraction stage.
    EXPECT_TRUE(result.error().starts_with("extrayendo zip: ")) << result.error();
    EXPECT_NE(result.error().find(GetParam().error_part), std::string::npos) << result.error();
    EXPECT_FALSE(fs::exists(root.path() / "a" / "evil.txt"));
    EXPECT_FALSE(fs::exists(root.path() / "evil.txt"));
    EXPECT_FALSE(fs::exists("/tmp/reelvane-absolute-evil.txt"));
    EXPECT_TRUE(fs::is_empty(root.path() / "outside"));
}

INSTANTIATE_TEST_SUITE_P(Hostile, ZipRefused,
                         ::testing::Values(Refused{"traversal.zip", "invalid file path"},
                                           Refused{"traversal_deep.zip", "invalid file path"},
                                           Refused{"traversal_backslash.zip", "invalid file path"},
                                           Refused{"absolute.zip", "invalid file path"},
                                           Refused{"drive.zip", "invalid file path"},
                                           Refused{"symlink_out.zip", "link points outside"}, Refused{"aes.zip", "AES"},
                                           Refused{"bad_crc.zip", "invalid checksum"}));

// The entry name in inside.zip climbs but ends inside the destination. It is accepted and lands as
// b.txt at the top.
TEST(ZipExtract, NameThatClimbsBackInsideIsExtracted) {
    TempDir dest;
    ASSERT_TRUE(extract_zip(fixture("inside.zip"), dest.path()));
    EXPECT_TRUE(fs::is_regular_file(dest.path() / "b.txt"));
}

// A link whose target stays inside is created, with its relative target text kept as written.
TEST(ZipExtract, LinkInsideTheDestinationIsMade) {
    TempDir dest;
    auto result = extract_zip(fixture("symlink_in.zip"), dest.path());
    ASSERT_TRUE(result) << result.error();
    ASSERT_TRUE(fs::is_symlink(dest.path() / "sub/link"));
    EXPECT_EQ(fs::read_symlink(dest.path() / "sub/link"), "../target.txt");
}

// dest/dir is already a link to a folder outside. Extracting deflate.zip, whose entries live under
// dir/, must fail instead of writing through the link, and the outside folder stays empty.
TEST(ZipExtract, ExistingLinkOutOfTheDestinationIsNotFollowed) {
    TempDir root;
    fs::create_directories(root.path() / "outside");
    fs::create_directories(root.path() / "dest");
    fs::create_directory_symlink(root.path() / "outside", root.path() / "dest" / "dir");
    auto result = extract_zip(fixture("deflate.zip"), root.path() / "dest");
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("link out of the destination"), std::string::npos) << result.error();
    EXPECT_TRUE(fs::is_empty(root.path() / "outside"));
}

// No link left in `folder` may lead out of it.
void expect_links_stay_inside(const fs::path& folder) {
    // Targets are compared against the canonical root, so a temporary path that itself passes
    // through links still matches.
    const auto root = fs::canonical(folder);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_symlink()) continue;
        std::error_code ec;
        // weakly_canonical resolves links along the path and keeps any missing tail, so a dangling
        // link still yields a target to compare. `ec` keeps errors from throwing.
        const auto target = fs::weakly_canonical(entry.path(), ec);
        const auto relative = target.lexically_relative(root);
        // A target outside root gives a relative path starting with "..": root/../x gives "../x".
        // A target with no relative form gives an empty path, which also fails.
        EXPECT_TRUE(!relative.empty() && *relative.begin() != "..") << entry.path() << " leads to " << target;
    }
}

// Archives whose links chain or pass through one another. Extraction must fail, and no link left
// in dest may point out.
class ZipLinkChain : public ::testing::TestWithParam<std::string> {};

TEST_P(ZipLinkChain, IsRefusedAndLeadsNowhereOutside) {
    TempDir root;
    auto result = extract_zip(fixture(GetParam()), root.path() / "dest");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("extrayendo zip: ")) << result.error();
    expect_links_stay_inside(root.path() / "dest");
}

INSTANTIATE_TEST_SUITE_P(Hostile, ZipLinkChain, ::testing::Values("link_chain.zip", "link_through.zip"));

// The bomb is refused before any entry is written, so the destination stays empty. The message
// states the default byte cap of 2147483648.
TEST(ZipExtract, BombIsRefusedBeforeAnythingIsWritten) {
    TempDir dest;
    auto result = extract_zip(fixture("bomb.zip"), dest.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "extrayendo zip: the archive would write more than 2147483648 bytes");
    EXPECT_TRUE(fs::is_empty(dest.path()));
}

// The default entry cap is 20000. It is also checked before anything is written.
TEST(ZipExtract, MoreEntriesThanTheCapAreRefused) {
    TempDir dest;
    auto result = extract_zip(fixture("many_entries.zip"), dest.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "extrayendo zip: the archive holds more than 20000 entries");
    EXPECT_TRUE(fs::is_empty(dest.path()));
}

// extract_all takes its caps per call. 1000 bytes is too few for deflate.zip, while max_entries =
// 2 still succeeds. Errors at this level carry no stage prefix; extract_zip adds it.
TEST(ZipExtract, CapsAreTheCallersToChoose) {
    TempDir dest;
    auto zip = platform::ZipArchive::open(fixture("deflate.zip"));
    ASSERT_TRUE(zip);
    auto small = (*zip)->extract_all(dest.path(), {.max_total_bytes = 1000});
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), "the archive would write more than 1000 bytes");
    EXPECT_TRUE((*zip)->extract_all(dest.path(), {.max_entries = 2}));
}

// A checksum mismatch must not leave a partial file.txt behind.
TEST(ZipExtract, BadChecksumLeavesNoFile) {
    TempDir dest;
    ASSERT_FALSE(extract_zip(fixture("bad_crc.zip"), dest.path()));
    EXPECT_FALSE(fs::exists(dest.path() / "file.txt"));
}

// Open failures read "abriendo zip: " plus the system message. A file that is not an archive fails
// later, with "leyendo zip: ".
TEST(ZipExtract, OpenAndReadFailuresNameTheirStage) {
    TempDir dest;
    auto missing = extract_zip(dest.path() / "missing.zip", dest.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "abriendo zip: No such file or directory");
    auto garbage = extract_zip(fixture("not_a_zip.zip"), dest.path());
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with("leyendo zip: ")) << garbage.error();
}

// extract_zip_folder accepts only entries under "OBS/". other/file is refused, and the destination
// stays empty.
TEST(ZipExtract, FolderArchiveRefusesEntriesOutsideItsFolder) {
    TempDir dest;
    auto result = extract_zip_folder(fixture("obs_outside.zip"), dest.path(), "OBS");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "extrayendo zip: other/file: entrada fuera de OBS/");
    EXPECT_TRUE(fs::is_empty(dest.path()));
}

// The folder is what the caller keeps (renamed out of the destination), so its links may
// not reach the destination around it.
TEST(ZipExtract, FolderArchiveLinksStayInsideTheFolder) {
    // A link under OBS whose target is ".." would reach the destination around the folder, so it
    // is refused and not created.
    TempDir dest;
    auto up = extract_zip_folder(fixture("obs_link_up.zip"), dest.path(), "OBS");
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error(), "extrayendo zip: OBS/config: link points outside the destination: ..");
    EXPECT_FALSE(fs::is_symlink(dest.path() / "OBS/config"));

    TempDir other;
    // bin/current pointing at "64bit" stays within OBS. It is created, and the obs file can be
    // reached through it.
    auto inside = extract_zip_folder(fixture("obs_link_inside.zip"), other.path(), "OBS");
    ASSERT_TRUE(inside) << inside.error();
    EXPECT_EQ(fs::read_symlink(other.path() / "OBS/bin/current"), "64bit");
    EXPECT_TRUE(fs::is_regular_file(other.path() / "OBS/bin/current/obs"));

    TempDir empty;
    // An archive without the OBS folder fails and leaves the destination empty.
    auto none = extract_zip_folder(fixture("obs_empty.zip"), empty.path(), "OBS");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "extrayendo zip: el zip de OBS no contiene la carpeta OBS");
    EXPECT_TRUE(fs::is_empty(empty.path()));
}

}  // namespace
}  // namespace reelvane::test
