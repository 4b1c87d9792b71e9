#include "obs/obs_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <thread>

#include "common/time_left.h"
#include "obs/obs_profile.h"
#include "obs/obs_session.h"

namespace reelvane::obs {

namespace {

using nlohmann::json;

const std::string kNotConnected = "OBS no conectado";

using Clock = std::chrono::steady_clock;

// What is left of `limit` from `start` on in whole milliseconds, at least one.
std::chrono::milliseconds left_of(RequestLimit limit, Clock::time_point start) {
    return milliseconds_left(start + *limit);
}

// Runs `exchange` on the held client under the slot's lock. With a limit, the wait for
// the lock counts against it: when another request keeps the lock past the limit, this
// one is given up without being sent. Errors read "<type>: <message>".
template <typename Exchange>
std::expected<json, std::string> with_held_client(ObsState& state, const std::string& type, RequestLimit limit,
                                                  Exchange&& exchange) {
    const auto start = Clock::now();
    auto run = [&](std::unique_ptr<ObsClient>& client) -> std::expected<json, std::string> {
        if (!client) return std::unexpected(kNotConnected);
        return exchange(*client, limit ? RequestLimit(left_of(limit, start)) : std::nullopt);
    };
    if (!limit) return state.obs_client.with_lock(run);
    auto answer = state.obs_client.with_lock_until(start + *limit, run);
    if (!answer) return std::unexpected(fmt::format("{}: no answer within {} ms (OBS is busy)", type, limit->count()));
    return *answer;
}

// Sends one request on the held client; "<type>: <message>" on failure.
std::expected<json, std::string> send_held(ObsState& state, const std::string& type, json data, RequestLimit limit) {
    return with_held_client(state, type, limit,
                            [&](ObsClient& client, RequestLimit left) -> std::expected<json, std::string> {
                                auto answer = client.request(type, std::move(data), left);
                                if (!answer) return std::unexpected(type + ": " + answer.error());
                                return answer;
                            });
}

// The record folder of the simple and of the advanced output mode.
constexpr std::pair<const char*, const char*> kRecordPathParameters[] = {{"SimpleOutput", "FilePath"},
                                                                         {"AdvOut", "RecFilePath"}};

// The "outputActive" of a GetRecordStatus or GetStreamStatus answer (`request`).
std::expected<bool, std::string> output_active(const json& status, std::string_view request) {
    auto active = status.is_object() ? status.find("outputActive") : status.end();
    if (!status.is_object() || active == status.end() || !active->is_boolean())
        return std::unexpected(fmt::format("{}: the answer has no boolean \"outputActive\"", request));
    return active->get<bool>();
}

std::expected<bool, std::string> record_output_active(const json& status) {
    return output_active(status, "GetRecordStatus");
}

// A running output that has not yet written a packet: stopped now, it would leave a file
// without a frame. "outputBytes" counts what has reached the file's writer.
bool written_nothing_yet(const json& status) {
    auto active = record_output_active(status);
    auto bytes = status.is_object() ? status.find("outputBytes") : status.end();
    return active && *active && bytes != status.end() && bytes->is_number() && bytes->get<double>() <= 0;
}

// How long a stop waits for a just started output's first packet, and how often it asks.
constexpr std::chrono::milliseconds kFirstPacketWait{5000};
constexpr std::chrono::milliseconds kFirstPacketPoll{20};

json filename_format_parameter() { return {{"parameterCategory", "Output"}, {"parameterName", "FilenameFormatting"}}; }

// After a stream start that failed: stops the stream when asked and empties the stream
// service, in OBS and in the profile files OBS saved it to (OBS keeps the file it replaces
// as "service.json.bak"), so that the address and its passphrase do not stay on disk
// until the next stop or close. Failures are ignored: the start has failed already.
enum class StreamStop { No, Yes };
void forget_stream_service(ObsState& state, const SettingsStore& settings, StreamStop stop, RequestLimit limit) {
    state.obs_client.with_lock([&](std::unique_ptr<ObsClient>& client) {
        if (!client) return;
        if (stop == StreamStop::Yes) (void)stop_obs_stream(*client, limit);
        (void)set_obs_stream_service(*client, "", limit);
    });
    clear_stream_service(settings);
}

}  // namespace

std::expected<void, std::string> start_obs_record(ObsState& state, RecordStart start) {
    auto started = with_held_client(
        state, "StartRecord", std::nullopt, [&](ObsClient& client, RequestLimit) -> std::expected<json, std::string> {
            if (auto answer = client.request("StartRecord"); !answer)
                return std::unexpected("StartRecord: " + answer.error());
            state.obs_streaming.exchange(true);
            const auto deadline = Clock::now() + start.limit;
            for (;;) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
                if (left <= std::chrono::milliseconds(0)) break;
                auto status = client.request("GetRecordStatus", nullptr, left);
                if (!status && Clock::now() >= deadline) break;
                if (!status) return std::unexpected("GetRecordStatus: " + status.error());
                auto active = record_output_active(*status);
                if (!active) return std::unexpected(active.error());
                if (*active) return json(nullptr);
                std::this_thread::sleep_for(std::min<Clock::duration>(start.poll, deadline - Clock::now()));
            }
            return std::unexpected(
                fmt::format("StartRecord: OBS did not start the recording within {} ms", start.limit.count()));
        });
    if (!started) return std::unexpected(started.error());
    return {};
}

std::expected<std::string, std::string> stop_obs_record(ObsState& state, RequestLimit limit) {
    const auto start = Clock::now();
    auto answer = with_held_client(
        state, "StopRecord", limit, [&](ObsClient& client, RequestLimit left) -> std::expected<json, std::string> {
            const auto wait_end = start + (limit ? std::min(*limit, kFirstPacketWait) : kFirstPacketWait);
            while (Clock::now() < wait_end) {
                auto status =
                    client.request("GetRecordStatus", nullptr,
                                   std::chrono::duration_cast<std::chrono::milliseconds>(wait_end - Clock::now()));
                if (!status || !written_nothing_yet(*status)) break;
                std::this_thread::sleep_for(std::min<Clock::duration>(kFirstPacketPoll, wait_end - Clock::now()));
            }
            auto stopped = client.request("StopRecord", nullptr, limit ? RequestLimit(left_of(limit, start)) : left);
            // A late answer is late against the whole limit, the wait above included.
            if (!stopped && limit && stopped.error().starts_with("no answer within"))
                return std::unexpected(fmt::format("StopRecord: no answer within {} ms", limit->count()));
            if (!stopped) return std::unexpected("StopRecord: " + stopped.error());
            return stopped;
        });
    if (!answer) return std::unexpected(answer.error());
    auto path = answer->is_object() ? answer->find("outputPath") : answer->end();
    if (!answer->is_object() || path == answer->end() || !path->is_string())
        return std::unexpected(std::string("StopRecord: the answer has no text \"outputPath\""));
    state.obs_streaming.exchange(false);
    state.record_finishing.exchange(true);
    return path->get<std::string>();
}

std::expected<void, std::string> wait_obs_record_finished(ObsState& state, std::chrono::milliseconds limit,
                                                          std::chrono::milliseconds poll) {
    const auto deadline = Clock::now() + limit;
    const auto late = [limit] {
        return std::unexpected(fmt::format("StopRecord: OBS did not finish the file within {} ms", limit.count()));
    };
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left <= std::chrono::milliseconds(0)) return late();
        auto answer = send_held(state, "GetRecordStatus", nullptr, left);
        // A poll cut short by the end of the limit means the file was not finished in time.
        if (!answer) return Clock::now() >= deadline ? late() : std::unexpected(answer.error());
        auto active = record_output_active(*answer);
        if (!active) return std::unexpected(active.error());
        if (!*active) {
            state.record_finishing.exchange(false);
            return {};
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(poll, deadline - Clock::now()));
    }
}

std::expected<void, std::string> pause_obs_record(ObsState& state, RequestLimit limit) {
    auto answer = send_held(state, "PauseRecord", nullptr, limit);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

std::expected<void, std::string> resume_obs_record(ObsState& state, RequestLimit limit) {
    auto answer = send_held(state, "ResumeRecord", nullptr, limit);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

std::optional<std::string> get_obs_filename_format(ObsState& state, RequestLimit limit) {
    auto answer = send_held(state, "GetProfileParameter", filename_format_parameter(), limit);
    if (!answer || !answer->is_object()) return std::nullopt;
    auto value = answer->find("parameterValue");
    if (value == answer->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::expected<void, std::string> set_obs_filename_format(ObsState& state, const std::string& value,
                                                         RequestLimit limit) {
    json data = filename_format_parameter();
    data["parameterValue"] = value;
    auto answer = send_held(state, "SetProfileParameter", std::move(data), limit);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

std::expected<void, std::string> set_obs_record_directory(ObsState& state, const std::string& folder,
                                                          RequestLimit limit) {
    const auto start = Clock::now();
    auto answer = with_held_client(
        state, "SetRecordDirectory", limit,
        [&](ObsClient& client, RequestLimit left) -> std::expected<json, std::string> {
            auto set = client.request("SetRecordDirectory", json{{"recordDirectory", folder}}, left);
            if (set) return set;
            if (!ObsClient::is_unknown_request_type(set.error()))
                return std::unexpected("SetRecordDirectory: " + set.error());
            // Older OBS: the record path of both output modes, which OBS reads when a
            // recording starts.
            for (auto [category, name] : kRecordPathParameters) {
                auto parameter = client.request(
                    "SetProfileParameter",
                    json{{"parameterCategory", category}, {"parameterName", name}, {"parameterValue", folder}},
                    limit ? RequestLimit(left_of(limit, start)) : std::nullopt);
                if (!parameter) return std::unexpected("SetProfileParameter: " + parameter.error());
            }
            return json(nullptr);
        });
    if (!answer) return std::unexpected(answer.error());
    return {};
}

void refresh_browser_source(ObsState& state, const std::string& input_name, RequestLimit limit) {
    (void)send_held(state, "PressInputPropertiesButton",
                    json{{"inputName", input_name}, {"propertyName", "refreshnocache"}}, limit);
}

std::expected<void, std::string> set_obs_stream_service(ObsClient& client, const std::string& address,
                                                        RequestLimit limit) {
    json service_settings = {{"server", address}, {"key", ""}, {"use_auth", false}};
    auto answer = client.request(
        "SetStreamServiceSettings",
        json{{"streamServiceType", "rtmp_custom"}, {"streamServiceSettings", std::move(service_settings)}}, limit);
    if (!answer) return std::unexpected("SetStreamServiceSettings: " + answer.error());
    return {};
}

std::expected<bool, std::string> obs_stream_active(ObsClient& client, RequestLimit limit) {
    auto answer = client.request("GetStreamStatus", nullptr, limit);
    if (!answer) return std::unexpected("GetStreamStatus: " + answer.error());
    return output_active(*answer, "GetStreamStatus");
}

std::expected<ObsStreamStatus, std::string> obs_stream_status(ObsState& state, RequestLimit limit) {
    auto answer = send_held(state, "GetStreamStatus", nullptr, limit);
    if (!answer) return std::unexpected(answer.error());
    auto active = output_active(*answer, "GetStreamStatus");
    if (!active) return std::unexpected(active.error());
    const auto count = [&](const char* name) -> std::uint64_t {
        auto value = answer->find(name);
        return value != answer->end() && value->is_number_unsigned() ? value->get<std::uint64_t>() : 0;
    };
    auto reconnecting = answer->find("outputReconnecting");
    return ObsStreamStatus{*active,
                           reconnecting != answer->end() && reconnecting->is_boolean() && reconnecting->get<bool>(),
                           count("outputBytes"), count("outputTotalFrames")};
}

std::expected<void, std::string> stop_obs_stream(ObsClient& client, RequestLimit limit) {
    auto answer = client.request("StopStream", nullptr, limit);
    if (!answer) return std::unexpected("StopStream: " + answer.error());
    return {};
}

std::expected<void, std::string> start_obs_stream(ObsState& state, const SettingsStore& settings,
                                                  const std::string& address, const ObsStreamStartTimings& timings,
                                                  RequestLimit limit) {
    if (auto connected = connect_obs(state, settings); !connected) return connected;
    auto started =
        state.obs_client.with_lock([&](std::unique_ptr<ObsClient>& client) -> std::expected<void, std::string> {
            if (!client) return std::unexpected(kNotConnected);
            if (auto service = set_obs_stream_service(*client, address, limit); !service) return service;
            auto answer = client->request("StartStream", nullptr, limit);
            if (!answer) return std::unexpected("StartStream: " + answer.error());
            return {};
        });
    if (!started) {
        forget_stream_service(state, settings, StreamStop::No, limit);
        return started;
    }

    // OBS accepts StartStream before it connects, and gives up on an address that does
    // not answer without a word on the status: only bytes moving show the stream going.
    const auto deadline = Clock::now() + timings.send_limit;
    std::expected<ObsStreamStatus, std::string> status;
    for (;;) {
        status = obs_stream_status(state, limit);
        if (!status || status->sending() || Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(timings.poll, deadline - Clock::now()));
    }
    if (status && status->sending()) {
        state.obs_streaming.exchange(true);
        return {};
    }
    // Stopped even when OBS reports it inactive: it may still be connecting.
    forget_stream_service(state, settings, StreamStop::Yes, limit);
    if (!status) return std::unexpected(status.error());
    return std::unexpected(fmt::format("la dirección SRT {} no respondió (OBS no empezó a enviar en {} ms)",
                                       address.substr(0, address.find('?')), timings.send_limit.count()));
}

}  // namespace reelvane::obs
