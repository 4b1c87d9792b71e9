// close_obs against the fake obs-websocket server installed as OBS: each round launches
// OBS, then either closes it (the process is ended first, then the client dropped) or
// drops the client while OBS runs. Prints every round's time and the slowest of each kind.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "obs/obs_process.h"
#include "obs_test_support.h"
#include "platform/obs_paths.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report(const char* what, const std::vector<double>& times) {
    fmt::print("{:<28}", what);
    for (double time : times) fmt::print(" {:7.1f}", time);
    fmt::print("   slowest {:7.1f} ms\n", *std::ranges::max_element(times));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace reelvane;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    obs::testing::TempDir dir;
    // An image name of the benchmark's own, so that it ends no OBS it did not start.
    obs::ObsState state(fmt::format("obs-bench-{}.exe", ::getpid()));
    const auto executable = dir.path() / "OBS" / platform::obs_executable_relative(state.image);
    fs::create_directories(executable.parent_path());
    fs::copy_file(FAKE_OBS_PATH, executable);
    obs::testing::write_text(dir.path() / "OBS/config/obs-studio/global.ini",
                             fmt::format("[OBSWebSocket]\nServerEnabled=true\nServerPort={}\nAuthRequired=false\n",
                                         obs::testing::free_port()));
    SettingsStore settings(dir.path());
    obs::ObsLaunchTimings timings;
    timings.earlier_instance_pause = 20ms;
    timings.readiness_pause = 50ms;

    auto launch = [&] {
        if (auto launched = obs::launch_obs(settings, state, "bench", "bench", nullptr, obs::ProfileFiles::Keep,
                                            obs::ObsWindow::MinimizedToTray, timings);
            !launched) {
            fmt::print(stderr, "obs_close_bench: {}\n", launched.error());
            std::exit(1);
        }
    };
    std::vector<double> closes, drops;
    for (int round = 0; round < rounds; ++round) {
        launch();
        const auto closing = Clock::now();
        obs::close_obs(state, settings, 10s);
        closes.push_back(milliseconds_since(closing));
    }
    for (int round = 0; round < rounds; ++round) {
        launch();
        const auto dropping = Clock::now();
        state.obs_client.with_lock([](std::unique_ptr<obs::ObsClient>& client) { client.reset(); });
        drops.push_back(milliseconds_since(dropping));
        obs::kill_obs(state);
    }
    report("close_obs (ms)", closes);
    report("drop while OBS runs (ms)", drops);
}
