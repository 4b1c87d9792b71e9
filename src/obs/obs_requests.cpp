#include "obs/obs_requests.h"

#include "obs/obs_session.h"

namespace reelvane::obs {

namespace {

using nlohmann::json;

const std::string kNotConnected = "OBS no conectado";

// Sends one request on the held client; "<type>: <message>" on failure.
std::expected<json, std::string> send_held(ObsState& state, const std::string& type, json data,
                                           RequestLimit limit) {
    return state.obs_client.with_lock(
        [&](std::unique_ptr<ObsClient>& client) -> std::expected<json, std::string> {
            if (!client) return std::unexpected(kNotConnected);
            auto answer = client->request(type, std::move(data), limit);
            if (!answer) return std::unexpected(type + ": " + answer.error());
            return answer;
        });
}

json filename_format_parameter() {
    return {{"parameterCategory", "Output"}, {"parameterName", "FilenameFormatting"}};
}

}  // namespace

std::expected<void, std::string> start_obs_record(ObsState& state, RequestLimit limit) {
    auto answer = send_held(state, "StartRecord", nullptr, limit);
    if (!answer) return std::unexpected(answer.error());
    state.obs_streaming.exchange(true);
    return {};
}

std::expected<std::string, std::string> stop_obs_record(ObsState& state, RequestLimit limit) {
    auto answer = send_held(state, "StopRecord", nullptr, limit);
    if (!answer) return std::unexpected(answer.error());
    auto path = answer->is_object() ? answer->find("outputPath") : answer->end();
    if (!answer->is_object() || path == answer->end() || !path->is_string())
        return std::unexpected(std::string("StopRecord: the answer has no text \"outputPath\""));
    state.obs_streaming.exchange(false);
    return path->get<std::string>();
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

std::expected<void, std::string> set_obs_record_directory(ObsState& state,
                                                          const std::string& folder,
                                                          RequestLimit limit) {
    auto answer = send_held(state, "SetRecordDirectory", json{{"recordDirectory", folder}}, limit);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

void refresh_browser_source(ObsState& state, const std::string& input_name, RequestLimit limit) {
    (void)send_held(state, "PressInputPropertiesButton",
                    json{{"inputName", input_name}, {"propertyName", "refreshnocache"}}, limit);
}

std::expected<void, std::string> set_obs_stream_service(ObsClient& client,
                                                        const std::string& address,
                                                        RequestLimit limit) {
    json service_settings = {{"server", address}, {"key", ""}, {"use_auth", false}};
    auto answer = client.request("SetStreamServiceSettings",
                                 json{{"streamServiceType", "rtmp_custom"},
                                      {"streamServiceSettings", std::move(service_settings)}},
                                 limit);
    if (!answer) return std::unexpected("SetStreamServiceSettings: " + answer.error());
    return {};
}

std::expected<void, std::string> start_obs_stream(ObsState& state, const SettingsStore& settings,
                                                  const std::string& address, RequestLimit limit) {
    if (auto connected = connect_obs(state, settings); !connected) return connected;
    return state.obs_client.with_lock(
        [&](std::unique_ptr<ObsClient>& client) -> std::expected<void, std::string> {
            if (!client) return std::unexpected(kNotConnected);
            if (auto service = set_obs_stream_service(*client, address, limit); !service)
                return service;
            auto answer = client->request("StartStream", nullptr, limit);
            if (!answer) return std::unexpected("StartStream: " + answer.error());
            state.obs_streaming.exchange(true);
            return {};
        });
}

}  // namespace reelvane::obs
