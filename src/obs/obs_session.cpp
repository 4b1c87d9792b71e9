/*
 * Works out where and how to reach OBS's websocket, and opens or reuses the session held in
 * ObsState. obs_connection_settings layers the sources: first the default port, then OBS's own
 * obs-websocket config (or its global.ini fallback), then the program's settings, each overriding
 * the one before. connect_obs computes these afresh for every attempt while holding the obs_client
 * lock, then stores the new client and publishes its waits. abandon_obs_connect and
 * shorten_obs_waits act from other threads through the atomic counter and the separate waits lock,
 * never through the client lock.
 */
#include "obs/obs_session.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "common/ascii.h"
#include "common/cancelled.h"
#include "common/file_replace.h"
#include "common/json_parse.h"
#include "common/time_left.h"
#include "obs/obs_folders.h"

namespace reelvane::obs {

namespace {

using nlohmann::json;

// A non-negative JSON integer taken modulo 65536.
std::optional<std::uint16_t> port_from_number(const json& value) {
    // Integers wrap to 16 bits rather than being refused: 70000 becomes 4464 (70000 − 65536).
    // Floats, negatives and other types give nothing.
    if (value.is_number_unsigned()) return static_cast<std::uint16_t>(value.get<std::uint64_t>() & 0xFFFF);
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint16_t>(value.get<std::int64_t>() & 0xFFFF);
    return std::nullopt;
}

// An optional "+" and decimal digits only, at most 65535.
std::optional<std::uint16_t> port_from_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Digits are checked before from_chars, so spaces, "-", "0x" and a lone "+" (empty after
    // removal) are refused.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Unlike the number path, text over 65535 is refused rather than wrapped: "70000" gives
    // nothing.
    if (error != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
    auto text = read_regular_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<json> read_json_object(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::nullopt;
    auto value = parse_json(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

// The keys and values of one section of an INI text (OBS's "global.ini").
std::map<std::string, std::string, std::less<>> ini_section(std::string_view text, std::string_view section) {
    std::map<std::string, std::string, std::less<>> out;
    bool inside = false;
    // The loop runs while start equals the size, so a last line without a newline is still read;
    // the empty piece after a final newline adds nothing.
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = trim_ascii_space(text.substr(start, end - start));
        start = end + 1;
        if (line.starts_with('[')) {
            // Every header line re-decides: another section ends the match, and a repeat of the
            // wanted header resumes it.
            inside = line == "[" + std::string(section) + "]";
        } else if (inside) {
            auto eq = line.find('=');
            // emplace keeps the first value of a key that appears twice in the section.
            if (eq != std::string_view::npos)
                out.emplace(std::string(trim_ascii_space(line.substr(0, eq))),
                            std::string(trim_ascii_space(line.substr(eq + 1))));
        }
    }
    return out;
}

// The obs-websocket 5.1 built into OBS Studio 29 keeps its settings in "global.ini",
// section [OBSWebSocket]: the port, and the password when authentication is on.
void apply_global_ini(const std::filesystem::path& path, ObsConnectionSettings& out) {
    auto text = read_text_file(path);
    if (!text) return;
    auto websocket = ini_section(*text, "OBSWebSocket");
    if (auto port = websocket.find("ServerPort"); port != websocket.end())
        if (auto value = port_from_text(port->second)) out.port = *value;
    auto auth = websocket.find("AuthRequired");
    // A missing AuthRequired counts as required; any present value other than exactly "true" drops
    // the password.
    const bool auth_required = auth == websocket.end() || auth->second == "true";
    if (auto password = websocket.find("ServerPassword"); password != websocket.end() && auth_required)
        out.password = password->second;
}

}  // namespace

ObsConnectionSettings obs_connection_settings(const std::optional<std::filesystem::path>& obs_folder,
                                              const json& settings) {
    ObsConnectionSettings out;
    if (obs_folder) {
        const auto config = obs_config_dir(*obs_folder);
        auto path = config / "plugin_config" / "obs-websocket" / "config.json";
        std::error_code ec;
        // global.ini is read only when config.json is absent, or when its existence cannot be
        // checked; a present but unreadable config.json skips both.
        if (!std::filesystem::exists(path, ec)) apply_global_ini(config / "global.ini", out);
        if (auto websocket = read_json_object(path)) {
            if (auto port = websocket->find("server_port"); port != websocket->end())
                if (auto value = port_from_number(*port)) out.port = *value;
            // A non-string "server_password" keeps the previous value; an empty string is stored
            // here and dropped at the end.
            if (auto password = websocket->find("server_password");
                password != websocket->end() && password->is_string())
                out.password = password->get<std::string>();
        }
    }
    if (settings.is_object()) {
        // "obs_port" may be a JSON number (wrapped to 16 bits) or decimal text (refused above
        // 65535); anything else keeps the port found so far.
        if (auto port = settings.find("obs_port"); port != settings.end()) {
            if (auto value = port_from_number(*port))
                out.port = *value;
            else if (port->is_string())
                if (auto parsed = port_from_text(port->get_ref<const std::string&>())) out.port = *parsed;
        }
        // An empty "obs_password" is ignored, so it cannot clear a password taken from OBS's own
        // files.
        if (auto password = settings.find("obs_password");
            password != settings.end() && password->is_string() && !password->get_ref<const std::string&>().empty())
            out.password = password->get<std::string>();
    }
    // An empty password from OBS's files ends as none, so the client is told there is no password
    // at all.
    if (out.password && out.password->empty()) out.password.reset();
    return out;
}

std::expected<void, std::string> connect_obs(ObsState& state, const SettingsStore& settings,
                                             std::chrono::milliseconds limit, const std::atomic<bool>* cancel) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Read before the wait for the lock: an abandon while the attempt waits ends it too.
    const std::uint64_t abandons = state.connect_abandons.load();
    // One check serves both the wait for the lock and ObsClient::create, so a cancel or a new
    // abandon ends whichever stage is running.
    const ObsClient::CancelCheck cancelled = [&] {
        return (cancel && cancel->load()) || state.connect_abandons.load() != abandons;
    };
    auto connected = state.obs_client.with_lock_until(
        deadline, cancelled, ObsClient::kCancelPoll,
        [&](std::unique_ptr<ObsClient>& client) -> std::expected<void, std::string> {
            // A present, unbroken client means success without any traffic; a broken one is
            // dropped before the new attempt.
            if (client && !client->broken()) return {};
            client.reset();
            // The attempt gets only what the overall deadline leaves after the wait for the lock.
            const auto left = milliseconds_left(deadline);
            auto connection = obs_connection_settings(obs_dir(settings), settings.load_config());
            auto made = ObsClient::create("localhost", connection.port, std::move(connection.password), left,
                                          state.client_limits, cancelled);
            if (!made) return std::unexpected("OBS connect: " + made.error());
            client = std::move(*made);
            // The new client's waits are copied into obs_client_waits so shorten_obs_waits can
            // reach them without the client lock.
            state.obs_client_waits.with_lock([&](ObsClient::Waits& waits) { waits = client->waits(); });
            return {};
        });
    // No result means the lock was never granted: reported as a cancel if the check says so now,
    // otherwise as busy because the deadline passed.
    if (!connected)
        return std::unexpected(cancelled() ? "OBS connect: " + std::string(kCancelled) : "OBS connect: OBS is busy");
    return *connected;
}

// Only a change from the count an attempt read at its start matters, so attempts begun after this
// call are unaffected.
void abandon_obs_connect(ObsState& state) { state.connect_abandons.fetch_add(1); }

void shorten_obs_waits(ObsState& state, std::chrono::milliseconds grace) {
    state.obs_client_waits.with_lock([&](const ObsClient::Waits& waits) { waits.shorten(grace); });
}

}  // namespace reelvane::obs
