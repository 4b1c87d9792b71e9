// The real OBS Studio (Debian's obs-studio 29 with its built-in obs-websocket 5.1)
// started through launch_obs from the stand-in package under a virtual display, under
// an image name of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "obs/obs_process.h"
#include "obs/obs_profile.h"
#include "obs/obs_requests.h"
#include "obs_test_support.h"
#include "own_image_names.h"
#include "platform/process.h"
#include "platform/zip_reader.h"
#include "scoped_environment.h"

namespace reelvane::obs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
using testing::write_text;

const std::filesystem::path kSystemObs = "/usr/bin/obs";
const std::filesystem::path kFfprobe = "/usr/bin/ffprobe";
const std::filesystem::path kPackage = REELVANE_OBS_PACKAGE;

// The stand-in OBS package unpacked as provisioning does, with Debian's OBS Studio 29
// behind a launcher that does what the package's does under the test's image name, run
// under the test's virtual display.
class ObsStudioTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kSystemObs)) GTEST_SKIP() << "OBS Studio is not installed (" << kSystemObs << ")";
        if (!std::filesystem::exists(kFfprobe)) GTEST_SKIP() << "ffprobe is not installed";
        if (!std::filesystem::exists(kPackage))
            GTEST_SKIP() << "the stand-in OBS package was not built (" << kPackage << ")";
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display: run this test under xvfb-run -a";
        // The user's own OBS folder, where the second set of marks lies, is a test folder;
        // OBS's microphone source finds no sound server and starts none.
        set_env("XDG_CONFIG_HOME", (dir_.path() / "user-config").string());
        set_env("PULSE_SERVER", "unix:" + (dir_.path() / "no-pulse").string());
        kill_obs(state_);
        auto archive = platform::ZipArchive::open(kPackage);
        ASSERT_TRUE(archive) << archive.error().message;
        auto extracted = (*archive)->extract_all(dir_.path());
        ASSERT_TRUE(extracted) << extracted.error();
        testing::write_obs_studio_launcher(dir_.path() / "OBS", state_.image);
        // The settings where OBS Studio 29 reads them, on a port of the test's own; the
        // program has to find them there too.
        std::filesystem::remove_all(config() / "plugin_config");
        auto ini = testing::read_text(config() / "global.ini");
        const std::string port_line = "ServerPort=4455";
        ASSERT_NE(ini.find(port_line), std::string::npos);
        ini.replace(ini.find(port_line), port_line.size(), "ServerPort=" + std::to_string(testing::free_port()));
        write_text(config() / "global.ini", ini);
        std::filesystem::create_directories(videos());
        write_text(config() / "safe_mode", "x");
        write_text(dir_.path() / "user-config/obs-studio/.sentinel/run", "x");
    }
    void TearDown() override { kill_obs(state_); }
    void set_env(const char* name, const std::string& value) { env_.set(name, value); }

    std::filesystem::path config() const { return dir_.path() / "OBS/config/obs-studio"; }
    std::filesystem::path videos() const { return dir_.path() / "videos"; }

    bool paused() {
        auto status = state_.obs_client.with_lock(
            [](std::unique_ptr<ObsClient>& client) { return client->request("GetRecordStatus", nullptr, 5000ms); });
        return status && status->value("outputPaused", false);
    }
    // The video stream of a recording as ffprobe sees it; OBS may still be finishing the
    // file for a moment after StopRecord answers.
    json probe_video(const std::string& path) {
        platform::ProcessOptions probe;
        probe.argv = {kFfprobe.string(),
                      "-v",
                      "error",
                      "-select_streams",
                      "v:0",
                      "-count_packets",
                      "-show_entries",
                      "stream=codec_name,width,height,nb_read_packets",
                      "-of",
                      "json",
                      path};
        probe.out = platform::Stdio::Pipe;
        for (int attempt = 0; attempt < 20; ++attempt) {
            auto child = platform::ChildProcess::spawn(probe);
            if (!child) return {};
            std::string out;
            char buffer[4096];
            for (ssize_t n; (n = ::read((*child)->stdout_fd(), buffer, sizeof buffer)) > 0;) out.append(buffer, n);
            if ((*child)->wait() == 0) {
                auto parsed = json::parse(out, nullptr, false);
                if (parsed.is_object() && parsed.contains("streams") && !parsed["streams"].empty())
                    return parsed["streams"][0];
            }
            std::this_thread::sleep_for(250ms);
        }
        return {};
    }

    testing::ObsProcessLock lock_;
    TempDir dir_;
    SettingsStore settings_{dir_.path()};
    // Beside any OBS the user has open, which the test leaves alone.
    ObsState state_{testing_support::own_image_names().obs, ObsInstances::BesideOthers};
    testing_support::ScopedEnvironment env_;
};

// The live-session launch: the program writes its profile (x264 here) and OBS records
// with it, pausing and resuming the one file, into the folder set through the profile.
TEST_F(ObsStudioTest, RecordsWithTheProfileTheProgramWrites) {
    write_text(dir_.path() / "config.json", R"({"recording":{"video_encoder":"x264"}})");
    ObsLaunchTimings timings;
    timings.readiness_limit = 60s;  // a cold start under a software renderer can be slow
    auto launched = launch_obs(settings_, state_, "REELVANE_Recording", "REELVANE_Recording", nullptr,
                               ProfileFiles::Write, ObsWindow::MinimizedToTray, timings);
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_TRUE(is_obs_running(state_));
    EXPECT_FALSE(std::filesystem::exists(config() / "safe_mode"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "user-config/obs-studio/.sentinel"));
    const auto profile = config() / "basic/profiles/REELVANE_Recording";
    EXPECT_NE(testing::read_text(profile / "basic.ini").find("RecEncoder=obs_x264\n"), std::string::npos);
    EXPECT_EQ(testing::read_text(profile / "recordEncoder.json"),
              obs_encoder_settings("x264", kRecordKeyframeSeconds).dump());

    // OBS 29 refuses SetRecordDirectory as unknown; the wrapper sets the profile's paths.
    auto directory = set_obs_record_directory(state_, videos().string());
    ASSERT_TRUE(directory) << directory.error();
    ASSERT_TRUE(set_obs_filename_format(state_, "reelvane-e2e-clip"));
    EXPECT_EQ(get_obs_filename_format(state_), "reelvane-e2e-clip");

    ASSERT_TRUE(start_obs_record(state_));
    EXPECT_TRUE(state_.obs_streaming);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pause_obs_record(state_));
    // Pausing takes effect asynchronously; a recording that shares the stream's
    // encoder would never pause.
    for (int i = 0; i < 50 && !paused(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(paused());
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(resume_obs_record(state_));
    std::this_thread::sleep_for(1500ms);
    auto path = stop_obs_record(state_);
    ASSERT_TRUE(path) << path.error();
    EXPECT_FALSE(state_.obs_streaming);
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), videos());
    EXPECT_EQ(std::filesystem::path(*path).filename(), "reelvane-e2e-clip.mkv");

    auto video = probe_video(*path);
    ASSERT_FALSE(video.empty()) << "ffprobe found no video stream in " << *path;
    EXPECT_EQ(video["codec_name"], "h264");
    EXPECT_EQ(video["width"], 1920);
    EXPECT_GT(std::stoi(video["nb_read_packets"].get<std::string>()), 30);

    close_obs(state_, settings_, std::chrono::seconds(10));
    EXPECT_FALSE(is_obs_running(state_));
    EXPECT_FALSE(state_.obs_client.with_lock([](auto& client) { return client != nullptr; }));
}

// launchObsConfig's and the recording jobs' launch: a resolution's profile and scene
// collection as the package brings them, OBS with its window, websocket answering.
TEST_F(ObsStudioTest, PackageResolutionProfileAnswers) {
    ObsLaunchTimings timings;
    timings.readiness_limit = 60s;
    const auto started = std::chrono::steady_clock::now();
    auto launched = launch_obs(settings_, state_, "1920x1080", "1920x1080", nullptr, ProfileFiles::Keep,
                               ObsWindow::Normal, timings);
    ASSERT_TRUE(launched) << launched.error();
    std::cerr
        << "OBS answered after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
        << " ms\n";
    // The browser source is there for the refresh, even where its plugin is missing.
    refresh_browser_source(state_, "Navegador");
    auto version =
        state_.obs_client.with_lock([](std::unique_ptr<ObsClient>& client) { return client->request("GetVersion"); });
    ASSERT_TRUE(version) << version.error();
    EXPECT_TRUE((*version)["obsVersion"].get<std::string>().starts_with("29."));
    // Recording jobs pause between clips: this profile's recording pauses too.
    ASSERT_TRUE(set_obs_record_directory(state_, videos().string()));
    ASSERT_TRUE(start_obs_record(state_));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(pause_obs_record(state_));
    for (int i = 0; i < 50 && !paused(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(paused());
    auto path = stop_obs_record(state_);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(std::filesystem::path(*path).parent_path(), videos());
    close_obs(state_, settings_, std::chrono::seconds(10));
    EXPECT_FALSE(is_obs_running(state_));
}

}  // namespace
}  // namespace reelvane::obs
