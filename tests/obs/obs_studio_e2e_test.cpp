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

const std::filesystem::path kSystemObs = "/usr/bin/obs";
const std::filesystem::path kFfprobe = "/usr/bin/ffprobe";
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

    // The portable layout: this platform's launcher at the executable's place, which
    // points OBS at "<OBS>/config" (Debian's OBS reads its configuration from
    // $XDG_CONFIG_HOME/obs-studio), and a profile and scene collection for the test.
    void write_installation() {
        const auto launcher = dir_.path() / "OBS/bin/64bit/obs";
        write_text(launcher,
                   "#!/bin/sh\n"
                   "XDG_CONFIG_HOME=\"$(cd \"$(dirname \"$0\")/../../config\" && pwd)\" exec " +
                       kSystemObs.string() + " \"$@\"\n");
        std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
        std::filesystem::create_directories(videos());

        write_text(
            config() / "global.ini",
            fmt_ini({"[General]", "FirstRun=true", "LastVersion=486539266",
                     "EnableAutoUpdates=false", "[Basic]", std::string("Profile=") + kProfile,
                     std::string("ProfileDir=") + kProfile, "SceneCollection=E2E",
                     "SceneCollectionFile=E2E", "ConfigOnNewProfile=false", "[OBSWebSocket]",
                     "FirstLoad=false", "ServerEnabled=true", "ServerPort=" + std::to_string(port_),
                     "AlertsEnabled=false", "AuthRequired=true",
                     std::string("ServerPassword=") + kPassword}));
        write_text(config() / "plugin_config/obs-websocket/config.json",
                   json{{"server_enabled", true},
                        {"server_port", port_},
                        {"server_password", kPassword},
                        {"auth_required", true}}
                       .dump());
        write_text(config() / "basic/profiles" / kProfile / "basic.ini",
                   fmt_ini({"[General]", std::string("Name=") + kProfile, "[Output]", "Mode=Simple",
                            "[SimpleOutput]", "FilePath=" + videos().string(), "RecFormat=mkv",
                            "RecQuality=Small", "RecEncoder=x264", "StreamEncoder=x264",
                            "VBitrate=1000", "[Video]", "BaseCX=640", "BaseCY=360", "OutputCX=640",
                            "OutputCY=360", "FPSType=0", "FPSCommon=30"}));
        write_text(
            config() / "basic/scenes/E2E.json",
            json{{"name", "E2E"},
                 {"current_scene", "Scene"},
                 {"current_program_scene", "Scene"},
                 {"scene_order", json::array({{{"name", "Scene"}}})},
                 {"sources",
                  json::array({{{"id", "scene"},
                                {"versioned_id", "scene"},
                                {"name", "Scene"},
                                {"settings", {{"items", json::array()}, {"id_counter", 0}}}}})}}
                .dump());
        write_text(config() / "safe_mode", "x");
        write_text(dir_.path() / "user-config/obs-studio/.sentinel/run", "x");
    }
    static std::string fmt_ini(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& line : lines) out += line + "\n";
        return out;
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

    // OBS may still be finishing the file for a moment after StopRecord answers.
    platform::ProcessOptions probe;
    probe.argv = {kFfprobe.string(),
                  "-v",
                  "error",
                  "-select_streams",
                  "v:0",
                  "-count_packets",
                  "-show_entries",
                  "stream=codec_name,nb_read_packets",
                  "-of",
                  "json",
                  *path};
    probe.out = platform::Stdio::Pipe;
    json streams;
    for (int attempt = 0; attempt < 20 && streams.empty(); ++attempt) {
        auto child = platform::ChildProcess::spawn(probe);
        ASSERT_TRUE(child);
        std::string out;
        char buffer[4096];
        for (ssize_t n; (n = ::read((*child)->stdout_fd(), buffer, sizeof buffer)) > 0;)
            out.append(buffer, n);
        if ((*child)->wait() == 0) {
            auto parsed = json::parse(out, nullptr, false);
            if (parsed.is_object() && parsed.contains("streams") && !parsed["streams"].empty())
                streams = parsed["streams"];
        }
        if (streams.empty()) std::this_thread::sleep_for(250ms);
    }
    ASSERT_FALSE(streams.empty()) << "ffprobe found no video stream in " << *path;
    EXPECT_EQ(streams[0]["codec_name"], "h264");
    EXPECT_GT(std::stoi(streams[0]["nb_read_packets"].get<std::string>()), 30);

    close_obs(state_, settings_, std::chrono::seconds(10));
    EXPECT_FALSE(is_obs_running());
    EXPECT_FALSE(state_.obs_client.with_lock([](auto& client) { return client != nullptr; }));
}

}  // namespace
}  // namespace reelvane::obs
