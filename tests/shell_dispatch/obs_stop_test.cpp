// "stopRecording" on the OBS path against the fake obs-websocket server installed as the
// program's OBS, while a stream start is held by OBS: it ends the start's wait and closes
// OBS within its own limit, whatever OBS's answer and connection limits are.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <future>
#include <thread>

#include "call_harness.h"
#include "obs/obs_process.h"
#include "obs_test_support.h"
#include "platform/obs_paths.h"
#include "program_copy.h"
#include "scoped_environment.h"
#include "shell/capture_control.h"

namespace reelvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kUnreached = std::chrono::minutes(10);

// Whether something listens on the loopback port.
bool accepts_connections(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return accepted;
}

// The two ways a stream start holds the client's lock: a StartStream that OBS never
// answers on the session that "launchOBS" opened, and (with no session) a connection
// attempt to a port that never answers the websocket handshake.
TEST(ObsStop, StopRecordingEndsAStreamStartThatOBSHolds) {
    struct Case {
        const char* name;
        std::string fake;
        std::string waiting_for;  // in the fake's log once the start waits
        bool launched;            // by "launchOBS", else started as a user would
        std::string start_error;  // the start's error begins so
    };
    const std::vector<Case> cases = {
        {"frozen StartStream", "--freeze-at StartStream", "\"StartStream\"", true, "StartStream: "},
        {"unanswered handshake", "--handshake-unanswered", "GET / HTTP/1.1", false, "OBS connect: cancelado"},
    };
    obs::testing::ObsProcessLock lock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        obs::testing::TempDir dir;
        const fs::path resources = dir.path() / "app";
        const fs::path executable =
            resources / "OBS" / platform::obs_executable_relative(testing_support::own_image_names().obs);
        testing_support::install_program_copy(FAKE_OBS_PATH, executable);
        const std::uint16_t port = obs::testing::free_port();
        obs::testing::write_text(
            resources / "OBS/config/obs-studio/global.ini",
            fmt::format("[OBSWebSocket]\nServerEnabled=true\nServerPort={}\nAuthRequired=false\n", port));
        obs::testing::write_text(resources / "config.json", json{{"recording", {{"capture_engine", "obs"}}}}.dump());
        const fs::path frames = dir.path() / "frames.log";
        testing_support::ScopedEnvironment env;
        env.set("FAKE_OBS_FLAGS", "--log " + frames.string() + " " + c.fake);

        BuildSettings build;
        build.obs_client_limits.answer = kUnreached;
        testing::CallHarness page(build, resources);
        auto& state = page.app().obs_state();
        CaptureControlTimings timings;
        timings.obs_launch.readiness_pause = 50ms;
        timings.obs_launch.connect_limit = kUnreached;
        timings.obs_cancel_limit = 300ms;
        std::unique_ptr<platform::ChildProcess> users_start;
        if (c.launched) {
            auto launched = launch_capture_engine(page.app(), state, timings);
            ASSERT_TRUE(launched) << launched.error();
        } else {
            auto started = platform::ChildProcess::spawn(
                {.argv = {executable.string(), "--portable"}, .cwd = executable.parent_path()});
            ASSERT_TRUE(started) << started.error();
            users_start = std::move(*started);
            while (!accepts_connections(port)) std::this_thread::sleep_for(5ms);
        }

        auto start = std::async(std::launch::async, [&] {
            return start_live_session(page.app(), state, "srt://127.0.0.1:9000?passphrase=x", 1, timings);
        });
        const auto waiting = [&] {
            return fs::exists(frames) && obs::testing::read_text(frames).find(c.waiting_for) != std::string::npos;
        };
        while (!waiting()) std::this_thread::sleep_for(5ms);
        EXPECT_EQ(stop_live_session(page.app(), state, timings), (json{{"method", "obs-srt"}, {"success", true}}));
        auto started = start.get();
        ASSERT_FALSE(started);
        EXPECT_TRUE(started.error().starts_with(c.start_error)) << started.error();
        EXPECT_FALSE(obs::is_obs_running(state));
        EXPECT_EQ(capture_engine_status(state),
                  (json{{"connected", false}, {"isRunning", false}, {"method", "obs-srt"}, {"recording", false}}));
    }
}

}  // namespace
}  // namespace reelvane
