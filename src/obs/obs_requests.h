#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/settings_store.h"
#include "obs/obs_client.h"
#include "obs/obs_state.h"

namespace reelvane::obs {

// One obs-websocket request each. Every wrapper holds the `obs_client` lock from before
// its request until its answer (so it blocks while another request runs), never
// connects by itself (except start_obs_stream) and logs nothing. Errors read
// "<request>: <client's message>", or "OBS no conectado" when no client is held.
// `limit` bounds the whole step, the wait for the lock included: a request that cannot
// get the lock in time is not sent, one whose answer is late is abandoned (its answer,
// should it come, is dropped). With or without it no request waits past the session's
// answer limit (ObsClientLimits), after which the session is broken and the error reads
// "<request>: no answer within <n> ms (OBS stopped answering)".
using RequestLimit = std::optional<std::chrono::milliseconds>;

// How long OBS may take to get its record output running after StartRecord has been
// answered, and how often it is asked meanwhile.
struct RecordStart {
    std::chrono::milliseconds limit = std::chrono::seconds(10);
    std::chrono::milliseconds poll = std::chrono::milliseconds(20);
};

// StartRecord, then GetRecordStatus every `start.poll` until its "outputActive" is true,
// all under one hold of the lock. obs-websocket answers StartRecord before OBS's output
// runs, and refuses StopRecord as "not running" until it does: so the recording counts
// as started only once it runs, and a stop sent meanwhile waits for the lock until then.
// `obs_streaming` := true once StartRecord is answered (OBS may yet start the output).
// Errors: "StartRecord: ...", "GetRecordStatus: ...", or "StartRecord: OBS did not start
// the recording within <limit> ms".
std::expected<void, std::string> start_obs_record(ObsState& state, RecordStart start = {});
// StopRecord; the "outputPath" of the file; after success `obs_streaming` := false and
// `record_finishing` := true (OBS goes on writing the file). An output stopped before it
// has written its first packet leaves a file without a frame: while GetRecordStatus
// reports it running with "outputBytes" 0, StopRecord waits, asking every 20 ms, for at
// most 5 s (or `limit`), all under one hold of the lock.
std::expected<std::string, std::string> stop_obs_record(ObsState& state, RequestLimit limit = std::nullopt);
// OBS goes on writing the file for a moment after StopRecord has answered; a file whose
// writer is ended before then is broken. Asks GetRecordStatus every `poll` until its
// "outputActive" is false (then `record_finishing` := false), for at most `limit`.
// Errors: "GetRecordStatus: ...", or "StopRecord: OBS did not finish the file within
// <limit> ms".
std::expected<void, std::string> wait_obs_record_finished(ObsState& state, std::chrono::milliseconds limit,
                                                          std::chrono::milliseconds poll);
// PauseRecord and ResumeRecord.
std::expected<void, std::string> pause_obs_record(ObsState& state, RequestLimit limit = std::nullopt);
std::expected<void, std::string> resume_obs_record(ObsState& state, RequestLimit limit = std::nullopt);
// The profile parameter "Output"/"FilenameFormatting"; nothing when there is no client,
// the request fails or the value is null. Never an error.
std::optional<std::string> get_obs_filename_format(ObsState& state, RequestLimit limit = std::nullopt);
// Sets "Output"/"FilenameFormatting" (SetProfileParameter).
std::expected<void, std::string> set_obs_filename_format(ObsState& state, const std::string& value,
                                                         RequestLimit limit = std::nullopt);
// SetRecordDirectory. OBS Studio 29 (obs-websocket 5.1) does not know that request: on
// its refusal as unknown, the profile parameters "SimpleOutput"/"FilePath" and
// "AdvOut"/"RecFilePath" are set to the folder instead (errors "SetProfileParameter: ..."),
// all under one hold of the lock.
std::expected<void, std::string> set_obs_record_directory(ObsState& state, const std::string& folder,
                                                          RequestLimit limit = std::nullopt);
// PressInputPropertiesButton "refreshnocache" on the input; nothing is sent without a
// client and the outcome is ignored.
void refresh_browser_source(ObsState& state, const std::string& input_name, RequestLimit limit = std::nullopt);
// SetStreamServiceSettings "rtmp_custom" with {"key":"","server":address,"use_auth":false}
// on a client the caller already holds (under its lock).
std::expected<void, std::string> set_obs_stream_service(ObsClient& client, const std::string& address,
                                                        RequestLimit limit = std::nullopt);
// GetStreamStatus on a held client: its "outputActive".
std::expected<bool, std::string> obs_stream_active(ObsClient& client, RequestLimit limit = std::nullopt);
// What GetStreamStatus tells of the stream output. OBS reports it active from StartStream
// on, also while it is still connecting; bytes and frames move only once the address
// took the stream, and a stream whose peer went away shows as reconnecting.
struct ObsStreamStatus {
    bool active = false;
    bool reconnecting = false;
    std::uint64_t bytes = 0;
    std::uint64_t frames = 0;

    bool sending() const { return active && !reconnecting && (bytes > 0 || frames > 0); }
};
// GetStreamStatus under the `obs_client` lock; "OBS no conectado" without a client.
std::expected<ObsStreamStatus, std::string> obs_stream_status(ObsState& state, RequestLimit limit = std::nullopt);
// StopStream on a held client.
std::expected<void, std::string> stop_obs_stream(ObsClient& client, RequestLimit limit = std::nullopt);

// How long a started stream has to show that it sends, and how often it is asked.
struct ObsStreamStartTimings {
    std::chrono::milliseconds send_limit{10'000};
    std::chrono::milliseconds poll{250};
};
// connect_obs, then the stream service and StartStream under one hold of the lock, then
// GetStreamStatus every `poll` (the lock taken for each) until the stream sends. A stream
// that does not send within `send_limit` is stopped and the start fails with "la
// dirección SRT <address without its query> no respondió (OBS no empezó a enviar en <n> ms)".
// A start that fails after connecting leaves the stream service empty, in OBS and in the
// profile's "service.json" (clear_stream_service), as a stop does.
// `obs_streaming` := true once it sends. connect_obs's errors come back unchanged.
// Blocking: up to about `send_limit` after StartStream's answer.
std::expected<void, std::string> start_obs_stream(ObsState& state, const SettingsStore& settings,
                                                  const std::string& address, const ObsStreamStartTimings& timings = {},
                                                  RequestLimit limit = std::nullopt);

}  // namespace reelvane::obs
