// The real OBS Studio (Debian's obs-studio with its built-in obs-websocket) started
// through launch_obs under a virtual display, recording a short file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "obs/obs_process.h"
#include "obs/obs_requests.h"
#include "obs_test_support.h"
#include "platform/process.h"

namespace reelvane::obs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::TempDir;
using testing::write_text;

using testing::kSystemObs;
using testing::kFfprobe;
constexpr const char* kPassword = "e2e-Passw0rd";
constexpr const char* kProfile = "E2E_Recording";

class ObsStudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kSystemObs))
            GTEST_SKIP() << "OBS Studio is not installed (" << kSystemObs << ")";
        if (!std::filesystem::exists(kFfprobe)) GTEST_SKIP() << "ffprobe is not installed";
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display) GTEST_SKIP() << "no X display: run this test under xvfb-run -a";
        const char* old = std::getenv("XDG_CONFIG_HOME");
        old_xdg_ = old ? std::optional<std::string>(old) : std::nullopt;
        // The user's own OBS folder, where the second set of marks lies, is a test folder.
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "user-config").c_str(), 1);
        kill_obs();
        port_ = testing::free_port();
        write_installation();
    }
    void TearDown() override {
        kill_obs();
        if (old_xdg_)
            ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
    }

    std::filesystem::path config() const { return dir_.path() / "OBS/config/obs-studio"; }
    std::filesystem::path videos() const { return dir_.path() / "videos"; }

    void write_installation() {
        testing::write_obs_studio_install(dir_.path() / "OBS", {.port = port_,
                                                                 .password = kPassword,
                                                                 .profile = kProfile,
                                                                 .collection = "E2E",
                                                                 .videos = videos()});
        write_text(config() / "safe_mode", "x");
        write_text(dir_.path() / "user-config/obs-studio/.sentinel/run", "x");
    }
    bool paused() {
        auto status = state_.obs_client.with_lock([](std::unique_ptr<ObsClient>& client) {
            return client->request("GetRecordStatus", nullptr, 5000ms);
        });
        return status && status->value("outputPaused", false);
    }

    testing::ObsProcessLock lock_;
    TempDir dir_;
    SettingsStore settings_{dir_.path()};
    ObsState state_;
    std::uint16_t port_ = 0;
    std::optional<std::string> old_xdg_;
};

TEST_F(ObsStudioTest, RecordsAPlayableFileThroughTheWrappers) {
    ObsLaunchTimings timings;
    timings.readiness_limit = 60s;  // a cold start under a software renderer can be slow
    auto launched = launch_obs(settings_, state_, kProfile, "E2E", nullptr, ProfileFiles::Keep,
                               ObsWindow::MinimizedToTray, timings);
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_TRUE(is_obs_running());
    EXPECT_FALSE(std::filesystem::exists(config() / "safe_mode"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "user-config/obs-studio/.sentinel"));

    // This obs-websocket (5.1) predates SetRecordDirectory: the refusal comes back with
    // the wrapper's text, and the profile's own folder is used.
    auto directory = set_obs_record_directory(state_, videos().string());
    ASSERT_FALSE(directory);
    EXPECT_TRUE(directory.error().starts_with("SetRecordDirectory: request failed (code 204)"))
        << directory.error();

    ASSERT_TRUE(set_obs_filename_format(state_, "reelvane-e2e-clip"));
    EXPECT_EQ(get_obs_filename_format(state_), "reelvane-e2e-clip");

    ASSERT_TRUE(start_obs_record(state_));
    EXPECT_TRUE(state_.obs_streaming);
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(pause_obs_record(state_));
    // Pausing takes effect asynchronously.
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

    json streams = testing::probe_video_streams(*path);
    ASSERT_FALSE(streams.empty()) << "ffprobe found no video stream in " << *path;
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_GT(std::stoi(streams[0]["nb_read_packets"].get<std::string>()), 30);

    close_obs(state_, settings_, std::chrono::seconds(10));
    EXPECT_FALSE(is_obs_running());
    EXPECT_FALSE(state_.obs_client.with_lock([](auto& client) { return client != nullptr; }));
}

}  // namespace
}  // namespace reelvane::obs
