/*
 * Provisioning is exercised against a loopback HTTP server, with a test app whose settings point
 * at that server and whose temp and resources folders are its own. download_with_progress fetches
 * into a target file and records progress statuses. ensure_ffmpeg and provision_tools build on it
 * to replace or install tools under resources. Each test serves fixture bytes and pins their
 * sha256 in the app's build settings. It then checks the returned error text, the server's hit
 * counts, the statuses sent and the files left behind. The provision_tools tests show the order
 * hud program, then OBS, then ffmpeg.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "platform/crypto.h"
#include "shell/provision.h"
#include "support.h"

namespace reelvane::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Three attempts with a 10 ms pause keep the retry tests fast. The attempt count is also what
// fixes the hit and log counts in the too-small test.
const DownloadLimits kQuick{.timeout = std::chrono::seconds(10), .attempts = 3, .pause = std::chrono::milliseconds(10)};

// Each test gets its own server, and an app configured from that server's base address; the
// download target lies in the app's temp folder.
class Download : public ::testing::Test {
protected:
    LoopbackServer server;
    TestApp app{settings_for(server.base())};
    fs::path target = app.temp() / "file.bin";
};

// A chunked reply announces no length, so no percent can be computed and no status is sent. The
// two 2500-byte writes make the 5000 bytes checked.
TEST_F(Download, WithoutAnnouncedSizeWorksAndSendsNoProgress) {
    server.server().Get("/chunked", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
            const std::string piece(2500, 'c');
            sink.write(piece.data(), piece.size());
            sink.write(piece.data(), piece.size());
            sink.done();
            return true;
        });
    });
    auto result = download_with_progress(app.app(), server.base() + "/chunked", target, "hud", "Downloading", kQuick);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(fs::file_size(target), 5000u);
    EXPECT_TRUE(app.statuses().empty());
}

// With a known length of 10000 bytes, each status carries the phase and a message ending in its
// percent. Two statuses in a row never repeat a percent, and the last one is 100.
TEST_F(Download, TenThousandBytesSendPercentOnlyWhenItChanges) {
    server.server().Get("/file", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(10'000, 'x'), "application/octet-stream");
    });
    auto result = download_with_progress(app.app(), server.base() + "/file", target, "obs", "Downloading OBS", kQuick);
    ASSERT_TRUE(result) << result.error();
    const auto statuses = app.statuses();
    ASSERT_FALSE(statuses.empty());
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        EXPECT_EQ(statuses[i].phase, "obs");
        ASSERT_TRUE(statuses[i].percent);
        EXPECT_EQ(statuses[i].message, fmt::format("Downloading OBS… {}%", *statuses[i].percent));
        if (i > 0) {
            EXPECT_NE(statuses[i].percent, statuses[i - 1].percent);
        }
    }
    EXPECT_EQ(statuses.back().percent, 100u);
}

// 999 bytes are rejected as too small on each of the 3 attempts, so the server is hit 3 times. The
// retry line is logged only before attempts 2 and 3, hence 2. No partial target is left.
TEST_F(Download, TooSmallFileIsRetriedThreeTimesThenFails) {
    server.server().Get("/small", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(999, 's'), "application/octet-stream");
    });
    const std::string url = server.base() + "/small";
    ::testing::internal::CaptureStderr();
    auto result = download_with_progress(app.app(), url, target, "hud", "Downloading", kQuick);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format("descarga falló ({}): archivo descargado inválido (demasiado pequeño)", url));
    EXPECT_EQ(server.hits("/small"), 3);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(count_of(err, fmt::format("[reelvane] reintentando descarga de {}: archivo descargado inválido "
                                        "(demasiado pequeño)\n",
                                        url)),
              2);
}

// The error names the HTTP status code and its reason phrase; stderr is captured and discarded.
TEST_F(Download, NotFoundNamesTheStatusAndItsReason) {
    const std::string url = server.base() + "/missing";
    ::testing::internal::CaptureStderr();
    auto result = download_with_progress(app.app(), url, target, "hud", "Downloading", kQuick);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), fmt::format("descarga falló ({}): HTTP 404 Not Found", url));
}

// The test runs only when /dev/shm lies on a different device than the temp folder. move_file must
// then copy across, and the source must be gone afterwards.
TEST(MoveFile, CrossesFileSystemsByCopying) {
    TempDir here;
    const fs::path shm = "/dev/shm";
    struct stat a {
    }, b{};
    if (::stat(shm.c_str(), &a) != 0 || ::stat(here.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system other than the temporary folder's";
    const fs::path from = shm / fmt::format("reelvane-move-{}", ::getpid());
    write_file(from, "payload");
    auto moved = move_file(from, here.path() / "moved");
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_FALSE(fs::exists(from));
    EXPECT_EQ(read_file(here.path() / "moved"), "payload");
}

// ---- ffmpeg ----

class Ffmpeg : public ::testing::Test {
protected:
    // The archive is served at the versioned path and its real sha256 is pinned. The digest check
    // therefore passes unless a test overwrites the pin after calling this.
    void serve(const std::string& fixture_name) {
        const std::string bytes = read_file(fixture(fixture_name));
        server.server().Get("/ffmpeg-7.1.5.zip", [bytes](const httplib::Request&, httplib::Response& response) {
            response.set_content(bytes, "application/zip");
        });
        app.build().ffmpeg_archive_sha256 = platform::sha256_hex(bytes);
    }
    // This fakes an earlier install: a placeholder program plus version.txt holding the given
    // text.
    void install_old(const std::string& version) {
        write_file(app.resources() / "ffmpeg/ffmpeg", "old ffmpeg");
        write_file(app.resources() / "ffmpeg/version.txt", version);
    }
    LoopbackServer server;
    TestApp app{settings_for(server.base())};
};

// A trailing line break in version.txt still counts as the current version, so nothing is
// downloaded or reported.
TEST_F(Ffmpeg, CurrentVersionWithLineBreakNeedsNoDownload) {
    install_old("7.1.5\n");
    ASSERT_TRUE(ensure_ffmpeg(app.app(), app.resources(), kQuick));
    EXPECT_EQ(server.hits("/ffmpeg-7.1.5.zip"), 0);
    EXPECT_TRUE(app.statuses().empty());
}

// The whole ffmpeg folder is replaced: the stale file disappears, the new program is executable,
// and extraction sends a status with no percent. The temp folder ends empty.
TEST_F(Ffmpeg, OlderVersionIsReplacedWhole) {
    serve("ffmpeg_root.zip");
    install_old("7.1.4");
    write_file(app.resources() / "ffmpeg/stale.txt", "left from 7.1.4");
    auto result = ensure_ffmpeg(app.app(), app.resources(), kQuick);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_file(app.resources() / "ffmpeg/version.txt"), "7.1.5");
    EXPECT_TRUE(read_file(app.resources() / "ffmpeg/ffmpeg").starts_with("#!/bin/sh\necho fixture ffmpeg\n"));
    EXPECT_TRUE((fs::status(app.resources() / "ffmpeg/ffmpeg").permissions() & fs::perms::owner_exec) !=
                fs::perms::none);
    EXPECT_FALSE(fs::exists(app.resources() / "ffmpeg/stale.txt"));
    EXPECT_THAT(app.statuses(), ::testing::Contains(Status{"ffmpeg", "Extracting video encoder…", std::nullopt}));
    EXPECT_TRUE(fs::is_empty(app.temp()));
}

// Even when the zip stores no file modes, the installed program ends with mode 0755.
TEST_F(Ffmpeg, ArchiveWithoutModesStillGivesARunnableProgram) {
    serve("ffmpeg_no_modes.zip");
    install_old("7.1.4");
    ::testing::internal::CaptureStderr();
    auto result = ensure_ffmpeg(app.app(), app.resources(), kQuick);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(fs::status(app.resources() / "ffmpeg/ffmpeg").permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
    EXPECT_THAT(log, HasSubstr("ffmpeg 7.1.5 instalado OK"));
}

// The fixture program exits with code 3 on -version, so the install is refused. The old version
// file and program stay, and no other folder is left in resources.
TEST_F(Ffmpeg, ProgramThatDoesNotStartIsNoInstall) {
    serve("ffmpeg_failing.zip");
    install_old("7.1.4");
    ::testing::internal::CaptureStderr();
    auto result = ensure_ffmpeg(app.app(), app.resources(), kQuick);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "ffmpeg -version falló: código de salida 3");
    EXPECT_THAT(log, Not(HasSubstr("instalado OK")));
    EXPECT_EQ(read_file(app.resources() / "ffmpeg/version.txt"), "7.1.4");
    EXPECT_EQ(read_file(app.resources() / "ffmpeg/ffmpeg"), "old ffmpeg");
    for (const auto& entry : fs::directory_iterator(app.resources())) EXPECT_EQ(entry.path().filename(), "ffmpeg");
}

// When pin_real_digest is false, the pinned digest is overwritten so the hash check fails. When it
// is true, the real digest is kept, so the failure must come from the archive's contents.
struct BadArchive {
    std::string fixture;
    bool pin_real_digest;
    std::string error_start;
};

class FfmpegFailure : public Ffmpeg, public ::testing::WithParamInterface<BadArchive> {};

TEST_P(FfmpegFailure, KeepsTheWorkingFfmpeg) {
    serve(GetParam().fixture);
    // The real digest is read before any overwrite, because the mismatch message shows the
    // expected value first and then the actual one.
    const std::string real = app.build().ffmpeg_archive_sha256;
    if (!GetParam().pin_real_digest) app.build().ffmpeg_archive_sha256 = std::string(64, 'a');
    install_old("7.1.4");
    auto result = ensure_ffmpeg(app.app(), app.resources(), kQuick);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(GetParam().error_start)) << result.error();
    if (!GetParam().pin_real_digest) {
        EXPECT_EQ(result.error(),
                  fmt::format("sha256 de ffmpeg no coincide (esperado {}, got {})", std::string(64, 'a'), real));
    }
    EXPECT_EQ(read_file(app.resources() / "ffmpeg/version.txt"), "7.1.4");
    EXPECT_EQ(read_file(app.resources() / "ffmpeg/ffmpeg"), "old ffmpeg");
    // Resources still holds only the old ffmpeg folder, with no staging folder beside it.
    EXPECT_TRUE(fs::is_empty(app.temp()));  // the archive is gone with its private folder
    for (const auto& entry : fs::directory_iterator(app.resources())) EXPECT_EQ(entry.path().filename(), "ffmpeg");
}

INSTANTIATE_TEST_SUITE_P(Archives, FfmpegFailure,
                         ::testing::Values(BadArchive{"ffmpeg_root.zip", false, "sha256 de ffmpeg no coincide"},
                                           BadArchive{"ffmpeg_subfolder.zip", true,
                                                      "el zip de ffmpeg no contiene ffmpeg.exe en la raíz"}));

// ---- the three tools ----

class Tools : public ::testing::Test {
protected:
    // digest is a pointer to a member of BuildSettings, so this one helper can pin any of the
    // three tool digests.
    void serve(const std::string& path, const std::string& bytes, std::string BuildSettings::*digest) {
        server.server().Get(path, [bytes](const httplib::Request&, httplib::Response& response) {
            response.set_content(bytes, "application/octet-stream");
        });
        app.build().*digest = platform::sha256_hex(bytes);
    }
    void serve_all(const std::string& obs_fixture) {
        serve("/overdeck.exe", "#!/bin/sh\n" + std::string(2000, '#') + "\n", &BuildSettings::hud_program_sha256);
        serve("/OBS.zip", read_file(fixture(obs_fixture)), &BuildSettings::obs_archive_sha256);
        serve("/ffmpeg-7.1.5.zip", read_file(fixture("ffmpeg_root.zip")), &BuildSettings::ffmpeg_archive_sha256);
    }
    // This is true when any recorded status has the phase "ready".
    bool sent_ready() const {
        for (auto& s : app.statuses())
            if (s.phase == "ready") return true;
        return false;
    }
    LoopbackServer server;
    TestApp app{settings_for(server.base())};
};

// The hud program must be executable and the OBS launcher present. The final status is "ready" at
// 100, and the temp folder ends empty.
TEST_F(Tools, AllThreeAreInstalled) {
    serve_all("obs_good.zip");
    auto result = provision_tools(app.app(), app.resources(), kQuick);
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(fs::is_regular_file(app.resources() / "overdeck"));
    EXPECT_TRUE((fs::status(app.resources() / "overdeck").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_TRUE(fs::is_regular_file(app.resources() / "OBS/bin/64bit/obs"));
    EXPECT_EQ(read_file(app.resources() / "ffmpeg/version.txt"), "7.1.5");
    const auto statuses = app.statuses();
    EXPECT_THAT(statuses, ::testing::Contains(Status{"obs", "Extracting OBS…", std::nullopt}));
    EXPECT_EQ(statuses.back(), (Status{"ready", "Ready", 100}));
    EXPECT_TRUE(fs::is_empty(app.temp()));
}

// The hud program and a current ffmpeg already exist, so only OBS is installed here. Its launcher
// ends with mode 0755 even though the zip stores no modes.
TEST_F(Tools, ObsLauncherIsMadeRunnable) {
    serve("/OBS.zip", read_file(fixture("obs_no_modes.zip")), &BuildSettings::obs_archive_sha256);
    write_file(app.resources() / "overdeck", "hud");
    write_file(app.resources() / "ffmpeg/ffmpeg", "ffmpeg");
    write_file(app.resources() / "ffmpeg/version.txt", "7.1.5");
    ASSERT_TRUE(provision_tools(app.app(), app.resources(), kQuick));
    EXPECT_EQ(fs::status(app.resources() / "OBS/bin/64bit/obs").permissions() & fs::perms::all,
              static_cast<fs::perms>(0755));
}

// A wrong hud digest stops provisioning at the first tool: no hud file remains, OBS is never
// requested, and "ready" is never sent.
TEST_F(Tools, WrongHudDigestEndsProvisioning) {
    serve_all("obs_good.zip");
    app.build().hud_program_sha256 = std::string(64, '0');
    auto result = provision_tools(app.app(), app.resources(), kQuick);
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), HasSubstr("sha256 de overdeck no coincide"));
    EXPECT_FALSE(fs::exists(app.resources() / "overdeck"));
    EXPECT_EQ(server.hits("/OBS.zip"), 0);
    EXPECT_FALSE(sent_ready());
}

// A directory at the hud program's path counts as already installed, so it is not downloaded.
TEST_F(Tools, HudFolderCountsAsPresent) {
    serve_all("obs_good.zip");
    fs::create_directories(app.resources() / "overdeck");
    ASSERT_TRUE(provision_tools(app.app(), app.resources(), kQuick));
    EXPECT_EQ(server.hits("/overdeck.exe"), 0);
}

class BrokenObs : public Tools, public ::testing::WithParamInterface<std::string> {};

// A bad OBS archive fails with an extraction error, and no OBS or staging folder is left. The hud
// program, installed first, stays. ffmpeg is never requested and "ready" is not sent.
TEST_P(BrokenObs, LeavesNoObsFolderBehind) {
    serve_all(GetParam());
    auto result = provision_tools(app.app(), app.resources(), kQuick);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("extrayendo zip: ")) << result.error();
    EXPECT_FALSE(fs::exists(app.resources() / "OBS"));
    for (const auto& entry : fs::directory_iterator(app.resources()))
        EXPECT_EQ(entry.path().filename(), "overdeck");  // no staging folder left either
    EXPECT_EQ(server.hits("/ffmpeg-7.1.5.zip"), 0);
    EXPECT_FALSE(sent_ready());
}

INSTANTIATE_TEST_SUITE_P(Archives, BrokenObs, ::testing::Values("obs_outside.zip", "obs_broken.zip"));

// An ffmpeg failure does not fail provision_tools: no ffmpeg folder is created, yet the last
// status is still "ready" at 100.
TEST_F(Tools, FailingFfmpegStillSendsReady) {
    serve_all("obs_good.zip");
    app.build().ffmpeg_archive_sha256 = std::string(64, '0');
    ASSERT_TRUE(provision_tools(app.app(), app.resources(), kQuick));
    EXPECT_FALSE(fs::exists(app.resources() / "ffmpeg"));
    EXPECT_EQ(app.statuses().back(), (Status{"ready", "Ready", 100}));
}

}  // namespace
}  // namespace reelvane::test
