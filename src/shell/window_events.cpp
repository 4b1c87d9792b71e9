#include "shell/window_events.h"

#include "platform/process.h"
#include "recorder/round_rec_state.h"
#include "shell/tabs.h"

namespace reelvane {

void on_main_window_event(App& app, const std::string& /*label*/, webview::WindowEvent event) {
    switch (event) {
        case webview::WindowEvent::Resized:
            app.tasks().spawn([&app] { relayout_tabs(app); });
            break;
        case webview::WindowEvent::Destroyed:
            platform::kill_process_tree("overdeck.exe");
            if (app.round_rec_state().job_running.load()) {
                platform::kill_process_tree("cs2.exe");
                platform::kill_obs();
            }
            break;
    }
}

}  // namespace reelvane
