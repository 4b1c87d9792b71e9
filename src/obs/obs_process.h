#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "common/settings_store.h"
#include "common/task_runtime.h"
#include "obs/obs_session.h"
#include "obs/obs_state.h"

namespace reelvane::obs {

// Whether OBS is told to write the program's profile files before it starts.
enum class ProfileFiles { Write, Keep };
// Whether OBS starts minimized to the tray ("--minimize-to-tray") or with its window.
enum class ObsWindow { Normal, MinimizedToTray };

// How often a stopped recording's status is asked while OBS finishes its file.
inline constexpr std::chrono::milliseconds kRecordStatusPoll{100};

// The waits of a launch; the defaults are the product's, tests shorten them.
struct ObsLaunchTimings {
    std::chrono::milliseconds close_limit = std::chrono::seconds(10);  // close_obs before the launch
    std::chrono::milliseconds close_poll = kRecordStatusPoll;
    int earlier_instance_checks = 20;
    std::chrono::milliseconds earlier_instance_pause = std::chrono::milliseconds(300);
    std::chrono::milliseconds readiness_limit = std::chrono::seconds(30);
    std::chrono::milliseconds readiness_pause = std::chrono::seconds(2);
    std::chrono::milliseconds connect_limit = kConnectLimit;
};

// Whether a process with OBS's image name (`state.image`) runs. Blocking: reads the
// process table (Windows: tasklist /FI "IMAGENAME eq obs64.exe").
bool is_obs_running(const ObsState& state);

// Ends every OBS process (image name `state.image`) and its children (Windows:
// taskkill /F /IM obs64.exe /T) and waits for them to go; failures are ignored.
void kill_obs(const ObsState& state);

// Deletes the marks of an unclean shutdown (the file ".sentinel", the folder
// ".sentinel" with its contents, the file "safe_mode") in the portable configuration
// tree and then in the user's own OBS configuration folder. Never fails.
void clear_obs_safe_mode(const SettingsStore& settings);

// Asks OBS to stop its recording when `obs_streaming` is set and, when a stopped
// recording's file is still being written (this stop's or an earlier one's), waits until
// OBS reports the output inactive, asking every `poll`; the stop and the wait together
// take at most `limit`. Then ends the OBS process, drops the client (without the closing
// handshake, which the ended OBS would not answer; requests that other tasks wait on
// fail once the process is gone, which frees the client's lock), clears
// `obs_streaming` and `record_finishing`, and writes the program's profile's stream
// service back empty, so that no stream address stays on disk. Never fails. Blocking.
void close_obs(ObsState& state, const SettingsStore& settings, std::chrono::milliseconds limit,
               std::chrono::milliseconds poll = kRecordStatusPoll);

// Closes any OBS, waits for it to go, writes the profile files (or only clears the
// unclean-shutdown marks), starts OBS with the profile and scene collection (beside the
// user's other OBS instances when `state.instances` says so) and waits until its
// websocket answers GetVersion; on success OBS runs and `state.obs_client` holds the
// session. A set `cancel` (may be null) ends the launch with "cancelado" within about
// ObsClient::kCancelPoll wherever it waits (for an earlier OBS to go, between readiness
// rounds, in a connection attempt, for GetVersion's answer), and before OBS is started.
// OBS is left running after a readiness failure or a cancel. Blocking: up to the
// readiness limit plus one connection attempt.
std::expected<void, std::string> launch_obs(const SettingsStore& settings, ObsState& state, const std::string& profile,
                                            const std::string& collection, const std::atomic<bool>* cancel,
                                            ProfileFiles files, ObsWindow window, const ObsLaunchTimings& timings = {});

// The page method launchObsConfig: opens OBS with its window for the user, with the
// profile and scene collection named after `resolution`, on a detached task of
// `runtime`; answers {"success": true} at once and drops the launch's outcome. The
// references must outlive the task (they are the application's own).
nlohmann::json launch_obs_config(TaskRuntime& runtime, const SettingsStore& settings, ObsState& state,
                                 std::string resolution);

}  // namespace reelvane::obs
