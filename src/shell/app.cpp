#include "shell/app.h"

#include "capture/live_session.h"
#include "obs/obs_state.h"
#include "recorder/round_rec_state.h"
#include "shell/pending_download.h"
#include "shell/tabs_state.h"

namespace reelvane {

App::App(webview::Shell& shell, const BuildSettings& build, Folders folders, recorder::JobTimings job_timings)
    : shell_(shell),
      build_(build),
      folders_(std::move(folders)),
      job_timings_(std::move(job_timings)),
      settings_(folders_.resource_dir),
      obs_state_(std::make_unique<obs::ObsState>(build.image_names.obs, build.obs_instances, build.obs_client_limits)),
      round_rec_state_(std::make_unique<RoundRecState>(build.image_names, game::DebugLog{folders_.resource_dir},
                                                       job_timings_.game.port_poll, job_timings_.kills)),
      tabs_state_(std::make_unique<TabsState>()),
      pending_download_(std::make_unique<PendingDownload>()),
      tasks_(std::make_unique<TaskRuntime>()) {}

App::~App() {
    // A live session's ffmpeg must not outlive the program.
    std::lock_guard control(obs_state_->live_session_control);
    capture::stop(*obs_state_, capture::StopMode::Immediate);
}

std::optional<std::string> main_window(App& app) {
    if (!app.shell().has_window("main")) return std::nullopt;
    return std::string("main");
}

}  // namespace reelvane
