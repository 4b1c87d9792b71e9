/*
 * Chooses which regional server the program talks to. A table of three region rows comes from the
 * build settings, and ping_region times each row's "/api/ping" with one untimed request followed
 * by three timed ones. ping_all_regions runs these on one thread per row, and rank_regions orders
 * the rows that answered by their best time. The user's choice is kept in the settings' "server"
 * member: server_mode reads "mode", save_server_settings merges keys into it, and set_server_mode
 * checks a mode, stores it and, for "auto", also stores the fastest region as "last_auto".
 */
#include "shell/region.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "common/log.h"
#include "platform/http.h"

namespace reelvane {

namespace {

constexpr std::string_view kPingPath = "/api/ping";

// Only 200 through 299 pass, so 204 counts as an answer while 300 or 404 do not.
bool is_success(long status) { return status >= 200 && status <= 299; }

// Every ping builds its own client, whose total time limit comes from the limits and whose
// protocols come from the address. A failed create reaches callers as an error, and they treat it
// as no answer.
std::expected<std::unique_ptr<platform::HttpClient>, std::string> ping_client(std::string_view base_url,
                                                                              const PingLimits& limits) {
    return platform::HttpClient::create(
        {.total_timeout = limits.timeout, .protocols = platform::protocols_of(base_url), .max_redirects = 5});
}

bool known_mode(const BuildSettings& build, std::string_view mode) {
    // "auto" has no row but is still accepted. Any other mode must name a table row, so "us" is
    // rejected.
    return mode == "auto" || region_base_url(build, mode).has_value();
}

}  // namespace

std::vector<RegionRow> region_table(const BuildSettings& build) {
    // The table is rebuilt from the build settings on every call. Its br, na, eu order decides
    // ties in rank_regions and the fallback order in startup's around().
    return {{"br", build.region_br_url}, {"na", build.region_na_url}, {"eu", build.region_eu_url}};
}

std::optional<std::string> region_base_url(const BuildSettings& build, std::string_view code) {
    for (auto& row : region_table(build)) {
        if (row.code == code) return row.base_url;
    }
    return std::nullopt;
}

bool ping_server(std::string_view base_url, const PingLimits& limits) {
    auto client = ping_client(base_url, limits);
    if (!client) return false;
    // The path is appended directly, so a base URL with a trailing slash would produce
    // "//api/ping".
    auto head = (*client)->get_head(std::string(base_url) + std::string(kPingPath));
    return head && is_success(head->status);
}

RegionLatency ping_region(const RegionRow& row, const PingLimits& limits) {
    RegionLatency result{row.code, row.base_url, std::nullopt};
    auto client = ping_client(row.base_url, limits);
    if (!client) return result;
    const std::string url = row.base_url + std::string(kPingPath);
    // The first request is never timed, which keeps its one-time costs out of the samples. If it
    // fails or is not 2xx, the region counts as not answering and no samples are taken.
    auto warm_up = (*client)->get_head(url);
    if (!warm_up || !is_success(warm_up->status)) return result;
    // A failed sample is skipped and the smallest sample is kept, so one success out of three is
    // enough. For example, samples of 40, failed, 35 give 35.
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto head = (*client)->get_head(url);
        if (!head || !is_success(head->status)) continue;
        // The time runs from just before the call until head->received, not until the call
        // returns.
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(head->received - start);
        const auto ms = static_cast<std::uint64_t>(elapsed.count());
        if (!result.latency_ms || ms < *result.latency_ms) result.latency_ms = ms;
    }
    return result;
}

std::vector<RegionLatency> ping_all_regions(const BuildSettings& build, const PingLimits& limits) {
    const auto table = region_table(build);
    std::vector<RegionLatency> rows;
    // Each row is filled in advance, in table order, with no latency. A thread that never starts,
    // or that throws, therefore leaves a "not answering" row in its slot.
    for (const auto& row : table) rows.push_back({row.code, row.base_url, std::nullopt});
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < table.size(); ++i) {
        try {
            // Each thread writes only rows[i], and neither vector is resized while threads run, so
            // no lock is needed. Everything is captured by reference, which is why every thread is
            // joined before the return.
            threads.emplace_back([&, i] {
                try {
                    rows[i] = ping_region(table[i], limits);
                } catch (...) {
                    // The row stays without a latency.
                }
            });
        } catch (const std::system_error&) {
            // A default-constructed thread is not joinable, so the join loop skips it.
            threads.emplace_back();  // no thread: the row counts as not answering
        }
    }
    for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
    }
    return rows;
}

std::vector<RegionRow> rank_regions(const std::vector<RegionLatency>& rows) {
    std::vector<RegionLatency> answering;
    // The optional converts to bool, so only rows that have a latency are copied.
    std::copy_if(rows.begin(), rows.end(), std::back_inserter(answering), [](auto& r) { return r.latency_ms; });
    // The sort is stable, so equal times keep table order. For example, br 30, na 20, eu 20 ranks
    // as na, eu, br.
    std::stable_sort(answering.begin(), answering.end(),
                     [](const auto& a, const auto& b) { return *a.latency_ms < *b.latency_ms; });
    std::vector<RegionRow> ranked;
    for (auto& row : answering) ranked.push_back({row.code, row.base_url});
    return ranked;
}

std::string latency_debug_text(const std::vector<RegionLatency>& rows) {
    std::string text = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) text += ", ";
        const auto& row = rows[i];
        const std::string latency = row.latency_ms ? fmt::format("Some({})", *row.latency_ms) : "None";
        text +=
            fmt::format("({}, {}, {})", nlohmann::json(row.code).dump(), nlohmann::json(row.base_url).dump(), latency);
    }
    return text + "]";
}

// Settings that are not an object, a "server" that is not an object, a "mode" that is not a
// string, or a code no longer in the table all give "auto".
std::string server_mode(const App& app) {
    const auto settings = app.settings().load_config();
    if (!settings.is_object()) return "auto";
    auto server = settings.find("server");
    if (server == settings.end() || !server->is_object()) return "auto";
    auto mode = server->find("mode");
    if (mode == server->end() || !mode->is_string()) return "auto";
    const auto text = mode->get<std::string>();
    return known_mode(app.build(), text) ? text : "auto";
}

// The member is returned whatever its JSON type, so callers must check is_object() themselves.
nlohmann::json read_server_settings(const App& app) {
    const auto settings = app.settings().load_config();
    if (settings.is_object()) {
        if (auto server = settings.find("server"); server != settings.end()) return *server;
    }
    return nlohmann::json::object();
}

void save_server_settings(const App& app, const nlohmann::json& object) {
    // A "server" that is not an object is replaced by {} even when `object` is not an object. Keys
    // present in `object` overwrite existing ones, and all other keys are kept.
    app.settings().update_config([&](nlohmann::json& settings) {
        auto& server = settings["server"];
        if (!server.is_object()) server = nlohmann::json::object();
        if (!object.is_object()) return;
        for (auto& [key, value] : object.items()) server[key] = value;
    });
}

nlohmann::json get_server_info(App& app, std::optional<std::string> current, const PingLimits& limits) {
    const auto rows = ping_all_regions(app.build(), limits);
    nlohmann::json servers = nlohmann::json::array();
    for (const auto& row : rows) {
        servers.push_back({{"id", row.code},
                           {"url", row.base_url},
                           {"latencyMs", row.latency_ms ? nlohmann::json(*row.latency_ms) : nlohmann::json(nullptr)}});
    }
    // "current" is supplied by the caller and becomes null when absent. "mode" is read back from
    // the settings.
    return {{"current", current ? nlohmann::json(*current) : nlohmann::json(nullptr)},
            {"mode", server_mode(app)},
            {"servers", std::move(servers)}};
}

std::expected<nlohmann::json, std::string> set_server_mode(App& app, const std::string& mode,
                                                           const PingLimits& limits) {
    // An unknown mode is rejected before anything is written to the settings.
    if (!known_mode(app.build(), mode)) return std::unexpected(fmt::format("servidor desconocido: {}", mode));
    // The mode is stored before any ping, so "auto" remains saved even when no region answers.
    save_server_settings(app, {{"mode", mode}});
    std::string url;
    if (mode == "auto") {
        const auto ranked = rank_regions(ping_all_regions(app.build(), limits));
        if (!ranked.empty()) {
            // "last_auto" changes only when some region answered; otherwise its previous value
            // stays.
            save_server_settings(app, {{"last_auto", ranked.front().code}});
            url = ranked.front().base_url;
        } else {
            url = app.build().main_site_url;
        }
    } else {
        // known_mode has already found a row for this code, and "auto" took the other branch.
        url = *region_base_url(app.build(), mode);
    }
    app_log("region", fmt::format("modo {} → {}", mode, url));
    return nlohmann::json{{"url", url}};
}

}  // namespace reelvane
