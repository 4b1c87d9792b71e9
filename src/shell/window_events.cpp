#include "shell/window_events.h"

#include "obs/obs_state.h"
#include "platform/process.h"
#include "recorder/job_control.h"
#include "recorder/round_rec_state.h"
#include "shell/tabs.h"

namespace reelvane {

void on_main_window_event(App& app, const std::string& /*label*/, webview::WindowEvent event) {
    switch (event) {
        case webview::WindowEvent::Resized: app.tasks().spawn([&app] { relayout_tabs(app); }); break;
        case webview::WindowEvent::Destroyed:
            platform::kill_process_tree(app.round_rec_state().hud_image);
            recorder::end_job_at_exit(app.round_rec_state(), app.obs_state(), app.settings(), app.job_timings());
            break;
    }
}

}  // namespace reelvane
