#pragma once

// The App on the real GTK webview, for end-to-end tests of page calls: the main window
// shows a loopback page, the page calls are subscribed, and a scenario runs beside the
// event loop.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "own_image_names.h"
#include "shell/app.h"
#include "shell/downloads.h"
#include "shell/page_calls.h"
#include "shell/window_events.h"
#include "webview/gtk_shell.h"

namespace reelvane::testing {

class GtkAppHarness {
public:
    // Runs the event loop with the main window (`width` x `height`, downloads handled as
    // the program does, resizes re-laying out the tabs) on `url` until `scenario` returns
    // on its own thread, then closes the window.
    void run(const std::string& url, int width, int height, const std::function<void()>& scenario) {
        auto shell = webview::create_gtk_shell({.permissions = {.apex_domain = "reelvane.invalid"}});
        ASSERT_TRUE(shell) << shell.error();
        shell_ = shell->get();
        App app(**shell, build_, {std::nullopt, std::filesystem::temp_directory_path()});
        app_ = &app;
        // Only the re-layout: the Destroyed handling ends programs by image name.
        (*shell)->on_window_event([&app](const std::string& label, webview::WindowEvent event) {
            if (event == webview::WindowEvent::Resized) on_main_window_event(app, label, event);
        });
        std::thread worker;
        auto ran = (*shell)->run([&]() -> std::expected<void, std::string> {
            subscribe_page_calls(app);
            webview::WindowConfig config{.label = "main", .title = "e2e", .width = width, .height = height, .url = url};
            if (auto created = (*shell)->create_window(config, webview_download_handler(app)); !created) return created;
            worker = std::thread([&] {
                scenario();
                (void)(*shell)->close_window("main");
            });
            return {};
        });
        if (worker.joinable()) worker.join();
        shell_ = nullptr;
        app_ = nullptr;
        ASSERT_TRUE(ran) << ran.error();
    }

    webview::Shell& shell() { return *shell_; }
    App& app() { return *app_; }

private:
    BuildSettings build_{.image_names = testing_support::own_image_names()};
    webview::Shell* shell_ = nullptr;
    App* app_ = nullptr;
};

}  // namespace reelvane::testing
