/*
 * Runs the program's start-up on its own thread and decides which address the main window opens.
 * startup_thread first runs the update check and then tool provisioning. It then asks
 * server_candidates for an ordered list of base addresses: the manual region, else the stored
 * "last_auto", else every region ranked by latency. probe walks that list until one serves "/2d".
 * After at least one second of splash, navigation_script sends the main window to that address,
 * and failures along the way are only logged or written as diagnostics.
 */
#include "shell/startup_sequence.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "platform/http.h"
#include "shell/provision.h"
#include "shell/region.h"
#include "shell/update_check.h"
#include "webview/page_events.h"

namespace reelvane {

namespace {

constexpr std::string_view kAppPath = "/2d";
// A client gets 15 seconds per attempt. With three attempts and a 400 ms pause after each, one
// silent candidate can take about 3 × 15 + 3 × 0.4 = 46.2 seconds.
constexpr auto kProbeTimeout = std::chrono::seconds(15);
constexpr int kProbeAttempts = 3;
constexpr auto kProbePause = std::chrono::milliseconds(400);
constexpr auto kMinimumSplash = std::chrono::seconds(1);

// The chosen address, then every other region in table order, then the main site.
std::vector<std::string> around(App& app, const std::string& chosen) {
    // A region equal to `chosen` is skipped so it is not probed twice. The main site is always
    // appended last.
    std::vector<std::string> candidates{chosen};
    for (const auto& row : region_table(app.build())) {
        if (row.base_url != chosen) candidates.push_back(row.base_url);
    }
    candidates.push_back(app.build().main_site_url);
    return candidates;
}

// The first candidate whose "/2d" answers 2xx, else the main site's.
std::string probe(App& app, const std::vector<std::string>& candidates) {
    for (const auto& base : candidates) {
        const std::string url = base + std::string(kAppPath);
        // The status is sent again for each candidate, including each fallback.
        emit_provision_status(app, "app", "Loading application…", std::nullopt);
        // One client serves every attempt on this candidate. If it cannot be created, the
        // candidate is skipped without any attempts.
        auto client = platform::HttpClient::create(
            {.total_timeout = kProbeTimeout, .protocols = platform::protocols_of(url), .max_redirects = 5});
        if (client) {
            for (int attempt = 0; attempt < kProbeAttempts; ++attempt) {
                auto head = (*client)->get_head(url);
                if (head && head->status >= 200 && head->status <= 299) return url;
                // The pause also follows the last failed attempt, before moving to the next
                // candidate.
                std::this_thread::sleep_for(kProbePause);
            }
        }
        app_log("region", fmt::format("{} no respondió, pruebo el siguiente", url));
    }
    // This is reached only when no candidate answered. The main site is returned without a probe
    // so the window still navigates somewhere.
    return app.build().main_site_url + std::string(kAppPath);
}

}  // namespace

std::string navigation_script(const std::string& url) {
    return fmt::format("window.location.replace({})",
                       nlohmann::json(url).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

std::vector<std::string> server_candidates(App& app) {
    emit_provision_status(app, "app", "Connecting to the closest server…", std::nullopt);

    const std::string mode = server_mode(app);
    // A manual region is used only if it answers a ping right now. Otherwise the auto path below
    // runs.
    if (mode != "auto") {
        const auto base = region_base_url(app.build(), mode);
        if (base && ping_server(*base)) return around(app, *base);
        app_log("region", fmt::format("server manual {} no responde, uso auto", mode));
    }

    const auto server = read_server_settings(app);
    // A stored "last_auto" that still answers avoids measuring every region.
    if (server.is_object() && server.contains("last_auto") && server["last_auto"].is_string()) {
        const auto base = region_base_url(app.build(), server["last_auto"].get<std::string>());
        if (base && ping_server(*base)) return around(app, *base);
    }

    // Regions are measured only when neither shortcut answered. Unlike around(), the list holds
    // only the regions that answered, in latency order, followed by the main site.
    const auto rows = ping_all_regions(app.build());
    app_log("region", fmt::format("latencias: {}", latency_debug_text(rows)));
    const auto ranked = rank_regions(rows);
    if (!ranked.empty()) save_server_settings(app, {{"last_auto", ranked.front().code}});
    std::vector<std::string> candidates;
    for (const auto& row : ranked) candidates.push_back(row.base_url);
    candidates.push_back(app.build().main_site_url);
    return candidates;
}

void startup_thread(App& app) {
    // The start time taken here sets the one-second minimum for the splash.
    const auto started = std::chrono::steady_clock::now();

    // The result is not used: the check reports what it has to say itself.
    auto update = app.tasks().spawn_blocking([&app] { return check_for_updates(app); });
    (void)update.get();

    // A missing resource folder or a failed provisioning is reported as a diagnostic, and start-up
    // continues.
    if (const auto& resource_dir = app.folders().resource_dir) {
        if (auto provisioned = provision_tools(app, *resource_dir); !provisioned) {
            webview::write_diagnostic(fmt::format("provisioning error: {}", provisioned.error()));
        }
    } else {
        webview::write_diagnostic("resource_dir error: no se pudo determinar la carpeta del programa");
    }

    const std::string address = probe(app, server_candidates(app));

    const auto elapsed = std::chrono::steady_clock::now() - started;
    // For example, after 300 ms of work the thread sleeps 700 ms; after two seconds it does not
    // wait.
    if (elapsed < kMinimumSplash) std::this_thread::sleep_for(kMinimumSplash - elapsed);

    // Without a main window nothing happens, and the eval result is ignored.
    if (auto window = main_window(app)) (void)app.shell().eval(*window, navigation_script(address));
}

}  // namespace reelvane
