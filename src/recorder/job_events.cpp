/*
 * Builds the JSON payloads of the recording events and sends them through the shell. Both progress
 * kinds share progress_payload for the common keys and add their own counters; every event is
 * converted to ordered_json before emitting, and the result of the emit is discarded.
 */
#include "recorder/job_events.h"

namespace reelvane::recorder {

using nlohmann::json;

namespace {

// The queue id and parameters are stored as given, whatever their JSON type, including null.
json progress_payload(const json& queue_id, std::string_view step_id, std::string_view message_key,
                      std::string_view message, const json& params) {
    json payload = json::object();
    payload["queueId"] = queue_id;
    payload["stepId"] = step_id;
    payload["messageKey"] = message_key;
    payload["message"] = message;
    payload["messageParams"] = params;
    return payload;
}

// The payload is built as json, whose object keys are kept sorted, so the ordered_json copy keeps
// that sorted order.
void emit(webview::Shell& shell, std::string_view event, const json& payload) {
    (void)shell.emit(event, nlohmann::ordered_json(payload));
}

}  // namespace

void emit_recording_progress(webview::Shell& shell, const json& queue_id, std::uint64_t current, std::int64_t total,
                             std::int64_t progress, std::string_view step_id, std::string_view message_key,
                             std::string_view message, const json& params) {
    json payload = progress_payload(queue_id, step_id, message_key, message, params);
    // `current` is unsigned, while `total` and `progress` are signed.
    payload["current"] = current;
    payload["total"] = total;
    payload["progress"] = progress;
    emit(shell, "recording:progress", payload);
}

void emit_round_progress(webview::Shell& shell, const json& queue_id, std::int64_t progress,
                         std::string_view message_key, std::string_view message, const json& params,
                         std::int64_t current_round, std::int64_t total_rounds) {
    // The round number fills both "current" and "currentRound", and the count fills both "total"
    // and "totalRounds".
    json payload = progress_payload(queue_id, "recording_round", message_key, message, params);
    payload["current"] = current_round;
    payload["total"] = total_rounds;
    payload["progress"] = progress;
    payload["currentRound"] = current_round;
    payload["totalRounds"] = total_rounds;
    emit(shell, "recording:progress", payload);
}

void emit_item_complete(webview::Shell& shell, const json& queue_id) {
    emit(shell, "recording:item-complete", json{{"queueId", queue_id}});
}

void emit_item_error(webview::Shell& shell, const json& queue_id, std::string_view message) {
    emit(shell, "recording:error", json{{"queueId", queue_id}, {"message", message}});
}

// Carries no queueId, so the error is not tied to any item.
void emit_workshop_tools_missing(webview::Shell& shell) {
    emit(shell, "recording:error",
         json{{"messageKey", "workshopToolsMissing"}, {"message", "CS2 Workshop Tools not installed"}});
}

// Any end other than Cancelled gives "recording:complete".
void emit_queue_end(webview::Shell& shell, QueueEnd end) {
    emit(shell, end == QueueEnd::Cancelled ? "recording:cancelled" : "recording:complete", json::object());
}

}  // namespace reelvane::recorder
