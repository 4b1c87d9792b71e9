#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "webview/shell.h"

namespace reelvane::recorder {

// The events through which a running recording job reports to every page. Payloads are
// generic JSON objects (keys in byte order). A failed emit is dropped silently. Callable
// from any thread.

// "recording:progress" {queueId, current, total, progress, stepId, messageKey, message,
// messageParams}; the queue id and the parameters are copied in unchanged.
void emit_recording_progress(webview::Shell& shell, const nlohmann::json& queue_id, std::uint64_t current,
                             std::int64_t total, std::int64_t progress, std::string_view step_id,
                             std::string_view message_key, std::string_view message, const nlohmann::json& params);

// The same event for one round or perspective of many: "stepId" "recording_round",
// "current" and "currentRound" the current round, "total" and "totalRounds" the count.
void emit_round_progress(webview::Shell& shell, const nlohmann::json& queue_id, std::int64_t progress,
                         std::string_view message_key, std::string_view message, const nlohmann::json& params,
                         std::int64_t current_round, std::int64_t total_rounds);

// "recording:item-complete" {queueId}.
void emit_item_complete(webview::Shell& shell, const nlohmann::json& queue_id);
// "recording:error" {queueId, message}.
void emit_item_error(webview::Shell& shell, const nlohmann::json& queue_id, std::string_view message);
// "recording:error" {messageKey: "workshopToolsMissing", message}.
void emit_workshop_tools_missing(webview::Shell& shell);
// "recording:cancelled" {} after a cancel, else "recording:complete" {}.
enum class QueueEnd { Complete, Cancelled };
void emit_queue_end(webview::Shell& shell, QueueEnd end);

}  // namespace reelvane::recorder
