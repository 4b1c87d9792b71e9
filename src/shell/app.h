#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/settings_store.h"
#include "common/task_runtime.h"
#include "recorder/job_timings.h"
#include "shell/build_settings.h"
#include "webview/shell.h"

namespace reelvane {

namespace obs {
struct ObsState;
}
class RoundRecState;
class TabsState;
class PendingDownload;

// The application handle: the webview shell, the task runtime, the settings store, the
// resolved folders and the four shared states, which live as long as the App. Passed by
// reference; nothing else is global except the log.
class App {
public:
    struct Folders {
        std::optional<std::filesystem::path> resource_dir;  // beside the executable
        std::filesystem::path temp_dir;
    };

    // `job_timings` are the waits of recording jobs (tests shorten them).
    App(webview::Shell& shell, const BuildSettings& build, Folders folders, recorder::JobTimings job_timings = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    webview::Shell& shell() { return shell_; }
    TaskRuntime& tasks() { return *tasks_; }
    const SettingsStore& settings() const { return settings_; }
    const BuildSettings& build() const { return build_; }
    const Folders& folders() const { return folders_; }
    const recorder::JobTimings& job_timings() const { return job_timings_; }

    obs::ObsState& obs_state() { return *obs_state_; }
    RoundRecState& round_rec_state() { return *round_rec_state_; }
    TabsState& tabs_state() { return *tabs_state_; }
    PendingDownload& pending_download() { return *pending_download_; }

private:
    webview::Shell& shell_;
    const BuildSettings& build_;
    Folders folders_;
    recorder::JobTimings job_timings_;
    SettingsStore settings_;
    // The states come before the runtime, so the runtime's threads (joined first on
    // destruction) never outlive them.
    std::unique_ptr<obs::ObsState> obs_state_;
    std::unique_ptr<RoundRecState> round_rec_state_;
    std::unique_ptr<TabsState> tabs_state_;
    std::unique_ptr<PendingDownload> pending_download_;
    std::unique_ptr<TaskRuntime> tasks_;
};

// The label of the main window when it exists ("main"), else nothing.
std::optional<std::string> main_window(App& app);

}  // namespace reelvane
