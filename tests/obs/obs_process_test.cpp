// Launching and closing OBS with the fake obs-websocket server installed as OBS's
// executable, so that the start, the running check and the kill are real; OBS's image
// name is the test's own.
#include "obs/obs_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "obs/obs_profile.h"
#include "obs/obs_requests.h"
#include "obs_test_support.h"
#include "own_image_names.h"
#include "platform/obs_paths.h"
#include "platform/paths.h"
#include "program_copy.h"
#include "scoped_environment.h"

namespace reelvane::obs {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::vector<std::string> lines_of(const std::filesystem::path& path) {
    std::vector<std::string> out;
    std::istringstream text(read_text(path));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
}

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("XDG_CONFIG_HOME", (dir_.path() / "user-config").string());
        set_fake_flags("");
        kill_obs(state_);
        timings_.close_limit = 1s;
        timings_.close_poll = 50ms;
        timings_.earlier_instance_pause = 50ms;
        timings_.readiness_limit = 10s;
        timings_.readiness_pause = 100ms;
        timings_.connect_limit = 2s;
    }
    void TearDown() override { kill_obs(state_); }

    std::filesystem::path obs() const { return dir_.path() / "OBS"; }
    std::filesystem::path executable() const { return obs() / platform::obs_executable_relative(state_.image); }
    std::filesystem::path argv_file() const { return dir_.path() / "argv.txt"; }
    std::filesystem::path frames_file() const { return dir_.path() / "frames.log"; }

    // The fake as OBS's executable, with its websocket settings in the portable tree:
    // where OBS Studio 29 reads them (global.ini) and where the obs-websocket plugin of
    // other OBS versions does (config.json), as the package ships them.
    enum class SettingsFiles { Both, GlobalIniOnly, ConfigJsonOnly };
    void install_fake(bool server_enabled = true, SettingsFiles files = SettingsFiles::Both) {
        testing_support::install_program_copy(FAKE_OBS_PATH, executable());
        const auto port = testing::free_port();
        const std::string enabled = server_enabled ? "true" : "false";
        if (files != SettingsFiles::ConfigJsonOnly)
            write_text(obs() / "config/obs-studio/global.ini",
                       "[General]\nFirstRun=true\n\n[OBSWebSocket]\nFirstLoad=false\nServerEnabled=" + enabled +
                           "\nServerPort=" + std::to_string(port) + "\nAuthRequired=true\nServerPassword=pw\n");
        if (files != SettingsFiles::GlobalIniOnly)
            write_text(obs() / "config/obs-studio/plugin_config/obs-websocket/config.json",
                       json{{"auth_required", true},
                            {"server_enabled", server_enabled},
                            {"server_password", "pw"},
                            {"server_port", port}}
                           .dump());
    }
    void set_fake_flags(const std::string& extra) {
        std::string flags = "--argv-file " + argv_file().string() + " --log " + frames_file().string() + " " + extra;
        env_.set("FAKE_OBS_FLAGS", flags);
    }
    std::expected<void, std::string> launch(ObsWindow window = ObsWindow::MinimizedToTray,
                                            const std::atomic<bool>* cancel = nullptr,
                                            ProfileFiles files = ProfileFiles::Keep) {
        return launch_obs(settings_, state_, "1920x1080", "1920x1080 scenes", cancel, files, window, timings_);
    }
    bool connected() {
        return state_.obs_client.with_lock([](std::unique_ptr<ObsClient>& client) { return client != nullptr; });
    }
    std::vector<std::string> request_types() {
        std::vector<std::string> out;
        for (const auto& line : lines_of(frames_file())) {
            auto frame = json::parse(line);
            out.push_back(frame["op"] == 6 ? frame["d"]["requestType"].get<std::string>() : "op" + frame["op"].dump());
        }
        return out;
    }

    testing::ObsProcessLock lock_;
    TempDir dir_;
    SettingsStore settings_{dir_.path()};
    ObsState state_{testing_support::own_image_names().obs};
    ObsLaunchTimings timings_;
    testing_support::ScopedEnvironment env_;
};

TEST_F(LaunchTest, StartsWithItsCommandLineClearsMarksAndConnects) {
    struct Case {
        ObsWindow window;
        std::vector<std::string> tail;
    };
    install_fake();
    for (const Case& c : {Case{ObsWindow::MinimizedToTray, {"--minimize-to-tray"}}, Case{ObsWindow::Normal, {}}}) {
        std::filesystem::remove(argv_file());
        for (const auto& folder : {obs() / "config/obs-studio", dir_.path() / "user-config/obs-studio"}) {
            write_text(folder / ".sentinel/run", "x");
            write_text(folder / "safe_mode", "x");
        }
        auto launched = launch(c.window);
        ASSERT_TRUE(launched) << launched.error();
        EXPECT_TRUE(is_obs_running(state_));
        EXPECT_TRUE(connected());
        std::vector<std::string> expected = {"--portable",   "--profile",        "1920x1080",
                                             "--collection", "1920x1080 scenes", "--disable-updater"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        expected.push_back("cwd=" + executable().parent_path().string());
        EXPECT_EQ(lines_of(argv_file()), expected);
        for (const auto& folder : {obs() / "config/obs-studio", dir_.path() / "user-config/obs-studio"}) {
            EXPECT_FALSE(std::filesystem::exists(folder / ".sentinel")) << folder;
            EXPECT_FALSE(std::filesystem::exists(folder / "safe_mode")) << folder;
        }
        // The password never reaches the command line.
        for (const auto& line : lines_of(argv_file())) EXPECT_EQ(line.find("pw"), std::string::npos) << line;
    }
    EXPECT_EQ(request_types(), (std::vector<std::string>{"op1", "GetVersion", "op1", "GetVersion"}));
    // Profile files were kept as they were.
    EXPECT_FALSE(std::filesystem::exists(obs() / "config/obs-studio/basic/profiles/REELVANE_Recording"));

    close_obs(state_, settings_, 1s, 50ms);
    EXPECT_FALSE(is_obs_running(state_));
    EXPECT_FALSE(connected());
    EXPECT_FALSE(state_.obs_streaming);
}

// An OBS that has to run beside the user's own is told so, after the product's switches.
TEST_F(LaunchTest, BesideOtherInstancesAddsTheMultiSwitch) {
    install_fake();
    ObsState beside{state_.image, ObsInstances::BesideOthers};
    auto launched = launch_obs(settings_, beside, "1920x1080", "1920x1080", nullptr, ProfileFiles::Keep,
                               ObsWindow::MinimizedToTray, timings_);
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(lines_of(argv_file()),
              (std::vector<std::string>{"--portable", "--profile", "1920x1080", "--collection", "1920x1080",
                                        "--disable-updater", "--minimize-to-tray", "--multi",
                                        "cwd=" + executable().parent_path().string()}));
    close_obs(beside, settings_, 1s, 50ms);
    EXPECT_FALSE(is_obs_running(beside));
}

TEST_F(LaunchTest, WritesTheProfileWhenAsked) {
    install_fake();
    write_text(dir_.path() / "config.json", R"({"recording":{"video_encoder":"amf"}})");
    ASSERT_TRUE(launch(ObsWindow::MinimizedToTray, nullptr, ProfileFiles::Write));
    EXPECT_EQ(read_text(obs() / "config/obs-studio/basic/profiles/REELVANE_Recording/recordEncoder.json"),
              R"({"bf":0,"bitrate":3000,"keyint_sec":20,"preset":"speed","profile":"high","rate_control":"CBR"})");
}

TEST_F(LaunchTest, MissingExecutableNamesItsPath) {
    std::filesystem::create_directories(obs());
    auto launched = launch();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "OBS no encontrado en " + executable().string());
    EXPECT_FALSE(is_obs_running(state_));
    EXPECT_FALSE(std::filesystem::exists(argv_file()));

    SettingsStore nowhere(std::nullopt);
    auto no_folder = launch_obs(nowhere, state_, "p", "c", nullptr, ProfileFiles::Keep, ObsWindow::Normal, timings_);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "no resource dir");
}

TEST_F(LaunchTest, WebsocketOffRunsIntoTheReadinessLimit) {
    install_fake(false);
    timings_.readiness_limit = 1s;
    auto launched = launch();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "OBS WebSocket no respondió a tiempo");
    EXPECT_TRUE(is_obs_running(state_));  // left for the caller to close
    EXPECT_FALSE(connected());
}

TEST_F(LaunchTest, CancelEndsTheWait) {
    install_fake(false);
    timings_.readiness_limit = 60s;
    std::atomic<bool> cancel{false};
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        cancel = true;
    });
    auto launched = launch(ObsWindow::MinimizedToTray, &cancel);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "cancelado");
    EXPECT_TRUE(is_obs_running(state_));
}

// A cancel ends the launch wherever it waits, long before the limits of that wait: an
// earlier OBS that does not go (OBS is then never started), the pause between readiness
// rounds, a connection attempt to a port that never answers the websocket handshake,
// and a GetVersion that OBS does not answer.
TEST_F(LaunchTest, ACancelEndsEveryWaitOfTheLaunch) {
    constexpr auto kUnreached = std::chrono::minutes(10);
    struct Case {
        const char* name;
        bool server_enabled;
        std::string fake;
        bool earlier_obs;
        std::chrono::milliseconds readiness_pause;
        // The launch is in the wait.
        std::function<bool(const testing::ReturningObs*)> waiting;
        bool obs_started;
    };
    const auto logged = [this](const std::string& text) {
        return std::filesystem::exists(frames_file()) && read_text(frames_file()).find(text) != std::string::npos;
    };
    const std::vector<Case> cases = {
        {"earlier OBS", true, "", true, kUnreached,
         [](const testing::ReturningObs* earlier) { return earlier->killed(); }, false},
        {"readiness pause", false, "", false, kUnreached,
         [this](const testing::ReturningObs*) { return std::filesystem::exists(argv_file()); }, true},
        {"connection attempt", true, "--handshake-unanswered", false, 50ms,
         [&](const testing::ReturningObs*) { return logged("GET / HTTP/1.1"); }, true},
        {"GetVersion", true, "--silent GetVersion", false, 50ms,
         [&](const testing::ReturningObs*) { return logged("GetVersion"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(argv_file());
        std::filesystem::remove(frames_file());
        install_fake(c.server_enabled);
        set_fake_flags(c.fake);
        timings_.earlier_instance_pause = kUnreached;
        timings_.readiness_limit = kUnreached;
        timings_.readiness_pause = c.readiness_pause;
        timings_.connect_limit = kUnreached;
        ObsState state(state_.image, ObsInstances::Single, {.answer = kUnreached});
        std::optional<testing::ReturningObs> earlier;
        if (c.earlier_obs) earlier.emplace(state_.image);
        std::atomic<bool> cancel{false};
        std::jthread canceller([&](std::stop_token stop) {
            while (!stop.stop_requested() && !c.waiting(earlier ? &*earlier : nullptr))
                std::this_thread::sleep_for(5ms);
            cancel = true;
        });
        auto launched = launch_obs(settings_, state, "1920x1080", "1920x1080", &cancel, ProfileFiles::Keep,
                                   ObsWindow::MinimizedToTray, timings_);
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error(), "cancelado");
        EXPECT_EQ(std::filesystem::exists(argv_file()), c.obs_started);
        earlier.reset();
        close_obs(state, settings_, 1s, 50ms);
        EXPECT_FALSE(is_obs_running(state));
    }
}

// OBS Studio 29 reads its websocket settings from global.ini only: the program finds
// them there too when config.json is absent. With config.json alone that OBS keeps its
// server off (its first load), and the launch runs into the readiness limit.
TEST_F(LaunchTest, WebsocketSettingsFromGlobalIni) {
    install_fake(true, SettingsFiles::GlobalIniOnly);
    auto launched = launch();
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_TRUE(connected());
    close_obs(state_, settings_, 1s, 50ms);

    std::filesystem::remove_all(obs() / "config");
    install_fake(true, SettingsFiles::ConfigJsonOnly);
    timings_.readiness_limit = 1s;
    launched = launch();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "OBS WebSocket no respondió a tiempo");
}

TEST_F(LaunchTest, RetriesUntilTheWebsocketListens) {
    install_fake();
    set_fake_flags("--start-delay 800");
    ASSERT_TRUE(launch());
    EXPECT_TRUE(connected());
}

TEST_F(LaunchTest, FailingGetVersionDropsTheClientAndReconnects) {
    install_fake();
    set_fake_flags("--fail GetVersion=500");
    timings_.readiness_limit = 1s;
    auto launched = launch();
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "OBS WebSocket no respondió a tiempo");
    EXPECT_FALSE(connected());
    auto types = request_types();
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
              (std::vector<std::string>{"op1", "GetVersion", "op1", "GetVersion"}));
}

// An earlier OBS that is still listed after the kill (here: a killed child not yet
// reaped, which the process table still shows under its name).
TEST_F(LaunchTest, WaitsForAnEarlierInstanceToGo) {
    install_fake();
    TempDir other;
    const auto earlier_obs = other.path() / platform::native_image_name(state_.image);
    std::filesystem::copy_file(FAKE_OBS_PATH, earlier_obs);
    for (bool goes_away : {true, false}) {
        std::filesystem::remove(argv_file());
        platform::ProcessOptions options;
        options.argv = {earlier_obs.string(), "--port", "0"};
        options.env["FAKE_OBS_FLAGS"] = "";
        auto earlier = platform::ChildProcess::spawn(options);
        ASSERT_TRUE(earlier);
        ASSERT_TRUE(is_obs_running(state_));
        timings_.earlier_instance_pause = goes_away ? 100ms : 20ms;  // 2 s or 0.4 s in all
        std::atomic<bool> started_too_early{false};
        std::jthread reaper;
        if (goes_away)
            reaper = std::jthread([&] {
                std::this_thread::sleep_for(600ms);
                started_too_early = std::filesystem::exists(argv_file());
                (*earlier)->wait();
            });
        auto launched = launch();
        ASSERT_TRUE(launched) << launched.error();
        EXPECT_FALSE(started_too_early);
        EXPECT_TRUE(std::filesystem::exists(argv_file()));
        if (reaper.joinable()) reaper.join();
        earlier->reset();
    }
}

TEST_F(LaunchTest, CloseAsksToStopOnlyWhileRecording) {
    install_fake();
    set_fake_flags("--silent StopRecord");
    for (bool recording : {false, true}) {
        ASSERT_TRUE(launch());
        state_.obs_streaming = recording;
        std::filesystem::remove(frames_file());
        close_obs(state_, settings_, 300ms, 50ms);
        auto types = std::filesystem::exists(frames_file()) ? request_types() : std::vector<std::string>{};
        // The stop asks first whether the output has written anything yet.
        EXPECT_EQ(types,
                  (recording ? std::vector<std::string>{"GetRecordStatus", "StopRecord"} : std::vector<std::string>{}));
        EXPECT_FALSE(is_obs_running(state_));
        EXPECT_FALSE(connected());
        EXPECT_FALSE(state_.obs_streaming);
    }
}

// OBS writes a stopped recording's file for a while: close_obs waits until OBS reports
// the output inactive, for its own stop and for one sent before it, and only then ends OBS.
TEST_F(LaunchTest, CloseWaitsForTheStoppedRecordingsFile) {
    install_fake();
    set_fake_flags("--finish-ms 700");
    for (bool stopped_before : {false, true}) {
        ASSERT_TRUE(launch());
        ASSERT_TRUE(start_obs_record(state_));
        const auto stopping = std::chrono::steady_clock::now();
        if (stopped_before) {
            ASSERT_TRUE(stop_obs_record(state_));
        }
        std::filesystem::remove(frames_file());
        close_obs(state_, settings_, 5s, 20ms);
        EXPECT_GE(std::chrono::steady_clock::now() - stopping, 700ms);
        auto types = request_types();
        ASSERT_GE(types.size(), 2u);
        EXPECT_EQ(std::ranges::count(types, "StopRecord"), stopped_before ? 0 : 1);
        EXPECT_EQ(types.back(), "GetRecordStatus");
        EXPECT_FALSE(is_obs_running(state_));
        EXPECT_FALSE(state_.obs_streaming);
        EXPECT_FALSE(state_.record_finishing);
    }
}

// A request that OBS never answers holds the client's lock; close_obs's limit still
// ends the stop request in time, and OBS is ended.
TEST_F(LaunchTest, CloseEndsOBSWhileAnotherRequestHangs) {
    install_fake();
    set_fake_flags("--silent PauseRecord");
    ASSERT_TRUE(launch());
    state_.obs_streaming = true;
    auto pause = std::async(std::launch::async, [this] { return pause_obs_record(state_); });
    while (request_types().size() < 3) std::this_thread::sleep_for(10ms);
    auto closing = std::async(std::launch::async, [this] { close_obs(state_, settings_, 500ms, 50ms); });
    const bool closed = closing.wait_for(5s) == std::future_status::ready;
    if (!closed) kill_obs(state_);  // frees the hung request, so that the test can end
    closing.wait();
    ASSERT_TRUE(closed) << "close_obs waited past its limit";
    EXPECT_FALSE(is_obs_running(state_));
    EXPECT_FALSE(connected());
    EXPECT_FALSE(state_.obs_streaming);
    auto paused = pause.get();
    ASSERT_FALSE(paused);
    EXPECT_TRUE(paused.error().starts_with("PauseRecord: connection lost")) << paused.error();
}

// close_obs ends OBS before it drops the client: the client then closes its connection
// without the closing handshake, which the ended OBS would never answer. With a close
// limit far beyond the test's bound, a close that waited for the handshake shows.
TEST_F(LaunchTest, ClosingAnEndedOBSDoesNotWaitForTheClosingHandshake) {
    install_fake();
    ObsState state(state_.image, ObsInstances::Single, {.close = 60s});
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto launched = launch_obs(settings_, state, "1920x1080", "1920x1080", nullptr, ProfileFiles::Keep,
                                   ObsWindow::MinimizedToTray, timings_);
        ASSERT_TRUE(launched) << launched.error();
        const auto closing = std::chrono::steady_clock::now();
        close_obs(state, settings_, 1s, 50ms);
        EXPECT_LT(std::chrono::steady_clock::now() - closing, 30s);
        EXPECT_FALSE(is_obs_running(state));
        EXPECT_TRUE(state.obs_client.with_lock([](auto& client) { return client == nullptr; }));
    }
}

TEST_F(LaunchTest, CloseWritesTheStreamServiceBackEmpty) {
    const auto profile = obs() / "config/obs-studio/basic/profiles/REELVANE_Recording";
    const std::string saved =
        R"({"settings":{"key":"","server":"srt://host:9000?passphrase=secret"},"type":"rtmp_custom"})";
    write_text(profile / "service.json", saved);
    // OBS's backup of the service file it replaced.
    write_text(profile / "service.json.bak", saved);
    close_obs(state_, settings_, 1s, 50ms);
    EXPECT_EQ(read_text(profile / "service.json"), empty_stream_service().dump());
    EXPECT_FALSE(std::filesystem::exists(profile / "service.json.bak"));
    // Without the profile folder nothing is created.
    std::filesystem::remove_all(profile);
    close_obs(state_, settings_, 1s, 50ms);
    EXPECT_FALSE(std::filesystem::exists(profile));
}

// OBS saves the stream service it is given in the profile's "service.json", keeping the
// file it replaces as "service.json.bak". A stream start that fails, because StartStream
// is refused or because the address never takes the stream, leaves the address and its
// passphrase in neither file.
TEST_F(LaunchTest, AFailedStreamStartLeavesNoAddressInTheServiceFiles) {
    install_fake();
    const auto profile = obs() / "config/obs-studio/basic/profiles/REELVANE_Recording";
    const std::string passphrase = "s3cret-phrase";
    const std::string address = "srt://127.0.0.1:9000?passphrase=" + passphrase;
    const ObsStreamStartTimings timings{.send_limit = 300ms, .poll = 20ms};
    const auto launch_live = [&](const std::string& flags) {
        write_text(profile / "service.json", empty_stream_service().dump());
        set_fake_flags(flags);
        return launch_obs(settings_, state_, "REELVANE_Recording", "REELVANE_Recording", nullptr, ProfileFiles::Keep,
                          ObsWindow::MinimizedToTray, timings_);
    };

    auto launched = launch_live("");
    ASSERT_TRUE(launched) << launched.error();
    ASSERT_TRUE(start_obs_stream(state_, settings_, address, timings));
    EXPECT_NE(read_text(profile / "service.json").find(passphrase), std::string::npos);
    close_obs(state_, settings_, 1s, 50ms);

    for (const std::string flags : {"--fail StartStream=500", "--stream-unanswered"}) {
        SCOPED_TRACE(flags);
        launched = launch_live(flags);
        ASSERT_TRUE(launched) << launched.error();
        ASSERT_FALSE(start_obs_stream(state_, settings_, address, timings));
        EXPECT_TRUE(is_obs_running(state_));
        for (const auto& entry : std::filesystem::directory_iterator(profile))
            EXPECT_EQ(read_text(entry.path()).find(passphrase), std::string::npos) << entry.path();
        EXPECT_EQ(read_text(profile / "service.json"), empty_stream_service().dump());
        close_obs(state_, settings_, 1s, 50ms);
    }
}

TEST_F(LaunchTest, LaunchObsConfigAnswersAtOnce) {
    {
        TaskRuntime runtime;  // joined before the state and folders go
        EXPECT_EQ(launch_obs_config(runtime, settings_, state_, "1280x720"), (json{{"success", true}}));
    }
    EXPECT_FALSE(std::filesystem::exists(argv_file()));  // no OBS there: the error is dropped

    install_fake();
    {
        TaskRuntime runtime;
        EXPECT_EQ(launch_obs_config(runtime, settings_, state_, "1280x720"), (json{{"success", true}}));
    }
    EXPECT_EQ(lines_of(argv_file()),
              (std::vector<std::string>{"--portable", "--profile", "1280x720", "--collection", "1280x720",
                                        "--disable-updater", "cwd=" + executable().parent_path().string()}));
}

}  // namespace
}  // namespace reelvane::obs
