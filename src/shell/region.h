#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "shell/build_settings.h"

namespace reelvane {

// One row of the region table: "br", "na", "eu", in this order.
struct RegionRow {
    std::string code;
    std::string base_url;  // no path, no trailing slash
};

struct RegionLatency {
    std::string code;
    std::string base_url;
    std::optional<std::uint64_t> latency_ms;  // nothing when the region did not answer
};

struct PingLimits {
    std::chrono::milliseconds timeout{2'500};  // per request
};

std::vector<RegionRow> region_table(const BuildSettings& build);
// The base address of the row with exactly that code.
std::optional<std::string> region_base_url(const BuildSettings& build, std::string_view code);

// One GET of "<base>/api/ping"; true for a 2xx answer. Blocks up to the time limit.
bool ping_server(std::string_view base_url, const PingLimits& limits = {});

// A warm-up request, then three timed ones over one client; the fastest 2xx answer's
// time to its headers. Blocks up to four time limits.
RegionLatency ping_region(const RegionRow& row, const PingLimits& limits = {});

// Pings every region at once, one thread each; rows in table order.
std::vector<RegionLatency> ping_all_regions(const BuildSettings& build, const PingLimits& limits = {});

// The answering rows, fastest first; equal latencies keep table order.
std::vector<RegionRow> rank_regions(const std::vector<RegionLatency>& rows);

// The rows in debug notation: [("br", "https://…", Some(12)), ("na", "https://…", None)].
std::string latency_debug_text(const std::vector<RegionLatency>& rows);

// "auto" or a known region code from "server"."mode" of the settings; "auto" for
// anything else.
std::string server_mode(const App& app);
// A copy of the settings' "server" member whatever its kind, else an empty object.
nlohmann::json read_server_settings(const App& app);
// Merges the members of `object` into "server" (made an object first); errors ignored.
void save_server_settings(const App& app, const nlohmann::json& object);

// The getServerInfo value: {"current", "mode", "servers": [{"id", "latencyMs", "url"}]}.
// Measures every region; blocks for up to four ping time limits.
nlohmann::json get_server_info(App& app, std::optional<std::string> current, const PingLimits& limits = {});

// Stores the mode and answers {"url": ...}: the region's address, or for "auto" the
// fastest region's (stored as "last_auto") or the main site when none answers. An
// unknown mode fails with "servidor desconocido: {}" and stores nothing.
std::expected<nlohmann::json, std::string> set_server_mode(App& app, const std::string& mode,
                                                           const PingLimits& limits = {});

}  // namespace reelvane
