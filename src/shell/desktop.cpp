/*
 * Builds the GTK webview shell, creates the process-wide App and runs the event loop with `setup`
 * as its hook. The shell options carry the build's apex-domain permissions, a data folder under
 * the local app-data directory and, when the build has one, a trusted certificate for the demo
 * site's host. `setup` then logs the start line, creates the main window from its JSON description
 * with the download handler, subscribes the page calls and starts the detached start-up thread.
 * `run` never returns to its caller: it ends the process with `_Exit`, so no destructor runs.
 */
#include "shell/desktop.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "common/utf8_text.h"
#include "platform/build_target.h"
#include "platform/http.h"
#include "platform/paths.h"
#include "shell/downloads.h"
#include "shell/main_window_description.h"
#include "shell/page_calls.h"
#include "shell/startup_sequence.h"
#include "shell/window_events.h"
#include "webview/gtk_shell.h"

namespace reelvane {

namespace {

// The value of "OS", or the empty text when it is unset or not valid UTF-8.
std::string os_variable() {
    const char* value = std::getenv("OS");
    // An unset variable or one whose bytes are not valid UTF-8 is dropped here, so the start-up
    // log line gets the empty text rather than raw bytes.
    if (!value || !is_valid_utf8(value)) return {};
    return value;
}

}  // namespace

int run(GtkWindow* prepared_main_window) {
    const BuildSettings& build = build_settings();
    webview::GtkShellOptions options{.permissions = {.apex_domain = build.apex_domain},
                                     .prepared_main_window = prepared_main_window};
    // When the local app-data folder cannot be found, `data_dir` keeps the default of the options.
    if (auto data = platform::local_app_data_dir()) options.data_dir = *data / "reelvane.desktop";
    // A certificate is trusted only for the host of the demo site URL, and only when that URL
    // yields an https host and the build carries a certificate; otherwise the list stays empty.
    if (const auto host = platform::https_host(build.demo_site_url); host && !build.demo_certificate.empty())
        options.trusted_certificates.push_back({*host, build.demo_certificate});
    auto shell = webview::create_gtk_shell(std::move(options));
    // A shell that cannot be built ends the run with code 1 before any App exists.
    if (!shell) {
        fmt::print(stderr, "error al ejecutar la aplicación Reelvane: {}\n", shell.error());
        return 1;
    }
    // The App lives for the whole process: detached threads and tasks may still hold it
    // when the event loop ends, so it is never destroyed and the process ends at once.
    auto* app =
        new App(**shell, build, {.resource_dir = platform::app_resource_dir(), .temp_dir = platform::temp_dir()});
    (*shell)->on_window_event(
        [app](const std::string& label, webview::WindowEvent event) { on_main_window_event(*app, label, event); });
    // A failed `setup` does not end the run early; it only turns the final exit code into 1.
    auto result = (*shell)->run([app] { return setup(*app); });
    int code = 0;
    if (!result) {
        fmt::print(stderr, "error durante la configuración de la aplicación Reelvane: {}\n", result.error());
        code = 1;
    }
    // `_Exit` is not required to flush the C streams, so all of them are flushed first; without
    // this the error lines above could be lost.
    std::fflush(nullptr);
    std::_Exit(code);
}

std::expected<void, std::string> setup(App& app) {
    app_log("app", fmt::format("=== Reelvane desktop v0.1.19 arrancó ({}, {}) ===", os_variable(),
                               platform::build_processor()));

    auto config = webview::window_config_from_json(main_window_description());
    if (!config) return std::unexpected(config.error());
    // A window that cannot be created returns its error at once, and the subscriptions and
    // start-up thread below are never set up.
    if (auto created = app.shell().create_window(*config, webview_download_handler(app)); !created) return created;

    subscribe_page_calls(app);

    try {
        // Capturing `app` by reference holds because the App is never destroyed; the detached
        // thread lets `setup` return without waiting for start-up.
        std::thread([&app] { startup_thread(app); }).detach();
    } catch (const std::system_error& error) {
        app_log("app", fmt::format("failed to spawn thread: {}", error.what()));
        // A thread that cannot be spawned is logged and aborts the process instead of becoming a
        // set-up error.
        std::abort();
    }
    return {};
}

}  // namespace reelvane
