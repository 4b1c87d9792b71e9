#include "obs/obs_process.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "common/cancelled.h"
#include "common/time_left.h"
#include "obs/obs_folders.h"
#include "obs/obs_profile.h"
#include "obs/obs_requests.h"
#include "platform/obs_paths.h"
#include "platform/process.h"

namespace reelvane::obs {

namespace {

void drop_client(ObsState& state) {
    state.obs_client.with_lock([](std::unique_ptr<ObsClient>& client) { client.reset(); });
}

bool is_set(const std::atomic<bool>* cancel) { return cancel && cancel->load(); }

// Sleeps for `duration`, looking at `cancel` (may be null) every ObsClient::kCancelPoll;
// false as soon as it is set.
bool pause_unless_cancelled(const std::atomic<bool>* cancel, std::chrono::milliseconds duration) {
    const auto end = std::chrono::steady_clock::now() + duration;
    for (;;) {
        if (is_set(cancel)) return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, ObsClient::kCancelPoll));
    }
}

}  // namespace

bool is_obs_running(const ObsState& state) { return platform::is_process_running(state.image); }

void kill_obs(const ObsState& state) { platform::kill_process_tree(state.image); }

void clear_obs_safe_mode(const SettingsStore& settings) {
    std::vector<std::filesystem::path> folders;
    if (auto folder = obs_dir(settings)) folders.push_back(obs_config_dir(*folder));
    if (auto user = platform::user_obs_config_dir()) folders.push_back(*user);
    for (const auto& folder : folders) {
        std::error_code ec;
        const auto sentinel = folder / ".sentinel";
        // The file and the folder of that name; only one of the two can exist.
        if (std::filesystem::is_directory(std::filesystem::symlink_status(sentinel, ec)))
            std::filesystem::remove_all(sentinel, ec);
        else
            std::filesystem::remove(sentinel, ec);
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder / "safe_mode", ec)))
            std::filesystem::remove(folder / "safe_mode", ec);
    }
}

void close_obs(ObsState& state, const SettingsStore& settings, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (state.obs_streaming.load()) (void)stop_obs_record(state, limit);
    if (state.record_finishing.load()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        (void)wait_obs_record_finished(state, left, poll);
    }
    kill_obs(state);
    state.obs_client.with_lock([](std::unique_ptr<ObsClient>& client) {
        if (client) client->peer_ended();
        client.reset();
    });
    state.obs_streaming.exchange(false);
    state.record_finishing.exchange(false);
    clear_stream_service(settings);
}

std::expected<void, std::string> launch_obs(const SettingsStore& settings, ObsState& state, const std::string& profile,
                                            const std::string& collection, const std::atomic<bool>* cancel,
                                            ProfileFiles files, ObsWindow window, const ObsLaunchTimings& timings) {
    const auto cancelled = [] { return std::unexpected(std::string(kCancelled)); };
    const ObsClient::CancelCheck cancel_set = [cancel] { return is_set(cancel); };
    close_obs(state, settings, timings.close_limit, timings.close_poll);
    for (int check = 0; check < timings.earlier_instance_checks && is_obs_running(state); ++check)
        if (!pause_unless_cancelled(cancel, timings.earlier_instance_pause)) return cancelled();

    if (files == ProfileFiles::Write)
        write_obs_profile(settings);
    else
        clear_obs_safe_mode(settings);

    auto folder = obs_dir(settings);
    if (!folder) return std::unexpected(std::string("no resource dir"));
    const auto executable = *folder / platform::obs_executable_relative(state.image);
    std::error_code ec;
    if (!std::filesystem::exists(executable, ec))
        return std::unexpected(fmt::format("OBS no encontrado en {}", executable.string()));
    if (is_set(cancel)) return cancelled();

    platform::ProcessOptions options;
    options.argv = {executable.string(), "--portable", "--profile",        profile,
                    "--collection",      collection,   "--disable-updater"};
    if (window == ObsWindow::MinimizedToTray) options.argv.push_back("--minimize-to-tray");
    if (state.instances == ObsInstances::BesideOthers) options.argv.push_back("--multi");
    options.cwd = executable.parent_path();
    auto child = platform::ChildProcess::spawn(options);
    if (!child) return std::unexpected(fmt::format("no se pudo iniciar OBS: {}", child.error()));
    // OBS is not owned: it is found and ended by image name later. A detached thread
    // only collects its exit status so that it leaves no zombie behind.
    std::thread([process = std::move(*child)] { process->wait(); }).detach();

    const auto started = std::chrono::steady_clock::now();
    for (;;) {
        if (std::chrono::steady_clock::now() - started >= timings.readiness_limit)
            return std::unexpected(std::string("OBS WebSocket no respondió a tiempo"));
        if (is_set(cancel)) return cancelled();
        if (is_obs_running(state) && connect_obs(state, settings, timings.connect_limit, cancel)) {
            // The answer is waited for no longer than the readiness limit leaves.
            const auto limit = milliseconds_left(started + timings.readiness_limit);
            bool ready = state.obs_client.with_lock([&](std::unique_ptr<ObsClient>& client) {
                return client && client->request("GetVersion", nullptr, limit, cancel_set).has_value();
            });
            if (ready) return {};
            drop_client(state);
        }
        if (!pause_unless_cancelled(cancel, timings.readiness_pause)) return cancelled();
    }
}

nlohmann::json launch_obs_config(TaskRuntime& runtime, const SettingsStore& settings, ObsState& state,
                                 std::string resolution) {
    runtime.spawn([&settings, &state, resolution = std::move(resolution)] {
        (void)launch_obs(settings, state, resolution, resolution, nullptr, ProfileFiles::Keep, ObsWindow::Normal);
    });
    return nlohmann::json{{"success", true}};
}

}  // namespace reelvane::obs
